#include "process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

extern char** environ;

namespace zrun {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t CHUNK = 65536;
// Standard error is read in larger pieces: more than a pipe holds by default,
// so one read empties it.
constexpr size_t ERR_READ_MAX = 1 << 18;

// Whether SIGHUP was ignored when the runner started (under nohup): it
// stays ignored, for the runner and for what it starts, and is no stop
// request. (SIGINT and SIGQUIT, which a shell ignores for a command it
// starts in the background, stay stop requests: a stop sent on purpose
// with kill still ends the run.)
bool hangup_ignored = false;

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : STOP_SIGNALS)
    if (sig != SIGHUP || !hangup_ignored) sigaddset(&set, sig);
  return set;
}

// The C library here has no wrappers for these; they are called by number.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int send_signal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Live processes below the runner (children, their children, ...), from
// /proc. Zombies are left out: they are dead, and the runner reaps those
// that are its own.
std::vector<pid_t> live_descendants() {
  struct Entry {
    pid_t pid;
    char state;
  };
  std::multimap<pid_t, Entry> children;  // by parent
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      char* end;
      long pid = strtol(e->d_name, &end, 10);
      if (*end || pid <= 0) continue;
      char path[64];
      snprintf(path, sizeof path, "/proc/%ld/stat", pid);
      UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
      if (fd.get() < 0) continue;
      char buf[512];
      ssize_t n = read(fd.get(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      buf[n] = '\0';
      // "pid (comm) state ppid ...": comm may hold anything, so read after its last ')'.
      const char* close_paren = strrchr(buf, ')');
      char state;
      int ppid;
      if (!close_paren || sscanf(close_paren + 1, " %c %d", &state, &ppid) != 2) continue;
      children.emplace(ppid, Entry{static_cast<pid_t>(pid), state});
    }
    closedir(proc);
  }
  std::vector<pid_t> live;
  std::vector<pid_t> parents{getpid()};
  while (!parents.empty()) {
    pid_t parent = parents.back();
    parents.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      parents.push_back(it->second.pid);
      if (it->second.state != 'Z' && it->second.state != 'X') live.push_back(it->second.pid);
    }
  }
  return live;
}

void reap_children() {
  while (waitpid(-1, nullptr, WNOHANG | __WALL) > 0) {
  }
}

struct SweepResult {
  unsigned found = 0;
  std::vector<pid_t> unkillable;
};

// Sends a catchable stop request to a program's process group, and SIGCONT
// after it: a program stopped by SIGSTOP or Ctrl-Z would otherwise hold the
// request until SIGKILL, and never put back what it changed.
void ask_group_to_end(pid_t pid, int sig) {
  kill(-pid, sig);
  kill(-pid, SIGCONT);
}

// Ends every process below the runner: SIGTERM, up to grace for them to
// end, then SIGKILL and up to grace again. Processes that appear meanwhile
// (forked, or reparented to the runner when their parent died) are caught
// by the next look at /proc.
SweepResult sweep(Clock::duration grace) {
  SweepResult result;
  std::set<pid_t> seen;
  for (int sig : {SIGTERM, SIGKILL}) {
    auto deadline = Clock::now() + grace;
    std::map<pid_t, UniqueFd> signalled;
    for (;;) {
      reap_children();
      std::vector<pid_t> live = live_descendants();
      seen.insert(live.begin(), live.end());
      result.found = static_cast<unsigned>(seen.size());
      if (live.empty()) return result;
      std::vector<pollfd> fds;
      for (pid_t pid : live) {
        auto it = signalled.find(pid);
        if (it == signalled.end()) {
          // Signalled through a pidfd, so a recycled pid is never hit.
          UniqueFd pidfd(open_pidfd(pid));
          if (pidfd.get() < 0) continue;  // already gone
          send_signal(pidfd.get(), sig);
          // A stopped process acts on SIGTERM only once continued.
          if (sig != SIGKILL) send_signal(pidfd.get(), SIGCONT);
          it = signalled.emplace(pid, std::move(pidfd)).first;
        }
        fds.push_back({it->second.get(), POLLIN, 0});
      }
      if (Clock::now() >= deadline) {
        if (sig == SIGKILL) result.unkillable = live;
        break;
      }
      // Wakes when one of them ends; the loop then looks again.
      if (!fds.empty()) poll(fds.data(), fds.size(), ms_until(deadline));
    }
  }
  return result;
}

