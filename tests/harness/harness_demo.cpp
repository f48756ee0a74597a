// A harness program with deliberate passes, failures, skips, timeouts and
// signals, so the tests can compare the harness's exact output.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness/harness.h"

namespace {

struct Data {
  int unused;
};

void quiet_setup(TestEntry*, Data*) {}
void noisy_teardown(TestEntry*, Data*) { fprintf(stderr, "teardown\n"); }

void failing_setup(TestEntry* test, Data*) { ASSERT_EQ(0, 1); }

void skipping_setup(TestEntry* test, Data*) { skip_test(test, "no %s", "device"); }

// Forks a process that only sleeps and reports its pid, to show that a
// timeout kills the test's whole process group.
void leave_sleeper() {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    pause();
    _exit(0);
  }
  printf("# sleeper %d\n", pid);
  fflush(stdout);
}

}  // namespace

FIXTURE(demo, Data, quiet_setup, noisy_teardown);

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

TEST(demo, skip_unknown) { skip_test(test, "%s", ""); }

TEST_WITH(demo, timeout, 1, -1) {
  leave_sleeper();
  pause();
}

TEST(demo, killed) { kill(getpid(), SIGTERM); }
TEST_WITH(demo, expected_term, DEFAULT_TIME_LIMIT, SIGTERM) { kill(getpid(), SIGTERM); }
TEST_WITH(demo, expected_but_exit, DEFAULT_TIME_LIMIT, SIGTERM) {}
TEST_WITH(demo, expected_abort, DEFAULT_TIME_LIMIT, SIGABRT) { abort(); }
TEST_WITH(demo, expected_skip, DEFAULT_TIME_LIMIT, SIGTERM) { skip_test(test, "later"); }

FIXTURE(broken, Data, failing_setup, noisy_teardown);
TEST(broken, never_runs) { fprintf(stderr, "body ran\n"); }

FIXTURE(skipping, Data, skipping_setup, noisy_teardown);
TEST(skipping, never_runs) { fprintf(stderr, "body ran\n"); }

// The grandchild's own exit status decides: 4 is a skip, 1 a failure. A
// passing assertion after a failed expectation does not end the test.
FIXTURE(grandchild, Data, quiet_setup, noisy_teardown);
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
void misuse_entry(TestEntry*, const FixtureVariant*) { zute_test_result_fail("inside\n"); }
const harness_detail::TestRegistration misuse{&zute_fixture_broken::record, "lowlevel", misuse_entry,
                                              nullptr};
}  // namespace

// Two variants: every test runs under each; one expected failure fails
// (XFAIL) and one passes (XPASS).
FIXTURE(multi, Data, quiet_setup, quiet_setup);
TEST(multi, a) {}
TEST(multi, b) { EXPECT_EQ(0, 1); }
TEST(multi, c) {}

namespace {
FixtureVariant one{"one", nullptr, nullptr, nullptr, nullptr};
FixtureVariant two{"two", nullptr, nullptr, nullptr, nullptr};
XfailEntry b_fails_under_two{nullptr, nullptr};
XfailEntry c_fails_under_one{nullptr, nullptr};

TestEntry* find_test(Fixture* f, const char* name) {
  for (TestEntry* t = f->tests; t; t = t->next)
    if (!strcmp(t->name, name)) return t;
  return nullptr;
}

const bool variants_added = [] {
  Fixture* f = &zute_fixture_multi::record;
  add_variant_record(f, &one);
  add_variant_record(f, &two);
  b_fails_under_two.test = find_test(f, "b");
  two.xfail_list = &b_fails_under_two;
  c_fails_under_one.test = find_test(f, "c");
  one.xfail_list = &c_fails_under_one;
  return true;
}();
}  // namespace

int main(int argc, char** argv) { return run_all_tests(argc, argv); }
