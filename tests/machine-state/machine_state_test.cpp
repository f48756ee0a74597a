// The promise that every program leaves the machine exactly as it found it,
// held under the ways a run really ends: a stop signal at a chosen step, an
// output pipe closed under it, standard output that cannot be written, a
// descriptor limit, another program changing the same pools at the same
// time, and another user's huge pages. Programs are held at a step by the
// shim's stop_after fault (they stop themselves with SIGSTOP) and resumed
// with SIGCONT; every wait is for a real event, bounded only as a safety
// net. Every case runs inside zt::MachineUnchanged.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"

extern char** environ;

namespace {

constexpr const char* POOL = "/sys/kernel/mm/hugepages/hugepages-2048kB/";
constexpr const char* RECORDS = "/run/zute";
constexpr const char* MACHINE_LOCK = "/run/zute/lock";
// Where earlier versions kept the lock.
constexpr const char* OLD_LOCK = "/run/lock/zute.lock";
constexpr const char* WAITING =
    "# Waiting for /run/zute/lock: another program is changing huge page pools or limits\n";
constexpr auto SAFETY_NET = std::chrono::seconds(120);

bool default_size_is_2m() {
  return zt::read_file("/proc/meminfo").find("Hugepagesize:       2048 kB\n") != std::string::npos;
}

unsigned long pool_value(const char* file) {
  return strtoul(zt::read_file(std::string(POOL) + file).c_str(), nullptr, 10);
}

void write_pool(unsigned long pages) {
  std::string path = std::string(POOL) + "nr_hugepages";
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::string text = std::to_string(pages);
  EXPECT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
  close(fd);
}

// The ids of the SysV segments pid created, from /proc/sysvipc/shm
// ("key shmid perms size cpid ...").
std::vector<std::string> segments_of(pid_t pid) {
  std::vector<std::string> ids;
  std::istringstream in(zt::read_file("/proc/sysvipc/shm"));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, id, perms, size, cpid;
    if (fields >> key >> id >> perms >> size >> cpid && cpid == std::to_string(pid))
      ids.push_back(id);
  }
  return ids;
}

std::string last_line(const std::string& text) {
  std::vector<std::string> all = zt::lines(text);
  return all.empty() ? "" : all.back();
}

// Where the program's standard output goes.
enum class Output { pipe, dev_full, closed };

struct Launch {
  std::string path;
  std::vector<std::string> args = {};
  std::string shim = {};  // faults; empty: the program runs without the shim
  rlim_t nofile = 0;      // descriptor limit in the child; 0: inherited
  Output output = Output::pipe;
};