// One read of what the pipe holds: returns false at end of file or on an
// error. One read, not a loop until the pipe is empty, keeps the moment it
// stands for sharp: what a program writes while the runner reads is left
// for the next round.
bool read_once(int fd, std::string& into, size_t max) {
  static char buf[ERR_READ_MAX];
  ssize_t n = read(fd, buf, std::min(sizeof buf, max));
  if (n > 0) {
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// Reads the program's pipes: a chunk of standard output, then what standard
// error holds right after it, and hands both to the sink.
void pump(UniqueFd& out, UniqueFd& err, bool out_ready, bool err_ready, OutputSink& sink) {
  std::string out_text, err_text;
  if (out_ready && out.get() >= 0 && !read_once(out.get(), out_text, CHUNK)) out = UniqueFd();
  if ((out_ready || err_ready) && err.get() >= 0 && !read_once(err.get(), err_text, ERR_READ_MAX))
    err = UniqueFd();
  if (!out_text.empty() || !err_text.empty()) sink.output(out_text, err_text);
}

bool readable(const pollfd& p) { return p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)); }

}  // namespace

int prepare_runner() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) < 0) return -1;
  // A reader of the runner's output that goes away must not kill the runner
  // in the middle of a program: writes then fail and the run goes on.
  signal(SIGPIPE, SIG_IGN);
  // A blocked signal is queued even when ignored, and the descriptor would
  // read it: SIGHUP ignored from the start is left out.
  struct sigaction action;
  hangup_ignored = sigaction(SIGHUP, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
  sigset_t set = stop_signal_set();
  if (sigprocmask(SIG_BLOCK, &set, nullptr) < 0) return -1;
  return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

int pending_stop_signal(int signal_fd) {
  signalfd_siginfo info;
  if (read(signal_fd, &info, sizeof info) != sizeof info) return 0;
  return static_cast<int>(info.ssi_signo);
}

ProcessEnd run_program(const std::string& path, const Limits& limits, int signal_fd,
                       OutputSink& sink) {
  ProcessEnd end;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) < 0) {
    end.start_error = std::string("pipe: ") + strerror(errno);
    return end;
  }
  UniqueFd out(out_pipe[0]), out_w(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) < 0) {
    end.start_error = std::string("pipe: ") + strerror(errno);
    return end;
  }
  UniqueFd err(err_pipe[0]), err_w(err_pipe[1]);
  fcntl(out.get(), F_SETFL, O_NONBLOCK);
  fcntl(err.get(), F_SETFL, O_NONBLOCK);

  // The program leads a process group of its own, starts with no signal
  // blocked, and with SIGPIPE and the stop signals at their defaults (the
  // runner blocks and ignores some of them; both would be inherited), but
  // for SIGHUP when the runner found it ignored (nohup): the program is
  // meant to outlive a hangup as much as the runner is.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults = stop_signal_set();
  sigemptyset(&none);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid;
  fflush(nullptr);
  auto start = Clock::now();
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  out_w = UniqueFd();
  err_w = UniqueFd();
  if (rc != 0) {
    end.start_error = strerror(rc);
    return end;
  }
  end.started = true;

  UniqueFd pidfd(open_pidfd(pid));
  if (pidfd.get() < 0) {
    // Without a pidfd the runner cannot wait with a time limit: stop it now.
    end.start_error = std::string("pidfd_open: ") + strerror(errno);
    kill(-pid, SIGKILL);
  }

  enum class Stage { running, terminating, killing } stage = Stage::running;
  auto deadline = start + limits.timeout;
  auto next_idle = start + IDLE_INTERVAL;
  while (pidfd.get() >= 0) {
    pollfd fds[4] = {{out.get(), POLLIN, 0},
                     {err.get(), POLLIN, 0},
                     {pidfd.get(), POLLIN, 0},
                     {signal_fd, POLLIN, 0}};
    int n = poll(fds, 4, ms_until(std::min(deadline, next_idle)));
    if (n > 0) {
      pump(out, err, readable(fds[0]), readable(fds[1]), sink);
      if (fds[3].revents & POLLIN) {
        int sig = pending_stop_signal(signal_fd);
        if (sig && !end.stop_signal) {
          end.stop_signal = sig;
          ask_group_to_end(pid, sig);
          stage = Stage::terminating;
          deadline = Clock::now() + limits.grace;
        }
      }
      if ((fds[2].revents & POLLIN) && waitpid(pid, &end.status, WNOHANG) == pid) {
        end.collected = true;
        break;
      }
    } else if (n < 0 && errno != EINTR) {
      deadline = Clock::now();  // cannot wait any more: go to the next stage now
    }
    if (Clock::now() >= next_idle) {
      sink.idle();
      next_idle = Clock::now() + IDLE_INTERVAL;
    }
    if (Clock::now() < deadline) continue;
    if (stage == Stage::running) {
      end.timed_out = true;
      ask_group_to_end(pid, SIGTERM);
      stage = Stage::terminating;
      deadline = Clock::now() + limits.grace;
    } else if (stage == Stage::terminating) {
      kill(-pid, SIGKILL);
      stage = Stage::killing;
      deadline = Clock::now() + limits.grace;
    } else {
      break;  // it did not end even on SIGKILL; the sweep reports it
    }
  }
  end.seconds = std::chrono::duration<double>(Clock::now() - start).count();

  SweepResult swept = sweep(limits.grace);
  if (end.collected && !end.timed_out && !end.stop_signal) end.leftovers = swept.found;
  end.unkillable = swept.unkillable;

  // Everything that could write into the pipes has ended: read to their end.
  // A process that could not be killed may still hold them: take what is there.
  auto drain_deadline = end.unkillable.empty() ? Clock::now() + limits.grace : Clock::now();
  while (out.get() >= 0 || err.get() >= 0) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    int n = poll(fds, 2, ms_until(drain_deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pump(out, err, readable(fds[0]), readable(fds[1]), sink);
  }
  return end;
}

