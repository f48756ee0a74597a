// Cost of one harness test against the floor: the same fork, fork, wait,
// pidfd_open + poll sequence written directly in one loop.
//
// The harness side runs this program again as a harness program of 1000
// trivial tests (its TAP stream goes to /dev/null) and times the whole run.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

constexpr int TESTS = 1000;

// The fixture has a setup and a teardown, as the suite's programs' fixtures
// do, so that the teardown's gating is part of what is measured.
struct Socket {
  int fd;
};
void open_nothing(zute::Test*, Socket* self) { self->fd = -1; }
void close_nothing(zute::Test*, Socket* self) { self->fd = 0; }

}  // namespace

FIXTURE(bench, Socket, open_nothing, close_nothing);

namespace {

void trivial_body(zute::Test*, Socket*) {}

char names[TESTS][16];
zute::detail::TestRecord records[TESTS];

void register_trivial_tests() {
  for (int i = 0; i < TESTS; i++) {
    snprintf(names[i], sizeof names[i], "t%04d", i);
    records[i] = {names[i],
                  &zute::detail::fixture_entry<zute_fixture_bench, trivial_body>,
                  &zute_fixture_bench::record,
                  zute::DEFAULT_TIME_LIMIT,
                  -1,
                  nullptr,
                  nullptr};
    zute::detail::add_test_record(&records[i]);
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The harness: this program re-run in harness mode.
double harness_run(const char* self) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(self, self, "--harness", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0);
  double t = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "harness run failed (status %d)\n", status);
    exit(1);
  }
  return t;
}

// The floor: test child forks a grandchild and waits for it; the parent
// waits for the child through a pidfd.
double floor_run() {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < TESTS; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      pid_t g = fork();
      if (g == 0) _exit(0);
      int st;
      waitpid(g, &st, 0);
      _exit(0);
    }
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 30000);
    close(fd);
    int st;
    waitpid(pid, &st, WNOHANG);
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && !strcmp(argv[1], "--harness")) {
    register_trivial_tests();
    char* args[] = {argv[0], nullptr};
    return zute::run_all_tests(1, args);
  }
  if (argc > 1 && !strcmp(argv[1], "--floor")) {
    floor_run();
    return 0;
  }
  // Rounds alternate the two; each round gives one ratio, and the median
  // ratio is reported, so a noisy moment on a shared machine does not
  // decide it.
  constexpr int ROUNDS = 9;
  std::vector<double> ratios, harness_us, floor_us;
  for (int round = 0; round < ROUNDS; round++) {
    double f = floor_run(), h = harness_run(argv[0]);
    floor_us.push_back(f / TESTS * 1e6);
    harness_us.push_back(h / TESTS * 1e6);
    ratios.push_back(h / f);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  printf("harness: %d trivial tests, %.1f us per test (median of %d)\n", TESTS, median(harness_us),
         ROUNDS);
  printf("floor:   fork, fork, wait, pidfd_open + poll: %.1f us per test (median of %d)\n",
         median(floor_us), ROUNDS);
  printf("ratio:   %.2fx the floor, median of %d paired rounds (target: at most 1.10x)\n",
         median(ratios), ROUNDS);
  return 0;
}
