/*
 * Runs programs as child processes and captures what they write, and compares the state of the
 * machine before and after a test. run is the base of the first half: it forks, drains both pipes
 * until end of file or the deadline, collects the status, then ends what the program left behind;
 * tap_problems starts Perl through it. The second half reads /proc, /sys and /tmp into a map from
 * name to text, and machine_difference turns two such maps into lines that hint at the likely
 * owner of a change.
 */
#include "support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string_view>

extern char** environ;

namespace zt {

bool RunResult::exited() const { return WIFEXITED(status); }
// Exit codes run from 0 to 255, so -1 cannot be mistaken for one, and a check for a nonzero code
// also catches a killed program. Raw status 256 gives 1 here; raw status 9 gives -1, and signal()
// gives 9.
int RunResult::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
int RunResult::signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

std::string program(const std::string& name) { return std::string(ZUTE_BIN_DIR) + "/" + name; }
std::string test_program(const std::string& name) {
  return std::string(ZUTE_TEST_BIN_DIR) + "/" + name;
}
std::string shim_library() { return std::string(ZUTE_TEST_BIN_DIR) + "/libzuteshim.so"; }

namespace {

std::vector<std::string> child_environment(const RunOptions& options) {
  std::vector<std::string> env;
  // environ ends with a null pointer. The prefixes below include the "=", so a variable whose name
  // merely starts the same way is kept.
  for (char** e = environ; *e; e++) {
    // The tests decide for themselves whether a program runs with the shim.
    if (!strncmp(*e, "ZUTE_SHIM=", 10) || !strncmp(*e, "LD_PRELOAD=", 11)) continue;
    env.emplace_back(*e);
  }
  if (!options.shim.empty()) {
    env.push_back("LD_PRELOAD=" + shim_library());
    env.push_back("ZUTE_SHIM=" + options.shim);
    // Sanitized builds: the preloaded shim comes before the ASan runtime.
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  }
  for (const auto& e : options.env) env.push_back(e);
  return env;
}

// The parent pid of a process, from /proc/PID/stat ("pid (comm) state
// ppid ...", where comm may hold spaces and parentheses); -1 if unknown.
pid_t parent_of(const char* pid) {
  std::string stat = read_file(std::string("/proc/") + pid + "/stat");
  // The last parenthesis ends comm, whatever comm holds. In "42 (a) b) S 17" the state is two
  // characters after it and the ppid four, so parsing from there gives 17. A process that vanished
  // meanwhile reads as empty text and gives -1.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  return static_cast<pid_t>(strtol(stat.c_str() + close + 4, nullptr, 10));
}

// The children this process has now, from /proc.
std::vector<pid_t> current_children() {
  // Zombies are found too, since their stat file stays until they are reaped. This takes in every
  // child, not just those of the program under test, so the caller of run must have no other child
  // that it wants to keep.
  std::vector<pid_t> found;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      if (parent_of(e->d_name) == getpid()) found.push_back(atoi(e->d_name));
    }
    closedir(d);
  }
  return found;
}

