// A harness program with deliberate passes, failures, skips, timeouts and
// signals, so the tests can compare the harness's exact output.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "harness/harness.h"

namespace {

struct Data {
  int unused;
};

void noisy_teardown(zute::Test*, Data*) { fprintf(stderr, "teardown\n"); }

void failing_setup(zute::Test* test, Data*) { ASSERT_EQ(0, 1); }

void skipping_setup(zute::Test* test, Data*) {
  zute::skip_test(test, "no %s", "device");
  fprintf(stderr, "not reached\n");
}

// Forks a process that only sleeps and reports its pid, to show that the
// harness kills the test's whole process group. The sleeper lets go of the
// output pipes and of every other inherited descriptor (a lock the caller
// holds, say), so that a sleeper the harness missed shows as a process left
// behind rather than as output that never ends or a lock never released.
void leave_sleeper() {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    dup2(null, 2);
    close_range(3, ~0U, 0);
    pause();
    _exit(0);
  }
  printf("# sleeper %d\n", pid);
  fflush(stdout);
}

}  // namespace

// No setup: the teardown alone.
FIXTURE(demo, Data, nullptr, noisy_teardown);

TEST(demo, pass) {}

TEST(demo, expect_fail) {
  socklen_t optlen = 0;
  int val = -1;
  EXPECT_EQ(-1, 0);
  EXPECT_GT(optlen, 0);
  optlen = 6;
  EXPECT_EQ(0, optlen % sizeof(int));
  EXPECT_EQ(sizeof(int), optlen);
  EXPECT_TRUE(val == 0 || val == 1);
  EXPECT_EQ(-1, UINT64_MAX);
  EXPECT_EQ(5, 5);
  fprintf(stderr, "body ended, trigger %d\n", test->failure_trigger);
}

TEST(demo, assert_fail) {
  ASSERT_EQ(1, 2);
  fprintf(stderr, "not reached\n");
}

TEST(demo, skip_unknown) { zute::skip_test(test, "%s", ""); }

TEST_WITH(demo, timeout, 1, -1) {
  leave_sleeper();
  pause();
}

TEST(demo, killed) { kill(getpid(), SIGTERM); }
TEST_WITH(demo, expected_term, zute::DEFAULT_TIME_LIMIT, SIGTERM) { kill(getpid(), SIGTERM); }
TEST_WITH(demo, expected_but_exit, zute::DEFAULT_TIME_LIMIT, SIGTERM) {}
TEST_WITH(demo, expected_abort, zute::DEFAULT_TIME_LIMIT, SIGABRT) { abort(); }
TEST_WITH(demo, expected_skip, zute::DEFAULT_TIME_LIMIT, SIGTERM) {
  zute::skip_test(test, "later");
  fprintf(stderr, "not reached\n");
}

FIXTURE(broken, Data, failing_setup, noisy_teardown);
TEST(broken, never_runs) { fprintf(stderr, "body ran\n"); }

FIXTURE(skipping, Data, skipping_setup, noisy_teardown);
TEST(skipping, never_runs) { fprintf(stderr, "body ran\n"); }

// The grandchild's own exit status decides: 4 is a skip, 1 a failure. A
// passing assertion after a failed expectation does not end the test.
FIXTURE(grandchild, Data, nullptr, noisy_teardown);
TEST(grandchild, exits_4) { _exit(4); }
TEST(grandchild, exits_1) { _exit(1); }
TEST(grandchild, expect_then_assert) {
  EXPECT_EQ(0, 1);
  ASSERT_EQ(1, 1);
  fprintf(stderr, "body ended\n");
}

// An entry routine that reports through the low-level reporter itself,
// which a harness test must not do.
namespace {
int misuse_entry(zute::Test*, const zute::detail::FixtureVariant*) {
  zute_test_result_fail("inside\n");
  return ZUTE_PASS;
}
zute::detail::TestRecord misuse{
    "lowlevel", misuse_entry, &zute_fixture_broken::record, zute::DEFAULT_TIME_LIMIT, -1,
    nullptr,    nullptr};
const zute::detail::TestRegistration misuse_registration{&misuse};
}  // namespace

// Two variants: every test runs under each; one expected failure fails
// (XFAIL) and one passes (XPASS).
// Neither setup nor teardown.
FIXTURE(multi, Data);
TEST(multi, a) {}
TEST(multi, b) { EXPECT_EQ(0, 1); }
TEST(multi, c) {}

namespace {
using zute::detail::Fixture;
using zute::detail::FixtureVariant;
using zute::detail::TestRecord;
using zute::detail::XfailEntry;

FixtureVariant one{"one", nullptr, nullptr, nullptr};
FixtureVariant two{"two", nullptr, nullptr, nullptr};
XfailEntry b_fails_under_two{nullptr, nullptr};
XfailEntry c_fails_under_one{nullptr, nullptr};

const TestRecord* find_test(const Fixture* f, const char* name) {
  for (const TestRecord* t = f->tests; t; t = t->next)
    if (!strcmp(t->name, name)) return t;
  return nullptr;
}

const bool variants_added = [] {
  Fixture* f = &zute_fixture_multi::record;
  zute::detail::add_variant_record(f, &one);
  zute::detail::add_variant_record(f, &two);
  b_fails_under_two.test = find_test(f, "b");
  two.xfail_list = &b_fails_under_two;
  c_fails_under_one.test = find_test(f, "c");
  one.xfail_list = &c_fails_under_one;
  return true;
}();
}  // namespace

// A test that leaves a sleeper in its process group: the harness must end
// it when the test ends, however the test ends. With DEMO_READY_FIFO set,
// the test writes a byte to that FIFO once the sleeper exists (a shim that
// fails pidfd_open waits for it) and then waits to be killed.
FIXTURE(leftover, Data);
TEST(leftover, sleeper) {
  leave_sleeper();
  if (const char* fifo = getenv("DEMO_READY_FIFO")) {
    int fd = open(fifo, O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(1, write(fd, "r", 1));
    close(fd);
    pause();
  }
}

int main(int argc, char** argv) { return zute::run_all_tests(argc, argv); }
