// The front door's cost: on an up-to-date tree, the time from starting
// `./suite run`, `./suite list` and `./suite run --kernel IMAGE` to the
// runner's first line, against starting build/bin/zute-run with the same
// arguments directly. Rounds alternate the two; the medians and their
// difference are reported (aim: within 0.3 s).
//
// No program of the suite runs on this machine: the runs are pointed at a
// stand-in program directory (--programs, the later one on ./suite's command
// line) whose one program prints a line of TAP, and the --kernel runs are
// stopped (SIGTERM) as soon as the runner says it boots the kernel, before
// qemu has run anything. The kernel is the machine's architecture's Debian
// kernel the boot tests use (tests/kernels/fetch-debian-kernel, fetched
// into the build tree once); without it the --kernel case is left out.
//
//   bench_front_door
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int ROUNDS = 9;
const std::string SOURCE = ZUTE_SOURCE_DIR;
const std::string BUILD = ZUTE_BUILD_DIR;

// The stand-in program directory, removed however the benchmark ends.
std::string standins;
void remove_standins() {
  if (!standins.empty()) std::filesystem::remove_all(standins);
}

[[noreturn]] void fail(const std::string& why) {
  fprintf(stderr, "bench_front_door: %s\n", why.c_str());
  exit(1);
}

// What a command is watched for: the first line on its standard output (fd
// 1) or error (fd 2) that starts with prefix; stop: end it with SIGTERM
// once that line came.
struct Watch {
  int fd;
  const char* prefix;
  bool stop;
};

// Seconds from starting argv to the line watch looks for; the line in
// line. Reads the command to its end, so that every round starts alone.
double first_line(const std::vector<std::string>& argv, const Watch& watch, std::string& line) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) fail(std::string("pipe: ") + strerror(errno));
  auto start = std::chrono::steady_clock::now();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) fail(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    setpgid(0, 0);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, watch.fd == 1 ? 2 : 1);
    dup2(pipefd[1], watch.fd);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  setpgid(pid, pid);
  close(pipefd[1]);
  double seconds = -1;
  std::string pending;
  line.clear();
  const auto deadline = start + std::chrono::seconds(300);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    pollfd p = {.fd = pipefd[0], .events = POLLIN, .revents = 0};
    if (left <= 0 || poll(&p, 1, left) == 0) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      fail("no end after 300 s: " + argv[0]);
    }
    char buf[4096];
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    if (seconds >= 0) continue;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t eol; seconds < 0 && (eol = pending.find('\n')) != std::string::npos;) {
      std::string l = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (!l.starts_with(watch.prefix)) continue;
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      line = l;
      if (watch.stop) kill(pid, SIGTERM);
    }
  }
  close(pipefd[0]);
  int status;
  waitpid(pid, &status, 0);
  if (seconds < 0) fail(std::string("no line starting '") + watch.prefix + "' from " + argv[0]);
  if (!watch.stop && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    fail(argv[0] + " " + argv[1] + " did not pass (status " + std::to_string(status) + ")");
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One front door case: ./suite with its arguments against the runner with
// what ./suite gives it.
struct Case {
  std::string name;
  std::vector<std::string> suite, direct;
  Watch watch;
  std::string expected;  // the first line starts with this, from both
};

void measure(const Case& c) {
  std::string line;
  // A round to bring the trees up to date (a first --kernel builds its
  // guest part), not counted.
  first_line(c.suite, c.watch, line);
  std::vector<double> suite_s, direct_s;
  for (int round = 0; round < ROUNDS; round++) {
    const std::pair<const std::vector<std::string>*, std::vector<double>*> both[] = {
        {&c.suite, &suite_s}, {&c.direct, &direct_s}};
    for (const auto& [argv, times] : both) {
      times->push_back(first_line(*argv, c.watch, line));
      if (!line.starts_with(c.expected))
        fail((*argv)[0] + " said '" + line + "', not '" + c.expected + "...'");
    }
  }
  double s = median(suite_s), d = median(direct_s);
  printf(
      "front door %-22s %.3f s to the runner's first line, zute-run directly %.3f s: "
      "+%.3f s (medians of %d; aim: within 0.3 s)\n",
      c.name.c_str(), s, d, s - d, ROUNDS);
}

// A kernel image of this machine's architecture and its modules directory,
// fetched as the boot tests do, or nothing when that fails.
std::vector<std::string> kernel() {
  std::string command = SOURCE +
                        "/tests/kernels/fetch-debian-kernel \"$(dpkg --print-architecture)\" " +
                        BUILD + "/kernels 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {};
  std::vector<std::string> lines;
  char line[4096];
  while (fgets(line, sizeof line, p)) lines.push_back(std::string(line, strcspn(line, "\n")));
  if (pclose(p) != 0 || lines.size() != 2) return {};
  return lines;
}

}  // namespace

int main() {
  const std::string suite = SOURCE + "/suite";
  const std::string runner = SOURCE + "/build/bin/zute-run";
  const std::string programs = SOURCE + "/build/bin";

  // The stand-in program directory, in a directory of our own.
  char dir_template[] = "/tmp/bench_front_door.XXXXXX";
  if (!mkdtemp(dir_template)) fail(std::string("mkdtemp: ") + strerror(errno));
  standins = dir_template;
  atexit(remove_standins);
  std::ofstream(standins + "/standin") << "#!/bin/sh\necho 1..1\necho 'ok 1 stands in'\n";
  chmod((standins + "/standin").c_str(), 0755);
  std::ofstream(standins + "/programs.list") << "standin\tthe front door benchmark's stand-in\n";

  // ./suite puts its own --programs first: the runner must take the later
  // one, or ./suite run would run the real programs here. Asked with --list,
  // which runs nothing.
  std::string line;
  first_line({suite, "list"}, {.fd = 1, .prefix = "", .stop = false}, line);
  first_line({runner, "--programs", programs, "--programs", standins, "--list"},
             {.fd = 1, .prefix = "", .stop = false}, line);
  if (!line.starts_with("standin "))
    fail("zute-run does not take the later --programs (it listed '" + line +
         "'): not running ./suite run");

  const std::string header = "# zute-run: 1 program from " + standins + " ";
  std::vector<Case> cases = {
      {.name = "./suite run:",
       .suite = {suite, "run", "--programs", standins},
       .direct = {runner, "--programs", programs, "--programs", standins},
       .watch = {.fd = 1, .prefix = "", .stop = false},
       .expected = header},
      {.name = "./suite list:",
       .suite = {suite, "list"},
       .direct = {runner, "--programs", programs, "--list"},
       .watch = {.fd = 1, .prefix = "", .stop = false},
       .expected = ""},
  };
  std::vector<std::string> k = kernel();
  if (!k.empty())
    cases.push_back({.name = "./suite run --kernel:",
                     .suite = {suite, "run", "--kernel", k[0], "--modules", k[1]},
                     .direct = {runner, "--kernel", k[0], "--modules", k[1]},
                     .watch = {.fd = 2, .prefix = "zute-run: ", .stop = true},
                     .expected = "zute-run: booting "});
  for (const Case& c : cases) measure(c);
  if (k.empty())
    printf(
        "front door ./suite run --kernel: left out, no kernel image "
        "(tests/kernels/fetch-debian-kernel failed)\n");
  return 0;
}
