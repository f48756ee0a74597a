// How long a huge-page program takes to end after a stop signal sent at a
// random moment of its run, and whether it leaves the pools as it found
// them: ROUNDS runs of each program (default 50), each stopped by SIGTERM,
// SIGINT, SIGHUP or SIGQUIT in turn, at a moment drawn from its whole run
// time. Reports the median and the worst latency per program, and every
// run after which the default pool's size or its surplus pages differ from
// before.
//
// Usage: bench_stop_latency [ROUNDS [BINDIR]]   (BINDIR: the programs,
// default ../bin beside this benchmark). Needs root, as the programs do.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Program {
  const char* name;
  std::vector<std::string> args;
};

const Program PROGRAMS[] = {
    {"bigpage-basic", {"1024"}},
    {"bigpage-sysv", {}},
    {"bigpage-move", {"1024"}},
    {"bigpage-flags", {}},
};

constexpr int SIGNALS[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// A field of /proc/meminfo ("HugePages_Total", "HugePages_Surp").
long meminfo(const std::string& field) {
  std::ifstream in("/proc/meminfo");
  for (std::string name; in >> name;) {
    long value = 0;
    in >> value;
    if (name == field + ":") return value;
    in.ignore(256, '\n');
  }
  return -1;
}

pid_t start(const std::string& path, const Program& p) {
  fflush(stdout);  // or the child's freopen writes the report's lines again
  pid_t pid = fork();
  if (pid == 0) {
    // A SIGQUIT before the program's handlers are in place dumps no core.
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    if (!freopen("/dev/null", "w", stdout)) _exit(126);
    std::vector<char*> argv = {const_cast<char*>(path.c_str())};
    for (const std::string& a : p.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string bindir_default(const char* argv0) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string exe = n > 0 ? std::string(self, static_cast<size_t>(n)) : argv0;
  return exe.substr(0, exe.rfind('/')) + "/../bin";
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 50;
  std::string bindir = argc > 2 ? argv[2] : bindir_default(argv[0]);
  if (geteuid() != 0) {
    printf("bench_stop_latency: needs root, skipped\n");
    return 0;
  }
  std::mt19937 random(12345);
  int total_left = 0;
  printf("%-14s %6s %12s %12s %12s %s\n", "program", "runs", "run (s)", "median (ms)", "worst (ms)",
         "left changed");
  for (const Program& p : PROGRAMS) {
    std::string path = bindir + "/" + p.name;
    // A whole run first: the signals fall anywhere within its length.
    Clock::time_point t0 = Clock::now();
    pid_t pid = start(path, p);
    waitpid(pid, nullptr, 0);
    double run = seconds_since(t0);
    std::vector<double> latencies;
    int left = 0;
    for (int i = 0; i < rounds; i++) {
      long total = meminfo("HugePages_Total");
      std::uniform_real_distribution<double> when(0, run);
      pid = start(path, p);
      std::this_thread::sleep_for(std::chrono::duration<double>(when(random)));
      Clock::time_point sent = Clock::now();
      kill(pid, SIGNALS[i % 4]);
      waitpid(pid, nullptr, 0);
      latencies.push_back(seconds_since(sent) * 1000);
      if (meminfo("HugePages_Total") != total || meminfo("HugePages_Surp") != 0) left++;
    }
    std::sort(latencies.begin(), latencies.end());
    printf("%-14s %6d %12.2f %12.1f %12.1f %d\n", p.name, rounds, run,
           latencies[latencies.size() / 2], latencies.back(), left);
    total_left += left;
  }
  return total_left ? 1 : 0;
}