bool read_some(UniqueFd& fd, std::string& into) {
  char buf[65536];
  ssize_t n = read(fd.get(), buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  fd = UniqueFd();
  return false;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

Child start_child(const std::function<int()>& body, const ChildOptions& options) {
  Child child;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) < 0) {
    child.start_error = std::string("pipe: ") + strerror(errno);
    return child;
  }
  UniqueFd out_w(out[1]);
  child.out = UniqueFd(out[0]);
  if (pipe2(err, O_CLOEXEC) < 0) {
    child.start_error = std::string("pipe: ") + strerror(errno);
    return child;
  }
  UniqueFd err_w(err[1]);
  child.err = UniqueFd(err[0]);
  pid_t parent = getpid();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, options.death_signal);
    if (getppid() != parent) _exit(127);
    if (options.default_signals) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGPIPE, SIG_DFL);
    }
    // dup2's copies stay open across exec; the originals close. The passed
    // descriptors go to 3, 4, ... by way of copies above them all, so none
    // is overwritten on the way.
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, 0) < 0 || dup2(out_w.get(), 1) < 0 || dup2(err_w.get(), 2) < 0)
      _exit(127);
    std::vector<int> copies;
    for (int fd : options.pass)
      copies.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 3 + options.pass.size()));
    for (size_t i = 0; i < copies.size(); i++)
      if (copies[i] < 0 || dup2(copies[i], static_cast<int>(3 + i)) < 0) _exit(127);
    int status = body();
    fflush(nullptr);
    _exit(status);
  }
  if (pid < 0) {
    child.start_error = std::string("fork: ") + strerror(errno);
    return child;
  }
  setpgid(pid, pid);
  child.pidfd = UniqueFd(open_pidfd(pid));
  if (child.pidfd.get() < 0) {
    child.start_error = std::string("pidfd_open: ") + strerror(errno);
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return child;
  }
  child.pid = pid;
  return child;
}

Child start_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  return start_child(
      [&cargv]() {
        execv(cargv[0], cargv.data());
        dprintf(2, "cannot run %s: %s\n", cargv[0], strerror(errno));
        return 127;
      },
      options);
}

}  // namespace zrun