// One program started with pipes on its output streams, in a process group
// of its own. It can be held, signalled and resumed; finish() resumes it
// whenever the shim stops it and collects everything it wrote.
class Program {
 public:
  explicit Program(const Launch& launch) { start(launch); }
  // A program still running (a failed test) is asked to end with SIGTERM,
  // so that it still puts the machine back, and killed only if it does not.
  ~Program() {
    if (pid_ > 0 && !ended_) {
      kill(-pid_, SIGTERM);
      kill(-pid_, SIGCONT);
      pollfd p = {pidfd_, POLLIN, 0};
      if (poll(&p, 1, 30000) != 1) kill(-pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
    for (int fd : {out_, err_, pidfd_})
      if (fd >= 0) close(fd);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Until the program has stopped itself at its shim stop point.
  bool wait_stopped() {
    if (!wait_for([&] { return stop_marks() > stops_; })) return false;
    return collect_stop();
  }
  // Until it has stopped itself, or written text on standard output.
  bool wait_stopped_or_wrote(const std::string& text) {
    if (!wait_for([&] { return stop_marks() > stops_ || out.find(text) != std::string::npos; }))
      return false;
    if (stop_marks() > stops_) return collect_stop();
    return true;
  }
  void signal(int sig) { kill(pid_, sig); }
  void resume() {
    resumed_ = stops_;
    kill(pid_, SIGCONT);
  }
  // The reading end of its output pipe goes away.
  void close_output() {
    close(out_);
    out_ = -1;
  }
  // Resumes it at every stop until it has ended and closed its output.
  void finish() {
    bool done = wait_for([&] {
      if (stop_marks() > stops_) collect_stop();
      if (stops_ > resumed_) resume();
      return ended_ && out_ < 0 && err_ < 0;
    });
    EXPECT_TRUE(done) << "the program did not end: " << out << err;
  }
  int exit_code() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  int killed_by() const { return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }
  pid_t pid() const { return pid_; }
  bool stopped_before() const { return stops_ > 0; }

  std::string out, err;

 private:
  void start(const Launch& launch) {
    int o[2], e[2];
    ASSERT_EQ(0, pipe2(o, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(e, O_CLOEXEC));
    std::vector<std::string> env;
    for (char** v = environ; *v; v++)
      if (strncmp(*v, "ZUTE_SHIM=", 10) && strncmp(*v, "LD_PRELOAD=", 11)) env.emplace_back(*v);
    if (!launch.shim.empty()) {
      env.push_back("LD_PRELOAD=" + zt::shim_library());
      env.push_back("ZUTE_SHIM=" + launch.shim);
      env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    std::vector<std::string> argv = {launch.path};
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& v : env) cenv.push_back(v.data());
    cenv.push_back(nullptr);
    int full = launch.output == Output::dev_full ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      if (launch.output == Output::pipe) dup2(o[1], 1);
      if (launch.output == Output::dev_full) dup2(full, 1);
      if (launch.output == Output::closed) close(1);
      dup2(e[1], 2);
      // Only the three standard streams, whatever this process inherited,
      // so that a descriptor limit means the same in every run.
      close_range(3, ~0U, 0);
      if (launch.nofile) {
        rlimit limit = {launch.nofile, launch.nofile};
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    if (full >= 0) close(full);
    close(o[1]);
    close(e[1]);
    out_ = o[0];
    err_ = e[0];
    ASSERT_GT(pid_, 0);
    setpgid(pid_, pid_);
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    ASSERT_GE(pidfd_, 0);
  }

  // The stop the shim announced, as waitpid reports it (once per stop).
  bool collect_stop() {
    int st;
    bool stopped = waitpid(pid_, &st, WUNTRACED) == pid_ && WIFSTOPPED(st);
    stops_++;
    return stopped;
  }

  size_t stop_marks() const {
    size_t n = 0;
    for (size_t at = 0; (at = err.find("shim: stopped after ", at)) != std::string::npos; at++) n++;
    return n;
  }

  // Reads output and notes the end until done() holds; false when the
  // safety net runs out first.
  template <typename Done>
  bool wait_for(Done done) {
    auto deadline = std::chrono::steady_clock::now() + SAFETY_NET;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {ended_ ? -1 : pidfd_, POLLIN, 0}};
      if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
      std::string* sinks[2] = {&out, &err};
      int* ends[2] = {&out_, &err_};
      for (int i = 0; i < 2; i++) {
        if (fds[i].fd < 0 || !fds[i].revents) continue;
        char buf[65536];
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          sinks[i]->append(buf, static_cast<size_t>(got));
        } else {
          close(*ends[i]);
          *ends[i] = -1;
        }
      }
      if (fds[2].fd >= 0 && fds[2].revents) {
        waitpid(pid_, &status_, 0);
        ended_ = true;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1, pidfd_ = -1;
  int status_ = 0;
  bool ended_ = false;
  size_t stops_ = 0;    // stops collected with waitpid
  size_t resumed_ = 0;  // stops resumed with SIGCONT
};

Launch suite_program(const std::string& name, std::vector<std::string> args = {},
                     std::string shim = {}) {
  return {.path = zt::program(name), .args = std::move(args), .shim = std::move(shim)};
}

#define REQUIRE_2M_DEFAULT()                                                              \
  do {                                                                                    \
    if (!default_size_is_2m()) GTEST_SKIP() << "the default huge page size is not 2 MiB"; \
  } while (0)

// Every case needs the pools to start empty: a program that finds free
// pages does not grow the pool, and so never reaches the pool_write stop.
#define REQUIRE_EMPTY_POOL()                                                                  \
  do {                                                                                        \
    if (pool_value("free_hugepages") != 0) GTEST_SKIP() << "the pool already has free pages"; \
  } while (0)

// ---- a stop signal at a chosen step ----

struct StopCase {
  const char* program;
  const char* at;  // the shim stop point
  int signal;
};

// The program is held at the step, signalled, and resumed: it must end its
// stream with a bail-out naming the signal, exit 1 and put everything back;
// bigpage-sysv's segment (key 2, attached when it is held) must be gone.
constexpr StopCase stop_cases[] = {
    {.program = "bigpage-sysv", .at = "shmat", .signal = SIGINT},
    {.program = "bigpage-sysv", .at = "shmat", .signal = SIGTERM},
    {.program = "bigpage-basic", .at = "huge_mmap", .signal = SIGHUP},
    {.program = "bigpage-move", .at = "pool_write", .signal = SIGQUIT},
    {.program = "bigpage-flags", .at = "huge_mmap", .signal = SIGTERM},
};

TEST(MachineState, StopSignalAtAChosenStepRestoresEverything) {
  REQUIRE_2M_DEFAULT();
  REQUIRE_EMPTY_POOL();
  for (const StopCase& c : stop_cases) {
    std::string name = std::string(c.program) + " at " + c.at + ", " + sigabbrev_np(c.signal);
    SCOPED_TRACE(name);
    zt::MachineUnchanged unchanged;
    Program p(suite_program(c.program, {}, std::string("stop_after=") + c.at));
    ASSERT_TRUE(p.wait_stopped()) << p.out << p.err;
    p.signal(c.signal);
    p.finish();
    EXPECT_EQ(1, p.exit_code()) << p.out << p.err;
    EXPECT_EQ(std::string("Bail out! Stopped by SIG") + sigabbrev_np(c.signal), last_line(p.out))
        << p.out;
    EXPECT_EQ(std::vector<std::string>{}, segments_of(p.pid()));
  }
}

// ---- SIGKILL at a chosen step, then the next program ----

struct KillCase {
  const char* program;
  const char* at;       // the shim stop point
  bool lowered_limits;  // shmmax and shmall lowered first, so that the program raises them
};

// SIGKILL cannot be caught: the program is held at the step and killed,
// and what it changed stays changed. The next program that takes the
// machine lock puts it all back first, says so in one line, and passes;
// the machine is then as it was (bigpage-sysv's segment, attached but not
// yet marked for removal at shmat, removed with the rest).
constexpr KillCase kill_cases[] = {
    {.program = "bigpage-basic", .at = "pool_write", .lowered_limits = false},
    {.program = "bigpage-basic", .at = "huge_mmap", .lowered_limits = false},
    {.program = "bigpage-sysv", .at = "pool_write", .lowered_limits = false},
    {.program = "bigpage-sysv", .at = "shmat", .lowered_limits = true},
    {.program = "bigpage-move", .at = "huge_mmap", .lowered_limits = false},
    {.program = "bigpage-flags", .at = "huge_mmap", .lowered_limits = false},
};

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : zt::lines(text))
    if (line.starts_with(prefix)) found.push_back(line);
  return found;
}

TEST(MachineState, SigkillAtAChosenStepIsPutBackByTheNextProgram) {
  REQUIRE_2M_DEFAULT();
  REQUIRE_EMPTY_POOL();
  const std::string pool = std::string(POOL) + "nr_hugepages";
  for (const KillCase& c : kill_cases) {
    SCOPED_TRACE(std::string(c.program) + " at " + c.at);
    zt::MachineUnchanged unchanged;
    std::optional<zt::SysctlOverride> shmmax, shmall;
    if (c.lowered_limits) {
      shmmax.emplace("/proc/sys/kernel/shmmax", "1048576\n");
      shmall.emplace("/proc/sys/kernel/shmall", "256\n");
    }
    std::string pages = std::to_string(pool_value("nr_hugepages"));
    Program p(suite_program(c.program, {}, std::string("stop_after=") + c.at));
    ASSERT_TRUE(p.wait_stopped()) << p.out << p.err;
    std::vector<std::string> segments = segments_of(p.pid());
    p.signal(SIGKILL);
    p.finish();
    EXPECT_EQ(SIGKILL, p.killed_by());
    EXPECT_NE(pages, std::to_string(pool_value("nr_hugepages"))) << "nothing was changed";

    Program next(suite_program("bigpage-flags"));
    next.finish();
    EXPECT_EQ(0, next.exit_code()) << next.out << next.err;
    std::string changes = pool + " to " + pages;
    if (c.lowered_limits) {
      changes += ", /proc/sys/kernel/shmmax to 1048576, /proc/sys/kernel/shmall to 256";
      EXPECT_EQ(1u, segments.size()) << "no segment at shmat";
      for (const std::string& id : segments) changes += ", SysV segment " + id + " removed";
    }
    EXPECT_EQ(std::vector<std::string>{"# Put back what " + std::string(c.program) + " (pid " +
                                       std::to_string(p.pid()) + ") left changed: " + changes},
              lines_starting(next.out, "# Put back"))
        << next.out;
    EXPECT_EQ(pages, std::to_string(pool_value("nr_hugepages")));
    EXPECT_EQ(std::vector<std::string>{}, segments_of(p.pid()));
  }
}

// SIGKILL while the record of the first change is written: the record is
// under its temporary name, and nothing was changed yet. The next program
// puts nothing back and says nothing; no record, temporary or not, stays.
TEST(MachineState, SigkillWhileTheRecordIsWrittenLeavesNothingToPutBack) {
  REQUIRE_2M_DEFAULT();
  REQUIRE_EMPTY_POOL();
  zt::MachineUnchanged unchanged;
  std::string pages = std::to_string(pool_value("nr_hugepages"));
  Program p(suite_program("bigpage-flags", {}, "stop_after=record_written"));
  ASSERT_TRUE(p.wait_stopped()) << p.out << p.err;
  p.signal(SIGKILL);
  p.finish();
  EXPECT_EQ(SIGKILL, p.killed_by());
  EXPECT_EQ(pages, std::to_string(pool_value("nr_hugepages"))) << "changed before its record";

  Program next(suite_program("bigpage-flags"));
  next.finish();
  EXPECT_EQ(0, next.exit_code()) << next.out << next.err;
  EXPECT_EQ(std::vector<std::string>{}, lines_starting(next.out, "# Put back")) << next.out;
  EXPECT_EQ(std::vector<std::string>{}, lines_starting(next.out, "# Removed")) << next.out;
  std::vector<std::string> left;
  if (DIR* d = opendir(RECORDS)) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..") && strcmp(e->d_name, "lock"))
        left.push_back(e->d_name);
    closedir(d);
  }
  EXPECT_EQ(std::vector<std::string>{}, left);
}

// ---- records that must not be acted on ----

// A record in /run/zute, removed when it goes if still there.
class CraftedRecord {
 public:
  CraftedRecord(pid_t pid, unsigned long long start, const std::string& boot,
                const std::string& change)
      : path_(std::string(RECORDS) + "/record." + std::to_string(pid) + "." +
              std::to_string(start)) {
    mkdir(RECORDS, 0700);
    std::ofstream(path_) << "zute change record\nboot " << boot << "\npid " << pid << "\nstart "
                         << start << "\ncreated 1\nprogram crafted\n"
                         << change << "end\n";
  }
  ~CraftedRecord() { unlink(path_.c_str()); }
  CraftedRecord(const CraftedRecord&) = delete;
  CraftedRecord& operator=(const CraftedRecord&) = delete;
  bool there() const { return access(path_.c_str(), F_OK) == 0; }

 private:
  std::string path_;
};

// The record of a program that still runs (this test) is left alone, and
// one from before the machine last booted is removed unused: neither
// changes the pool, which each would set 3 pages higher.
TEST(MachineState, RecordsOfARunningProgramOrAnEarlierBootAreNotPutBack) {
  REQUIRE_2M_DEFAULT();
  REQUIRE_EMPTY_POOL();
  const std::string change = "restore " + std::string(POOL) + "nr_hugepages " +
                             std::to_string(pool_value("nr_hugepages") + 3) + "\n";
  struct Case {
    const char* name;
    std::string boot;
    std::vector<std::string> lines;
    bool kept;
  };
  const Case cases[] = {
      {"owner running", zt::boot_id(), {}, true},
      {"earlier boot",
       "00000000-0000-0000-0000-000000000000",
       {"# Removed the record of crafted (pid " + std::to_string(getpid()) +
        ") from an earlier boot; nothing put back"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zt::MachineUnchanged unchanged;
    CraftedRecord record(getpid(), zt::own_start_time(), c.boot, change);
    Program p(suite_program("bigpage-flags"));
    p.finish();
    EXPECT_EQ(0, p.exit_code()) << p.out << p.err;
    std::vector<std::string> said = lines_starting(p.out, "# Removed");
    for (const std::string& line : lines_starting(p.out, "# Put back")) said.push_back(line);
    EXPECT_EQ(c.lines, said) << p.out;
    EXPECT_EQ(c.kept, record.there());
  }
}

// zute-run --restore does the same on demand and says what it did.
TEST(MachineState, RestoreOnDemandSaysWhatItPutBack) {
  REQUIRE_2M_DEFAULT();
  REQUIRE_EMPTY_POOL();
  zt::MachineUnchanged unchanged;
  const std::string pool = std::string(POOL) + "nr_hugepages";
  std::string pages = std::to_string(pool_value("nr_hugepages"));
  Program p(suite_program("bigpage-basic", {"2"}, "stop_after=huge_mmap"));
  ASSERT_TRUE(p.wait_stopped()) << p.out << p.err;
  p.signal(SIGKILL);
  p.finish();
  const Launch restore = {.path = zt::program("zute-run"), .args = {"--restore"}};
  Program first(restore);
  first.finish();
  EXPECT_EQ(0, first.exit_code()) << first.err;
  EXPECT_EQ("# zute-run: put back what bigpage-basic (pid " + std::to_string(p.pid()) +
                ") left changed: " + pool + " to " + pages + "\n",
            first.out);
  EXPECT_EQ("", first.err);
  EXPECT_EQ(pages, std::to_string(pool_value("nr_hugepages")));
  Program again(restore);
  again.finish();
  EXPECT_EQ(0, again.exit_code()) << again.err;
  EXPECT_EQ("# zute-run: nothing to put back: no program left a change behind\n", again.out);
}

// ---- other users ----

// What another user can try against the machine lock, from a child that
// becomes nobody: open or create the lock, make the directory, hold the
// lock file of earlier versions. It writes one line per attempt to the
// pipe, then waits until the pipe is closed.
pid_t other_user_tries(int report, int hold, int hold_writer) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  close(hold_writer);
  if (setgroups(0, nullptr) || setgid(65534) || setuid(65534)) _exit(3);
  auto say = [&](const char* what, bool refused) {
    dprintf(report, "%s: %s\n", what, refused ? strerror(errno) : "done");
  };
  int fd = open(MACHINE_LOCK, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  say("open the lock", fd < 0);
  say("make the directory", mkdir(RECORDS, 0777) < 0);
  int old = open(OLD_LOCK, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  say("hold the old lock", old < 0 || flock(old, LOCK_SH) < 0);
  close(report);
  char c;
  while (read(hold, &c, 1) < 0 && errno == EINTR) {
  }
  _exit(0);
}

void remove_machine_dir() {
  unlink(MACHINE_LOCK);
  rmdir(RECORDS);
}

// Another user can neither block nor mislead a root run: it cannot open or
// create the lock, nor make its directory (in /run, root's), whatever
// fs.protected_regular says; root's run takes the lock without waiting and
// passes, and the directory it makes is root's and closed to others. A run
// as another user never makes it.
TEST(MachineState, AnotherUserCannotBlockOrMisleadARootRun) {
  REQUIRE_2M_DEFAULT();
  struct Case {
    const char* protected_regular;
    bool directory_there;
  };
  const Case cases[] = {{"0\n", true}, {"2\n", true}, {"0\n", false}, {"2\n", false}};
  // The other user makes the old lock file in /run/lock: gone again at the
  // end, however the test ends, unless it was there before.
  struct OldLockRemoved {
    bool there = access(OLD_LOCK, F_OK) == 0;
    ~OldLockRemoved() {
      if (!there) unlink(OLD_LOCK);
    }
  } old_lock;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("fs.protected_regular ") + c.protected_regular +
                 (c.directory_there ? "/run/zute there" : "no /run/zute"));
    zt::MachineUnchanged unchanged;
    zt::SysctlOverride sysctl("/proc/sys/fs/protected_regular", c.protected_regular);
    if (c.directory_there)
      mkdir(RECORDS, 0700);
    else
      remove_machine_dir();
    int report[2], hold[2];
    ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(hold, O_CLOEXEC));
    pid_t other = other_user_tries(report[1], hold[0], hold[1]);
    close(report[1]);
    close(hold[0]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) said.append(buf, n);
    close(report[0]);
    EXPECT_EQ(
        std::string("open the lock: ") +
            (c.directory_there ? "Permission denied" : "No such file or directory") +
            "\nmake the directory: " + (c.directory_there ? "File exists" : "Permission denied") +
            "\nhold the old lock: done\n",
        said);

    Program p(suite_program("bigpage-flags"));
    p.finish();
    close(hold[1]);
    waitpid(other, nullptr, 0);
    EXPECT_EQ(0, p.exit_code()) << p.out << p.err;
    EXPECT_EQ(std::string::npos, p.out.find("Waiting")) << p.out;
    struct stat st;
    ASSERT_EQ(0, lstat(RECORDS, &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0700u, st.st_mode & 07777);
  }

  // As another user, with no directory: nothing is made.
  zt::MachineUnchanged unchanged;
  remove_machine_dir();
  Launch as_nobody = {
      .path = "/usr/bin/setpriv",
      .args = {"--reuid=65534", "--regid=65534", "--clear-groups", zt::program("bigpage-flags")}};
  Program p(as_nobody);
  p.finish();
  EXPECT_EQ(std::string::npos, (p.out + p.err).find(RECORDS)) << p.out << p.err;
  EXPECT_NE(0, access(RECORDS, F_OK));
}

// ---- standard output that cannot be written ----

struct OutputCase {
  const char* program;
  Output output;
  const char* close_at;  // pipe only: the shim stop point where the reader goes
  const char* error;
};

// A closed pipe, a full device, a closed descriptor: one line on standard
// error, status 1, and the machine put back when the program had changed
// it already (the pipe is closed while it is held after changing it).
constexpr OutputCase output_cases[] = {
    {.program = "bigpage-basic",
     .output = Output::pipe,
     .close_at = "pool_write",
     .error = "Broken pipe"},
    {.program = "bigpage-sysv",
     .output = Output::pipe,
     .close_at = "shmat",
     .error = "Broken pipe"},
    {.program = "bigpage-flags",
     .output = Output::pipe,
     .close_at = "huge_mmap",
     .error = "Broken pipe"},
    {.program = "bigpage-move",
     .output = Output::dev_full,
     .close_at = nullptr,
     .error = "No space left on device"},
    {.program = "bigpage-basic",
     .output = Output::closed,
     .close_at = nullptr,
     .error = "Bad file descriptor"},
    {.program = "lenprobe",
     .output = Output::dev_full,
     .close_at = nullptr,
     .error = "No space left on device"},
    {.program = "viewmount",
     .output = Output::closed,
     .close_at = nullptr,
     .error = "Bad file descriptor"},
};

TEST(MachineState, OutputThatCannotBeWrittenFailsAfterTheRestore) {
  REQUIRE_2M_DEFAULT();
  REQUIRE_EMPTY_POOL();
  for (const OutputCase& c : output_cases) {
    SCOPED_TRACE(std::string(c.program) + ": " + c.error);
    zt::MachineUnchanged unchanged;
    Launch launch = suite_program(c.program);
    launch.output = c.output;
    if (c.close_at) launch.shim = std::string("stop_after=") + c.close_at;
    Program p(launch);
    std::string stop_line;
    if (c.close_at) {
      ASSERT_TRUE(p.wait_stopped()) << p.out << p.err;
      stop_line = std::string("shim: stopped after ") + c.close_at + "\n";
      p.close_output();
      p.resume();
    }
    p.finish();
    EXPECT_EQ(1, p.exit_code()) << p.out << p.err;
    EXPECT_EQ(stop_line + c.program + ": cannot write the TAP stream: " + c.error + "\n", p.err);
    EXPECT_EQ(std::vector<std::string>{}, segments_of(p.pid()));
  }
}

// ---- too few descriptors ----

// bigpage-move under descriptor limits that make it give up at different
// steps (the machine lock's directory, its file, the capture, userfaultfd
// after the pool grew):
// it bails out naming the shortage, and whatever it changed it puts back
// without needing another descriptor.
TEST(MachineState, DescriptorShortageStillRestores) {
  REQUIRE_2M_DEFAULT();
  REQUIRE_EMPTY_POOL();
  for (rlim_t nofile : {4, 5, 6, 7}) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(nofile));
    zt::MachineUnchanged unchanged;
    Launch launch = suite_program("bigpage-move");
    launch.nofile = nofile;
    Program p(launch);
    p.finish();
    EXPECT_EQ(1, p.exit_code()) << p.out << p.err;
    std::vector<std::string> all = zt::lines(p.out);
    EXPECT_EQ(1, std::count_if(all.begin(), all.end(),
                               [](const std::string& l) { return l.rfind("Bail out!", 0) == 0; }))
        << p.out;
    EXPECT_NE(std::string::npos, p.out.find("Too many open files")) << p.out;
  }
}

// ---- ownershift: a skip only for a missing kernel feature ----

struct IdmapCase {
  const char* name;
  const char* shim;
  rlim_t nofile;
  int status;
  const char* err_line;  // one line of standard error that must be there
};

constexpr IdmapCase idmap_cases[] = {
    {.name = "mount_setattr EINVAL",
     .shim = "mount_setattr_fails=22",
     .nofile = 0,
     .status = 0,
     .err_line = "#      SKIP      idmapped mounts not supported\n"},
    {.name = "mount_setattr EPERM",
     .shim = "mount_setattr_fails=1",
     .nofile = 0,
     .status = 1,
     .err_line = "# unmapped_fsuid_is_refused: id-mapped mount: mount_setattr: Operation not "
                 "permitted\n"},
    {.name = "descriptor shortage",
     .shim = "",
     .nofile = 4,
     .status = 1,
     .err_line = "# unmapped_fsuid_is_refused: id-mapped mount: user namespace: Too many open "
                 "files\n"},
};

TEST(MachineState, OwnershiftSkipsOnlyWithoutIdmappedMounts) {
  for (const IdmapCase& c : idmap_cases) {
    SCOPED_TRACE(c.name);
    zt::MachineUnchanged unchanged;
    Launch launch = suite_program("ownershift", {}, c.shim);
    launch.nofile = c.nofile;
    Program p(launch);
    p.finish();
    EXPECT_EQ(c.status, p.exit_code()) << p.out << p.err;
    EXPECT_NE(std::string::npos, p.err.find(c.err_line)) << p.err;
    bool skipped = p.out.find("# SKIP idmapped mounts not supported") != std::string::npos;
    EXPECT_EQ(c.status == 0, skipped) << p.out;
  }
}

// ---- two programs changing the same pool ----

struct Interleaving {
  Launch first;
  Launch second;
};

// The order that broke the pools: the first program has grown the pool and
// is held; the second starts (and, unlocked, would capture the first one's
// pool as its own and grow it further); the first ends and restores; then
// the second ends. With the machine lock the second waits, says so, and
// runs once the first has restored: both pass and the pool is as before.
TEST(MachineState, ProgramsThatChangeTheSamePoolRunOneAfterTheOther) {
  REQUIRE_2M_DEFAULT();
  REQUIRE_EMPTY_POOL();
  const Interleaving cases[] = {
      {suite_program("bigpage-basic", {"512"}, "stop_after=pool_write"),
       suite_program("bigpage-sysv", {}, "stop_after=pool_write")},
      {suite_program("bigpage-flags", {}, "stop_after=pool_write"),
       suite_program("bigpage-move", {}, "stop_after=pool_write")},
  };
  for (const Interleaving& c : cases) {
    SCOPED_TRACE(c.first.path + " then " + c.second.path);
    zt::MachineUnchanged unchanged;
    Program first(c.first);
    ASSERT_TRUE(first.wait_stopped()) << first.out << first.err;
    Program second(c.second);
    ASSERT_TRUE(second.wait_stopped_or_wrote(WAITING)) << second.out << second.err;
    bool second_waited = !second.stopped_before() && second.out.find(WAITING) != std::string::npos;
    first.resume();
    first.finish();
    second.finish();
    EXPECT_TRUE(second_waited) << second.out;
    EXPECT_EQ(0, first.exit_code()) << first.out << first.err;
    EXPECT_EQ(0, second.exit_code()) << second.out << second.err;
  }
}

// Holds the machine lock as a program of the suite would.
class MachineLockHeld {
 public:
  MachineLockHeld()
      : fd_((mkdir(RECORDS, 0700), open(MACHINE_LOCK, O_RDWR | O_CREAT | O_CLOEXEC, 0600))) {
    EXPECT_GE(fd_, 0) << strerror(errno);
    EXPECT_EQ(0, flock(fd_, LOCK_EX)) << strerror(errno);
  }
  ~MachineLockHeld() { release(); }
  MachineLockHeld(const MachineLockHeld&) = delete;
  MachineLockHeld& operator=(const MachineLockHeld&) = delete;
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A program that waits for the lock says so; it runs once the lock is
// free, and a stop signal while it waits ends it like any other stop (the
// runner's time limit bounds the wait this way).
TEST(MachineState, WaitingForTheMachineLockIsReportedAndCanBeStopped) {
  REQUIRE_2M_DEFAULT();
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped while waiting" : "lock released");
    zt::MachineUnchanged unchanged;
    MachineLockHeld lock;
    Program p(suite_program("bigpage-flags"));
    ASSERT_TRUE(p.wait_stopped_or_wrote(WAITING)) << p.out << p.err;
    if (stop) p.signal(SIGTERM);
    lock.release();
    p.finish();
    EXPECT_EQ(stop ? 1 : 0, p.exit_code()) << p.out << p.err;
    EXPECT_EQ(stop ? "Bail out! Stopped by SIGTERM"
                   : "# Totals: pass:1 fail:0 xfail:0 xpass:0 "
                     "skip:0 error:0",
              last_line(p.out));
  }
}

// ---- another user's huge pages ----

// Huge pages of the default size that this test holds: the pool is set to
// pages, and a shared mapping of all of them is reserved (touched: in use).
// The pool and the mapping are put back when it goes.
class OtherUsersPages {
 public:
  OtherUsersPages(unsigned long pages, bool touch, bool as_surplus)
      : old_(pool_value("nr_hugepages")), length_(pages << 21) {
    write_pool(old_ + pages);
    addr_ = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_HUGETLB,
                 -1, 0);
    EXPECT_NE(MAP_FAILED, addr_) << strerror(errno);
    if (addr_ != MAP_FAILED && touch) memset(addr_, 1, length_);
    // The pool's size back, with the pages still in use: they stay as
    // surplus until the mapping goes.
    if (as_surplus) write_pool(old_);
  }
  ~OtherUsersPages() {
    if (addr_ != MAP_FAILED) munmap(addr_, length_);
    write_pool(old_);
  }
  OtherUsersPages(const OtherUsersPages&) = delete;
  OtherUsersPages& operator=(const OtherUsersPages&) = delete;

