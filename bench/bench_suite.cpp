// Wall time of one whole run of the suite: zute-run over every program of
// this build, its output to /dev/null. Needs root, and changes the machine
// only as the programs do (they put everything back).
//
//   bench_suite [BASELINE_PROGRAM_DIR]
//
// With a second program directory (another build's bin/, e.g. one built
// from an earlier commit), rounds alternate the two and the median ratio of
// this build to the baseline is reported as well.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int ROUNDS = 9;

// Seconds of one zute-run over the programs in dir; ends the benchmark
// when the run does not pass.
double suite_run(const std::string& dir) {
  std::string runner = dir + "/zute-run";
  auto start = std::chrono::steady_clock::now();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(runner.c_str(), runner.c_str(), "--programs", dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0);
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s: the suite run did not pass (status %d)\n", runner.c_str(), status);
    exit(1);
  }
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string own = ZUTE_BIN_DIR;
  const char* baseline = argc > 1 ? argv[1] : nullptr;
  std::vector<double> own_s, base_s, ratios;
  for (int round = 0; round < ROUNDS; round++) {
    double b = baseline ? suite_run(baseline) : 0;
    double o = suite_run(own);
    own_s.push_back(o);
    if (baseline) {
      base_s.push_back(b);
      ratios.push_back(o / b);
    }
  }
  printf("suite:    one whole run, %.3f s (median of %d)\n", median(own_s), ROUNDS);
  if (baseline) {
    printf("baseline: %s, %.3f s (median of %d)\n", baseline, median(base_s), ROUNDS);
    printf("ratio:    %.3fx the baseline, median of %d paired rounds (target: at most 1.05x)\n",
           median(ratios), ROUNDS);
  }
  return 0;
}