// Ends the orphans this process (a child subreaper during run) has
// inherited: each gets five seconds to finish dying; one still alive then
// is counted, killed and reaped. Ending one can hand this process its
// children in turn, so it looks again until none is left.
std::vector<pid_t> reap_orphans() {
  std::vector<pid_t> alive;
  for (std::vector<pid_t> found = current_children(); !found.empty(); found = current_children()) {
    for (pid_t pid : found) {
      // A pidfd becomes readable when its process ends, so a poll that returns 0 means the five
      // seconds passed with the process still alive. Without a pidfd there is no time limit, and
      // the waitpid below simply waits.
      int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      pollfd p{pidfd, POLLIN, 0};
      if (pidfd >= 0 && poll(&p, 1, 5000) == 0) {
        alive.push_back(pid);
        kill(pid, SIGKILL);
      }
      if (pidfd >= 0) close(pidfd);
      // Reaping removes the process from /proc. Without it current_children would find the same
      // zombie again and the outer loop would not end.
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  return alive;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult r;
  int out[2], err[2];
  // Close-on-exec keeps the original descriptors out of the new program; the copies that dup2
  // makes on 1 and 2 do not inherit the flag and stay open.
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return r;
  }
  std::vector<std::string> env = child_environment(options);
  // These arrays only point into the strings of argv and env, so neither may change before the
  // child has called execve. Both need the null pointer at their end.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  // Orphans of the program become this process's children, so that
  // anything it leaves behind can be found and ended.
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(cargv[0], cargv.data(), cenv.data());
    // Descriptor 2 is already the pipe, so the caller finds this message in err, along with exit
    // code 127. _exit keeps the child from running the exit handlers and flushing the stdio
    // buffers it copied from the test process.
    dprintf(2, "execve %s: %s\n", cargv[0], strerror(errno));
    _exit(127);
  }
  // The parent must drop its write ends, or its own copies would keep the pipes open and the reads
  // below would never see end of file.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    close(out[0]);
    close(err[0]);
    return r;
  }
  // Parent and child both set the group, so it exists whichever runs first, and a later kill(-pid)
  // has a target. If the child has already called execve this call fails, but by then the child
  // has made its own.
  setpgid(pid, pid);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_s);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  bool timed_out = false;
  // Both pipes are drained together, as a program blocked on a full stderr pipe would never finish
  // its stdout. The loop ends when both are at end of file, which takes every process holding a
  // write end to close it, or at the deadline.
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll that times out returns 0 and goes back to the top, where the remaining time is found
    // to be used up.
    if (n <= 0) continue;
    for (int i = 0; i < 2; i++) {
      // A hang-up also sets revents, and the read then returns 0, which closes this side.
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the finished pipe drops out while the other is
        // still read.
        fds[i].fd = -1;
        open_count--;
      }
    }
  }
  if (timed_out) {
    kill(-pid, SIGKILL);
    ADD_FAILURE() << argv[0] << " ran past " << options.timeout_s << " s and was killed";
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  // The program's own status must be collected before reap_orphans, which waits for every child
  // and throws the status away. The subreaper setting is cleared only after that, so that children
  // of a killed orphan still come to this process.
  while (waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  r.leftovers = reap_orphans();
  prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  return r;
}

// An empty line in the middle is kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// The digits must follow the first colon directly and end in another: "# prog:123:test:" becomes
// "# prog:N:test:", while "# Totals: pass:3" stays as it is because a space follows its colon.
std::string mask_line_numbers(const std::string& text) {
  static const std::regex report(R"((# [A-Za-z0-9_-]+):[0-9]+:)");
  return std::regex_replace(text, report, "$1:N:");
}

// Reads to end of file without asking for the size, which matters for /proc files, whose reported
// size is 0.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned long long own_start_time() {
  std::string stat = read_file("/proc/self/stat");
  // Two characters past the last parenthesis is field 3, the state. The loop reads fields 3 to 22,
  // twenty words, and keeps the last one.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; i++) fields >> field;
  return std::stoull(field);
}

std::string boot_id() {
  std::string id = read_file("/proc/sys/kernel/random/boot_id");
  return id.substr(0, id.find('\n'));
}

// path_ is declared before old_ and so is initialised first. The old value must be read through
// path_, because the parameter has been moved from by then.
SysctlOverride::SysctlOverride(std::string path, const std::string& value)
    : path_(std::move(path)), old_(read_file(path_)) {
  write_value(value);
}

SysctlOverride::~SysctlOverride() { write_value(old_); }

// ASSERT_GE returns from the function it stands in, which GoogleTest allows only in one that
// returns void. Constructors and destructors cannot hold it, so both call this method.
void SysctlOverride::write_value(const std::string& value) {
  int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path_;
  EXPECT_EQ(static_cast<ssize_t>(value.size()), write(fd, value.data(), value.size())) << path_;
  close(fd);
}

