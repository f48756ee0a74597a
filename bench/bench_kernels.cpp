// Wall time of zute-run over four kernels booted under qemu (Debian
// bookworm's 6.1 and 6.12, amd64 and arm64) side by side with --jobs 4,
// against each kernel alone and against the four one after another
// (--jobs 1, and four single runs). Rounds run every variant in turn, so
// each ratio pairs runs of the same round. Fetches the kernels and builds
// the guest parts in the build tree first (tests/boot/prepare-boot,
// tests/kernels/fetch-debian-kernel), as the boot tests do.
//
//   bench_kernels [ROUNDS]     (default 3)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string SOURCE = ZUTE_SOURCE_DIR;
const std::string BUILD = ZUTE_BUILD_DIR;

// One kernel to boot. The guest part depends only on the architecture, so both versions of one
// architecture carry the same guest path.
struct Kernel {
  std::string name, image, modules, guest;
};

// The output lines of a command; ends the benchmark when it fails.
std::vector<std::string> output_of(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  std::vector<std::string> lines;
  char line[4096];
  // A line longer than the buffer arrives in pieces and becomes several entries; a last line
  // without a newline is kept as it is.
  while (p && fgets(line, sizeof line, p)) {
    std::string l = line;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines.push_back(l);
  }
  if (!p || pclose(p) != 0) {
    fprintf(stderr, "bench_kernels: '%s' failed\n", command.c_str());
    exit(1);
  }
  return lines;
}

// The order matters to the callers: both 6.1 kernels come first, amd64 then arm64, followed by the
// 6.12 pair in the same order.
std::vector<Kernel> kernels() {
  std::vector<Kernel> all;
  for (const char* arch : {"amd64", "arm64"}) {
    std::vector<std::string> kit =
        output_of(SOURCE + "/tests/boot/prepare-boot " + SOURCE + " " + BUILD + " " + arch);
    // The paths are counted from the end, as image, modules and guest, so anything printed before
    // them is ignored.
    if (kit.size() < 3) exit(1);
    std::string guest = kit[kit.size() - 1];
    all.push_back({std::string(arch) + " 6.1", kit[kit.size() - 3], kit[kit.size() - 2], guest});
  }
  for (size_t i = 0; i < 2; i++) {
    const char* arch = i == 0 ? "amd64" : "arm64";
    std::vector<std::string> k = output_of(SOURCE + "/tests/kernels/fetch-debian-kernel " + arch +
                                           " " + BUILD + "/kernels 6.12");
    if (k.size() < 2) exit(1);
    // Here all[i] is the 6.1 entry of the same architecture: i = 1 is arm64, and all[1] is "arm64
    // 6.1".
    all.push_back({std::string(arch) + " 6.12", k[k.size() - 2], k[k.size() - 1], all[i].guest});
  }
  return all;
}

struct Timed {
  double seconds;
  int status;
};

// Runs zute-run once over the chosen kernels with its output discarded, and waits for it to end.
// With a single kernel, jobs is not passed on.
Timed timed_run(const std::vector<Kernel>& chosen, unsigned jobs) {
  std::vector<std::string> args = {BUILD + "/bin/zute-run"};
  for (const Kernel& k : chosen)
    args.insert(args.end(), {"--kernel", k.image, "--modules", k.modules, "--guest", k.guest});
  if (chosen.size() > 1) args.insert(args.end(), {"--jobs", std::to_string(jobs)});
  std::vector<char*> argv;
  // These pointers reach into the strings of args, so args must be complete by now: growing it
  // later could move them.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0);
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A death by signal is folded into the status above 128, so SIGKILL (9) gives 137.
  return {t, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

// Takes a copy, so the caller's values stay in round order. An even count gives the upper middle
// value (index 2 of 4); v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, which also gives every median at
  // least one value.
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  std::vector<Kernel> four = kernels();
  std::vector<std::vector<double>> alone(four.size());
  std::vector<double> slowest, parallel, sequential, singles_sum, ratio_slowest, ratio_first,
      speedup;
  unsigned not_booted = 0;
  for (int round = 0; round < rounds; round++) {
    double sum = 0, worst = 0;
    for (size_t i = 0; i < four.size(); i++) {
      Timed t = timed_run({four[i]}, 1);
      // Exit status 1 is not counted, but 127 (exec failed) and deaths by signal are. The time is
      // kept either way.
      not_booted += t.status >= 2;
      alone[i].push_back(t.seconds);
      sum += t.seconds;
      worst = std::max(worst, t.seconds);
    }
    Timed p = timed_run(four, 4);
    Timed s = timed_run(four, 1);
    not_booted += (p.status >= 2) + (s.status >= 2);
    slowest.push_back(worst);
    singles_sum.push_back(sum);
    parallel.push_back(p.seconds);
    sequential.push_back(s.seconds);
    ratio_slowest.push_back(p.seconds / worst);
    // back() is this round's time for the first kernel, so this has to follow the loop of single
    // runs.
    ratio_first.push_back(p.seconds / alone[0].back());
    speedup.push_back(s.seconds / p.seconds);
  }
  printf("kernels: four under qemu (TCG here without KVM), medians of %d rounds\n", rounds);
  for (size_t i = 0; i < four.size(); i++)
    printf("  %-10s alone:                 %6.2f s\n", four[i].name.c_str(), median(alone[i]));
  // The median of each round's maximum, which can exceed every kernel's own median: times of 10,
  // 12, 11 and 11, 10, 12 have medians of 11, but maxima of 11, 12, 12.
  printf("  slowest alone:                    %6.2f s\n", median(slowest));
  printf("  the four, --jobs 4:               %6.2f s\n", median(parallel));
  printf("  the four, --jobs 1:               %6.2f s\n", median(sequential));
  printf("  the four single runs in turn:     %6.2f s\n", median(singles_sum));
  // The median of the per-round ratios, which need not equal the quotient of the medians printed
  // above.
  printf("  --jobs 4 / slowest alone:         %6.2fx (target: at most 1.5x)\n",
         median(ratio_slowest));
  printf("  --jobs 4 / %s alone:          %6.2fx\n", four[0].name.c_str(), median(ratio_first));
  printf("  --jobs 1 / --jobs 4:              %6.2fx faster side by side\n", median(speedup));
  if (not_booted)
    printf("  (%u runs had a kernel that did not boot or could not run: exit status 2)\n",
           not_booted);
  return 0;
}