 private:
  unsigned long old_;
  size_t length_;
  void* addr_;
};

struct SharedPoolCase {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  bool touch;       // the other user's pages are in use, not only reserved
  bool as_surplus;  // and held beyond the pool's size
};

// The program must pass beside the other user, and leave the pool as that
// user had it: reserved pages are not free for it, it never shrinks the pool
// under pages in use, and surplus pages are not part of the size it puts
// back (the pool reads the same while the other user still holds them, and
// goes back to its own size when they are let go).
TEST(MachineState, ProgramsPassBesideAnotherUsersHugePages) {
  REQUIRE_2M_DEFAULT();
  REQUIRE_EMPTY_POOL();
  const SharedPoolCase cases[] = {
      {"reserved, untouched", "bigpage-flags", {}, false, false},
      {"in use", "bigpage-basic", {"2"}, true, false},
      {"in use as surplus", "bigpage-flags", {}, true, true},
  };
  for (const SharedPoolCase& c : cases) {
    SCOPED_TRACE(c.name);
    zt::MachineUnchanged unchanged;
    {
      OtherUsersPages other(4, c.touch, c.as_surplus);
      unsigned long before = pool_value("nr_hugepages");
      unsigned long surplus = pool_value("surplus_hugepages");
      Program p(suite_program(c.program, c.args));
      p.finish();
      EXPECT_EQ(0, p.exit_code()) << p.out << p.err;
      EXPECT_EQ(before, pool_value("nr_hugepages"));
      EXPECT_EQ(surplus, pool_value("surplus_hugepages"));
    }
  }
}

// ---- two whole runs at once ----

// Two runners started together: with the machine lock every program of
// both passes, and the machine is as before.
TEST(MachineState, TwoSimultaneousSuiteRunsBothPass) {
  zt::MachineUnchanged unchanged;
  const Launch run = {.path = zt::program("zute-run"), .args = {"--programs", ZUTE_BIN_DIR}};
  Program a(run), b(run);
  a.finish();
  b.finish();
  for (const Program* p : {&a, &b}) {
    EXPECT_EQ(0, p->exit_code()) << p->out << p->err;
    EXPECT_NE(std::string::npos, p->out.find(" passed, 0 failed, 0 skipped\n")) << p->out;
  }
}

}  // namespace