std::string scratch_dir() {
  std::string dir = std::string(ZUTE_TEST_BIN_DIR) + "/scratch";
  // The result is ignored because the directory already exists on every call but the first.
  mkdir(dir.c_str(), 0700);
  return dir;
}

TempDir::TempDir() {
  std::string name = scratch_dir() + "/dir-XXXXXX";
  // mkdtemp replaces the X characters in the buffer of name itself. On failure path_ stays empty,
  // and the destructor then removes nothing.
  if (mkdtemp(name.data())) path_ = name;
  EXPECT_FALSE(path_.empty()) << "mkdtemp failed";
}

TempDir::~TempDir() {
  // The overload with an error code reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

// run has no way to feed standard input, so the text goes through a file whose name is the
// script's argument. The script prints problems and still exits with 0; another exit code, or -1
// for a signal, means that Perl itself failed, and that is added as a problem too.
std::vector<std::string> tap_problems(const std::string& tap) {
  std::string templ = scratch_dir() + "/tap-XXXXXX";
  char* path = templ.data();
  int fd = mkstemp(path);
  if (fd < 0) return {"mkstemp failed"};
  if (write(fd, tap.data(), tap.size()) != static_cast<ssize_t>(tap.size())) {
    close(fd);
    unlink(path);
    return {"write failed"};
  }
  close(fd);
  static const char* script =
      "use TAP::Parser; local $/; open my $f, '<', $ARGV[0] or die; my $t = <$f>;"
      "my $p = TAP::Parser->new({tap => $t});"
      "while (my $r = $p->next) { print 'not TAP: ', $r->as_string, \"\\n\" if $r->is_unknown }"
      "print \"$_\\n\" for $p->parse_errors;";
  RunResult r = run({"/usr/bin/perl", "-e", script, path});
  unlink(path);
  std::vector<std::string> problems = lines(r.out);
  if (r.exit_code() != 0) problems.push_back("perl failed: " + r.err);
  return problems;
}

namespace {

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Records dir/ENTRY/file for each entry that has such a readable file, for example
// hugepages-2048kB/nr_hugepages. Other entries are passed over, and a missing dir adds nothing.
void add_files_in(MachineState& state, const std::string& dir, const std::string& file) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string path = dir + "/" + e->d_name + "/" + file;
    if (access(path.c_str(), R_OK) == 0) state[path] = trim(read_file(path));
  }
  closedir(d);
}

// SysV segments by key, id and size; attach counts and times vary.
std::string sysv_segments() {
  std::istringstream in(read_file("/proc/sysvipc/shm"));
  std::string line, result;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string key, id, perms, size;
    f >> key >> id >> perms >> size;
    result += key + " " + id + " " + perms + " " + size + "\n";
  }
  return result;
}

// Mount points and what is mounted there; mount ids are left out because
// they are all the suite could legitimately not preserve.
std::string mount_table() {
  std::istringstream in(read_file("/proc/self/mountinfo"));
  std::string line, result;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, devs, root, point;
    f >> id >> parent >> devs >> root >> point;
    result += devs + " " + root + " " + point + "\n";
  }
  return result;
}

// Entries the suite's programs create in /tmp. They make them inside a
// tmpfs of their own in a private mount namespace, so on the host they
// appear only when that isolation failed. Together with the names that
// begin with the suite's prefix they are the only /tmp entries the guard
// compares: anything else there belongs to another process.
constexpr std::array<std::string_view, 5> program_tmp_names = {"d", "dummy", "proc", "proc-dummy",
                                                               "proc-host"};
constexpr std::string_view suite_prefix = "zute";

// /tmp entries that are the suite's, one per line, sorted.
std::string suite_tmp_entries() {
  std::vector<std::string> names;
  if (DIR* d = opendir("/tmp")) {
    while (dirent* e = readdir(d))
      if (is_suite_tmp_name(e->d_name)) names.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string result;
  for (const auto& n : names) result += n + "\n";
  return result;
}

// These three names stand beside file paths as keys of the state. machine_difference compares
// their texts line by line instead of quoting them whole.
const std::string sysv_key = "sysv shm segments";
const std::string mounts_key = "mount table";
const std::string tmp_key = "/tmp (the suite's entries)";

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Lines of `from` that are not in `other`.
std::vector<std::string> missing_from(const std::string& from, const std::string& other) {
  std::vector<std::string> a = split_lines(from), b = split_lines(other), result;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(result));
  return result;
}

// bigpage-sysv's segment has key 2; other keys are other processes'.
std::string whose_segment(const std::string& line) {
  std::istringstream f(line);
  long long key = -1;
  f >> key;
  return key == 2 ? "key 2: bigpage-sysv's segment, left by the suite"
                  : "not the suite's key 2: possibly another process";
}

bool is_suite_mount_point(const std::string& point) {
  if (point == "/tmp") return true;
  for (std::string_view name : program_tmp_names)
    if (point.rfind("/tmp/" + std::string(name), 0) == 0) return true;
  return false;
}

// Reads the fields in the order mount_table writes them, so the two must change together.
std::string whose_mount(const std::string& line) {
  std::istringstream f(line);
  std::string devs, root, point;
  f >> devs >> root >> point;
  return is_suite_mount_point(point) ? "a mount point the suite's programs use"
                                     : "not a mount point of the suite: possibly another process";
}

// Huge pages of the size a pool file counts, from its path; 0 if unknown.
unsigned long long pool_page_kib(const std::string& path) {
  auto at = path.find("/hugepages-");
  if (at != std::string::npos) return std::strtoull(path.c_str() + at + 11, nullptr, 10);
  if (path.rfind("/proc/sys/vm/", 0) == 0) {
    std::istringstream in(read_file("/proc/meminfo"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Hugepagesize:", 0) == 0) return std::strtoull(line.c_str() + 13, nullptr, 10);
  }
  return 0;
}

// What a change of a pool size amounts to, and whether it is what one of
// the suite's programs asks for by default (bigpage-basic and bigpage-sysv
// 256 MiB, bigpage-move 10 MiB, bigpage-flags one page).
std::string explain_pool_change(const std::string& path, const std::string& before,
                                const std::string& after) {
  char* end_before = nullptr;
  char* end_after = nullptr;
  long long b = std::strtoll(before.c_str(), &end_before, 10);
  long long a = std::strtoll(after.c_str(), &end_after, 10);
  // Only whole numbers can be compared. "(missing)" stops the parse at its first character, while
  // an empty text leaves the end pointer on its terminator and needs a test of its own.
  if (before.empty() || after.empty() || *end_before || *end_after) return "";
  long long pages = a - b;
  unsigned long long kib = pool_page_kib(path);
  std::string text = " (" + std::string(pages > 0 ? "+" : "") + std::to_string(pages) + " pages";
  // Leaving here also keeps a size of 0 out of the division in covers.
  if (kib == 0) return text + ")";
  long long mib = pages * static_cast<long long>(kib) / 1024;
  text += ", " + std::to_string(mib) + " MiB: ";
  unsigned long long magnitude = static_cast<unsigned long long>(pages < 0 ? -pages : pages);
  // Rounds the wanted size up to whole pages and ignores the direction of the change. With 2048
  // KiB pages 256 MiB is 128 pages, so going from 0 to 128 or back matches. With 1048576 KiB pages
  // 256 MiB and 10 MiB are both one page, and the first test below wins.
  auto covers = [&](unsigned long long wanted_mib) {
    unsigned long long wanted_pages = (wanted_mib * 1024 + kib - 1) / kib;
    return magnitude == wanted_pages;
  };
  if (covers(256)) return text + "what bigpage-basic and bigpage-sysv ask for, likely the suite's)";
  if (covers(10)) return text + "what bigpage-move asks for, likely the suite's)";
  if (magnitude == 1) return text + "what bigpage-flags asks for, likely the suite's)";
  return text + "not what a program of the suite asks for: possibly another process)";
}

// Both names are needed: "nr_overcommit_hugepages" does not contain "nr_hugepages".
bool is_pool_file(const std::string& name) {
  return name.find("nr_hugepages") != std::string::npos ||
         name.find("nr_overcommit_hugepages") != std::string::npos;
}

}  // namespace

// The prefix matches the start of a name, the listed names only the whole: "zute-x" and "d" are
// the suite's, "data" is not.
bool is_suite_tmp_name(std::string_view name) {
  if (name.substr(0, suite_prefix.size()) == suite_prefix) return true;
  return std::find(program_tmp_names.begin(), program_tmp_names.end(), name) !=
         program_tmp_names.end();
}

MachineState snapshot_machine() {
  MachineState state;
  // These five are recorded even when unreadable, as empty text. The files below are left out when
  // they cannot be read, so one absent from both snapshots makes no difference.
  for (const char* path :
       {"/proc/sys/vm/nr_hugepages", "/proc/sys/vm/nr_overcommit_hugepages",
        "/proc/sys/kernel/shmmax", "/proc/sys/kernel/shmall", "/proc/sys/kernel/shmmni"})
    state[path] = trim(read_file(path));
  add_files_in(state, "/sys/kernel/mm/hugepages", "nr_hugepages");
  add_files_in(state, "/sys/kernel/mm/hugepages", "nr_overcommit_hugepages");
  const std::string thp = "/sys/kernel/mm/transparent_hugepage";
  for (const char* f : {"enabled", "defrag", "use_zero_page", "shmem_enabled", "khugepaged/defrag",
                        "khugepaged/max_ptes_none", "khugepaged/max_ptes_swap",
                        "khugepaged/max_ptes_shared", "khugepaged/pages_to_scan",
                        "khugepaged/scan_sleep_millisecs", "khugepaged/alloc_sleep_millisecs"}) {
    std::string path = thp + "/" + f;
    if (access(path.c_str(), R_OK) == 0) state[path] = trim(read_file(path));
  }
  add_files_in(state, thp, "enabled");
  add_files_in(state, thp, "shmem_enabled");
  state[sysv_key] = sysv_segments();
  state[mounts_key] = mount_table();
  state[tmp_key] = suite_tmp_entries();
  return state;
}

std::string machine_difference(const MachineState& before, const MachineState& after) {
  std::string diff;
  for (const auto& [name, value] : before) {
    auto it = after.find(name);
    std::string now = it == after.end() ? "(missing)" : it->second;
    if (now == value) continue;
    if (name == sysv_key || name == mounts_key || name == tmp_key) {
      // Lines are compared without regard to order, so a table that was only reordered adds
      // nothing.
      for (const auto& line : missing_from(now, value)) {
        diff += name + ": new [" + line + "]";
        if (name == sysv_key) diff += ", " + whose_segment(line);
        if (name == mounts_key) diff += ", " + whose_mount(line);
        diff += "\n";
      }
      for (const auto& line : missing_from(value, now)) {
        diff += name + ": gone [" + line + "]";
        if (name == sysv_key) diff += ", " + whose_segment(line);
        if (name == mounts_key) diff += ", " + whose_mount(line);
        diff += "\n";
      }
      continue;
    }
    diff += name + ": before [" + value + "] after [" + now + "]";
    if (is_pool_file(name)) diff += explain_pool_change(name, value, now);
    diff += "\n";
  }
  // The loop above covers the names in before; a name found only in after is reported here.
  for (const auto& [name, value] : after)
    if (!before.count(name)) diff += name + ": new [" + value + "]\n";
  return diff;
}

MachineUnchanged::MachineUnchanged() : before_(snapshot_machine()) {}

// Takes the second snapshot at the end of the scope. Locals are destroyed in reverse order, so
// declare this object before a SysctlOverride, or the value would still be changed when the
// snapshot is taken. Comparing with "" makes a failure print the differences themselves.
MachineUnchanged::~MachineUnchanged() {
  EXPECT_EQ("", machine_difference(before_, snapshot_machine())) << "the machine was left changed";
}

}  // namespace zt
