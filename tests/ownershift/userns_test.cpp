// The user-namespace utilities of ownershift, on this kernel: id maps
// written into real namespaces, children reaped, namespaces entered,
// capabilities dropped, mount ids read; and their failure paths, through
// the fault shim where the kernel cannot be made to fail on demand.
#include "userns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/streams.h"
#include "support/support.h"
#include "uapi/uapi.h"

namespace {

// The child sends its report in one write after fn returns, so this bounds how long fn may run
// before in_child kills the child.
constexpr int CHILD_TIME_LIMIT_MS = 30000;

struct Captured {
  std::string out;
  std::string err;
};

// Rewinds first because descriptors made by dup share one file offset, so after a capture it
// stands at the end of the text. A read error ends the loop just as end of file does, and what was
// read so far is returned.
std::string read_all(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Runs fn with standard output and standard error sent into memory files,
// and returns what it wrote to each.
Captured capture_output(const std::function<void()>& fn) {
  // Text still buffered from before the call must go to the real streams now, or it would land in
  // the memory files and be taken for fn's output.
  fflush(nullptr);
  int saved_out = dup(1), saved_err = dup(2);
  int out = memfd_create("zute-out", MFD_CLOEXEC), err = memfd_create("zute-err", MFD_CLOEXEC);
  dup2(out, 1);
  dup2(err, 2);
  fn();
  // The second flush has to come before descriptors 1 and 2 are restored. Standard output may hold
  // fn's text in its buffer, which would otherwise go to the real output and be missing from the
  // capture.
  fflush(nullptr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  Captured c{read_all(out), read_all(err)};
  close(out);
  close(err);
  return c;
}

// Runs fn in a forked child and returns the report it made. The child is
// bounded in time; whatever it starts dies with it (see test_holder).
std::string in_child(const std::function<std::string()>& fn) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC)) return "pipe failed";
  // The child inherits a copy of any unflushed text, and a capture_output inside fn flushes all
  // streams, so without this the same text could be printed twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    std::string report = fn();
    ssize_t ignored = write(pipefd[1], report.data(), report.size());
    (void)ignored;
    // Leaves without running exit handlers or returning into the test framework, whose state the
    // child holds only as a copy.
    _exit(0);
  }
  // The parent must drop its own write end, or the read below would never see end of file once the
  // child is gone.
  close(pipefd[1]);
  if (pid < 0) {
    close(pipefd[0]);
    return "fork failed";
  }
  std::string report;
  pollfd pfd{pipefd[0], POLLIN, 0};
  for (;;) {
    int ready = poll(&pfd, 1, CHILD_TIME_LIMIT_MS);
    // A signal restarts the wait with the full time limit, not with what was left of it.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // The loop ends here but the child is still reaped below. Because it died of a signal, a
      // report after a timeout ends in both markers: "[child timed out][child ended abnormally]".
      kill(pid, SIGKILL);
      report += "[child timed out]";
      break;
    }
    char buf[4096];
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    // When the child closes its end, poll reports the hangup as ready and read returns 0, which is
    // the normal way out of this loop.
    if (n <= 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  int status;
  waitpid(pid, &status, 0);
  // The marker goes into the report itself, so a crash in fn fails the caller's comparison of the
  // text without a separate status to check.
  if (!WIFEXITED(status) || WEXITSTATUS(status)) report += "[child ended abnormally]";
  return report;
}

// Holds a new user namespace for a test, like namespace_holder, but dies
// with the process that created it, so that nothing outlives a failed test.
int test_holder(void*) {
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  for (;;) pause();
}

// Owns one test_holder process in a user namespace whose id maps are still unwritten. Construction
// can fail, leaving pid() at -1, so tests check for a positive pid before using it. Copying is
// forbidden because two owners would kill and reap the same pid.
class Holder {
 public:
  Holder() {
    constexpr size_t stack_size = 1u << 20;
    auto stack = std::make_unique<char[]>(stack_size);
    // The stack grows downwards, so clone gets its upper end. Without CLONE_VM the child has its
    // own copy of memory, so the buffer may be freed when the constructor returns. SIGCHLD as the
    // exit signal lets an ordinary wait reap the child.
    pid_ = clone(test_holder, stack.get() + stack_size, CLONE_NEWUSER | SIGCHLD, nullptr);
  }
  ~Holder() {
    // The check on pid_ matters: after a failed clone it is -1, and kill(-1, SIGKILL) would signal
    // every process the test is permitted to signal. The kill must come before the reap, since the
    // holder only pauses and would not end by itself.
    if (pid_ > 0 && kill(pid_, SIGKILL) == 0) reap_child(pid_);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// An id map as procfs shows it, with each line's columns one space apart.
std::string map_of(const std::string& file) {
  // The kernel pads the columns to a fixed width, so "         0       1000          1" becomes "0
  // 1000 1". A map not yet written reads as empty and gives an empty string.
  std::istringstream in(zt::read_file(file));
  std::string result;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string a, b, c;
    fields >> a >> b >> c;
    result += a + " " + b + " " + c + "\n";
  }
  return result;
}

std::string proc_file(pid_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Makes messages comparable between runs: "/proc/4321/uid_map" becomes "/proc/PID/uid_map". The
// pattern needs the slash after the digits, so "/proc/self/" stays as it is.
std::string mask_pids(const std::string& text) {
  static const std::regex pid(R"(/proc/[0-9]+/)");
  return std::regex_replace(text, pid, "/proc/PID/");
}

// n entries of 15-character lines ("10000 20000 10\n", ...) of one kind,
// none overlapping; 273 of them make exactly 4095 characters.
std::vector<IdMapping> many(IdKind kind, uint32_t n) {
  std::vector<IdMapping> list;
  // The step equals the count, so neighbouring ranges touch but do not overlap. The line length
  // stays at 15 as long as both ids keep five digits: for n = 273 the last entry is "12720 22720
  // 10".
  for (uint32_t k = 0; k < n; k++)
    list.push_back(
        {.kind = kind, .inside_id = 10000 + 10 * k, .outside_id = 20000 + 10 * k, .count = 10});
  return list;
}

// Exactly 4096 characters of one kind: 272 lines of 15 and one of 16, so
// the last line fits but its terminating zero does not.
std::vector<IdMapping> one_too_many(IdKind kind) {
  // The sum is 272 * 15 = 4080, plus 16 for "900000 900000 1\n", which makes 4096. The id 900000
  // lies far above the other ranges, so length is the only thing wrong with the list.
  std::vector<IdMapping> list = many(kind, 272);
  list.push_back({.kind = kind, .inside_id = 900000, .outside_id = 900000, .count = 1});
  return list;
}

std::vector<IdMapping> joined(std::vector<IdMapping> a, const std::vector<IdMapping>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Reads errno, so the system call has to be made in the argument itself, with nothing in between
// that could change errno.
std::string errno_text(int ret) { return ret == 0 ? "ok" : strerror(errno); }

TEST(ReapChild, ReportsHowTheChildEnded) {
  zt::MachineUnchanged unchanged;
  struct Case {
    const char* name;
    void (*child)();
    int expected;
  };
  // The lambdas capture nothing, so they convert to plain function pointers and the table can be
  // constexpr. The three rows show that an exit status comes back as it is, 0 included, while
  // death by a signal gives -1.
  constexpr std::array<Case, 3> cases{{
      {.name = "exit 3", .child = [] { _exit(3); }, .expected = 3},
      {.name = "exit 0", .child = [] { _exit(0); }, .expected = 0},
      {.name = "SIGKILL",
       .child =
           [] {
             // This does not return. The _exit after it would turn a signal that failed to kill
             // into status 0, which the expected -1 would catch.
             raise(SIGKILL);
             _exit(0);
           },
       .expected = -1},
  }};
  for (const Case& c : cases) {
    fflush(nullptr);
    pid_t pid = fork();
    // Every child function ends the process, so only the parent goes on to the assertions below.
    if (pid == 0) c.child();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(c.expected, reap_child(pid)) << c.name;
  }
  // A process is not its own child, so there is nothing to wait for and the failure must show as
  // -1 rather than as an exit status.
  EXPECT_EQ(-1, reap_child(getpid())) << "not a child";
}

TEST(ApplyIdMappings, WritesEachKindsMapAsRoot) {
  zt::MachineUnchanged unchanged;
  using K = IdKind;
  struct Case {
    const char* name;
    std::vector<IdMapping> list;
    int result;
    std::string uid_map, gid_map, err;
  };
  const std::string overflow_uid = "Argument list too long - Too many uid mappings defined\n";
  const std::string overflow_gid = "Argument list too long - Too many gid mappings defined\n";
  // The rows fix three rules: list order is kept within a kind, whichever way the kinds are mixed;
  // a kind without entries leaves its map unwritten; and a failure does not undo what came before.
  // In the gid overflow row the uid map "0 1000 1" is in place although the result is -E2BIG. In
  // the last row both lines start at inside id 0, which the kernel rejects as a whole, so the map
  // stays empty.
  const std::vector<Case> cases{
      {.name = "empty list", .list = {}, .result = 0, .uid_map = "", .gid_map = "", .err = ""},
      {.name = "uid only",
       .list = {{.kind = K::uid, .inside_id = 0, .outside_id = 1000, .count = 1}},
       .result = 0,
       .uid_map = "0 1000 1\n",
       .gid_map = "",
       .err = ""},
      {.name = "gid only, in list order",
       .list = {{.kind = K::gid, .inside_id = 0, .outside_id = 2000, .count = 10},
                {.kind = K::gid, .inside_id = 100, .outside_id = 3000, .count = 5}},
       .result = 0,
       .uid_map = "",
       .gid_map = "0 2000 10\n100 3000 5\n",
       .err = ""},
      {.name = "kinds interleaved",
       .list = {{.kind = K::gid, .inside_id = 0, .outside_id = 2000, .count = 1},
                {.kind = K::uid, .inside_id = 0, .outside_id = 1000, .count = 1},
                {.kind = K::uid, .inside_id = 1, .outside_id = 5000, .count = 1}},
       .result = 0,
       .uid_map = "0 1000 1\n1 5000 1\n",
       .gid_map = "0 2000 1\n",
       .err = ""},
      {.name = "4096 characters of uid lines",
       .list = one_too_many(K::uid),
       .result = -E2BIG,
       .uid_map = "",
       .gid_map = "",
       .err = overflow_uid},
      {.name = "gid lines overflow after a good uid map",
       .list = joined({{.kind = K::uid, .inside_id = 0, .outside_id = 1000, .count = 1}},
                      one_too_many(K::gid)),
       .result = -E2BIG,
       .uid_map = "0 1000 1\n",
       .gid_map = "",
       .err = overflow_gid},
      {.name = "kernel refuses overlapping lines",
       .list = {{.kind = K::uid, .inside_id = 0, .outside_id = 1000, .count = 1},
                {.kind = K::uid, .inside_id = 0, .outside_id = 2000, .count = 1}},
       .result = -EINVAL,
       .uid_map = "",
       .gid_map = "",
       .err = "Invalid argument - Failed to write uid mapping to \"/proc/PID/uid_map\"\n"
              "Invalid argument - Failed to write mapping: 0 1000 1\n0 2000 1\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh namespace for each row, because the kernel accepts only one successful write to a
    // namespace's uid_map or gid_map.
    Holder holder;
    ASSERT_GT(holder.pid(), 0);
    int result = 0;
    // capture_output hands back only the text, so the return value leaves the lambda through a
    // reference.
    Captured out = capture_output([&] { result = apply_id_mappings(c.list, holder.pid()); });
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.err, mask_pids(out.err));
    EXPECT_EQ("", out.out);
    EXPECT_EQ(c.uid_map, map_of(proc_file(holder.pid(), "uid_map")));
    EXPECT_EQ(c.gid_map, map_of(proc_file(holder.pid(), "gid_map")));
    // A writer with effective uid 0 never touches setgroups.
    EXPECT_EQ("allow", trimmed(zt::read_file(proc_file(holder.pid(), "setgroups"))));
  }

  // The longest map text that fits: 4095 characters, all written.
  Holder holder;
  ASSERT_GT(holder.pid(), 0);
  EXPECT_EQ(0, apply_id_mappings(many(IdKind::uid, 273), holder.pid()));
  std::string map = map_of(proc_file(holder.pid(), "uid_map"));
  // Counting the lines and finding the first and last entries shows that the text was not cut: the
  // entry for k = 272 is 10000 + 2720 = 12720 inside and 22720 outside.
  EXPECT_EQ(273, std::count(map.begin(), map.end(), '\n'));
  EXPECT_EQ(0u, map.find("10000 20000 10\n"));
  EXPECT_NE(std::string::npos, map.find("12720 22720 10\n"));
}

// An unprivileged writer (uid 1000 inside a user namespace) must deny
// setgroups before it may write a gid map, and only then.
TEST(ApplyIdMappings, DeniesSetgroupsBeforeTheGidMapForAnUnprivilegedWriter) {
  zt::MachineUnchanged unchanged;
  // Entering a user namespace and giving up root cannot be undone by the process, so all of it
  // happens in a forked child. The fork also makes the child single-threaded, which setns requires
  // for a user namespace.
  std::string report = in_child([] {
    std::ostringstream r;
    // Ids 0 to 65535 map to themselves, so 1000 is a valid id in there for the switch that
    // follows, and the uid_map reads "0 0 65536".
    int ns = open_userns_with_mapping(0, 0, 65536);
    r << "userns: " << (ns >= 0) << "\n";
    if (ns < 0 || setns(ns, CLONE_NEWUSER)) return r.str() + "setns failed\n";
    close(ns);
    // Mapped by a root writer: setgroups left allowed.
    r << "setgroups: " << trimmed(zt::read_file("/proc/self/setgroups")) << "\n";
    r << "uid_map: " << map_of("/proc/self/uid_map");
    r << "assume_ids(1000, 1000): " << assume_ids(1000, 1000) << "\n";
    r << "euid: " << geteuid() << "\n";
    const std::array<IdMapping, 2> both{{
        {.kind = IdKind::uid, .inside_id = 0, .outside_id = 1000, .count = 1},
        {.kind = IdKind::gid, .inside_id = 0, .outside_id = 1000, .count = 1},
    }};
    // The first pass writes both maps, the second only the uid entry. With no gid map to write,
    // setgroups must still read "allow" and gid_map must be empty. The "|" marks where the map
    // text ends, as that text has a newline of its own.
    for (size_t n : {2u, 1u}) {
      Holder holder;
      int ret = apply_id_mappings(IdMappingList(both).first(n), holder.pid());
      r << n << " entries: " << ret << " setgroups "
        << trimmed(zt::read_file(proc_file(holder.pid(), "setgroups"))) << " gid_map "
        << map_of(proc_file(holder.pid(), "gid_map")) << "|\n";
    }
    // Starts as true so that the 0 in the report can only come from assume_ids. The ids dropped
    // above cannot be taken back, and the message names setgroups as the step refused.
    bool ok = true;
    Captured c = capture_output([&] { ok = assume_ids(0, 0); });
    r << "assume_ids(0, 0): " << ok << " " << c.err;
    return r.str();
  });
  EXPECT_EQ(
      "userns: 1\n"
      "setgroups: allow\n"
      "uid_map: 0 0 65536\n"
      "assume_ids(1000, 1000): 1\n"
      "euid: 1000\n"
      "2 entries: 0 setgroups deny gid_map 0 1000 1\n|\n"
      "1 entries: 0 setgroups allow gid_map |\n"
      "assume_ids(0, 0): 0 Operation not permitted - failure: setgroups\n",
      report);
}

TEST(UnshareAsRoot, BecomesRootOfANewUserNamespace) {
  zt::MachineUnchanged unchanged;
  struct Case {
    const char* name;
    int (*op)();
    const char* expected;
  };
  // The outside ids 1000 and 2000 in the expected maps are the ones the child assumes before the
  // call, seen as 0:0 afterwards. The two rows differ only in the mount namespace and the
  // propagation of its mounts.
  constexpr std::array<Case, 2> cases{{
      {.name = "unshare_as_root",
       .op = unshare_as_root,
       .expected = "0 ids 0:0 uid_map 0 1000 1\n gid_map 0 2000 1\n setgroups deny"
                   " mount namespace kept propagating mounts kept"},
      {.name = "unshare_as_root_with_private_mounts",
       .op = unshare_as_root_with_private_mounts,
       .expected = "0 ids 0:0 uid_map 0 1000 1\n gid_map 0 2000 1\n setgroups deny"
                   " mount namespace new propagating mounts none"},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string report = in_child([&c] {
      // A mount namespace of this child's own whose mounts all propagate, so
      // that making them private shows.
      if (unshare(CLONE_NEWNS) || mount("none", "/", nullptr, MS_REC | MS_SHARED, nullptr))
        return std::string("no shared mount namespace");
      // Real ids 1000:2000, and no privilege.
      if (!assume_ids(1000, 2000)) return std::string("assume_ids failed");
      // A mount takes part in propagation if mountinfo tags it "shared:" or "master:". Both must
      // be counted: a mount namespace made along with a user namespace turns shared mounts into
      // slaves, which carry "master:" and still receive mounts from outside.
      auto propagating_mounts = [] {
        std::vector<std::string> info = zt::lines(zt::read_file("/proc/self/mountinfo"));
        return std::count_if(info.begin(), info.end(), [](const std::string& l) {
          return l.find(" shared:") != l.npos || l.find(" master:") != l.npos;
        });
      };
      // readlink does not terminate its result, so the zeroed buffers and the size less one keep
      // strcmp within bounds. The link text holds the namespace's number, so equal texts mean the
      // same namespace.
      char before[64] = {}, after[64] = {};
      ssize_t ignored = readlink("/proc/self/ns/mnt", before, sizeof before - 1);
      long propagating_before = propagating_mounts();
      int ret = c.op();
      ignored = readlink("/proc/self/ns/mnt", after, sizeof after - 1);
      (void)ignored;
      // Zero is tested first in the report below, then equality with the earlier count. Any other
      // number shows as "changed", which neither row expects.
      long propagating_after = propagating_mounts();
      std::ostringstream r;
      r << ret << " ids " << getuid() << ":" << getgid() << " uid_map "
        << map_of("/proc/self/uid_map") << " gid_map " << map_of("/proc/self/gid_map")
        << " setgroups " << trimmed(zt::read_file("/proc/self/setgroups")) << " mount namespace "
        << (strcmp(before, after) ? "new" : "kept") << " propagating mounts "
        << (propagating_after == 0                    ? "none"
            : propagating_after == propagating_before ? "kept"
                                                      : "changed");
      return r.str();
    });
    EXPECT_EQ(c.expected, report);
  }
}

TEST(DropEffectiveCaps, TheCapabilityIsGoneAfterwards) {
  zt::MachineUnchanged unchanged;
  struct Case {
    const char* name;
    bool (*drop)();
    const char* expected;
  };
  // CAP_SETUID is capability 7, so dropping it alone removes bit 1 << 7, hexadecimal 80. CAP_CHOWN
  // remains in that row, which is why fchown still works there and fails in the other.
  constexpr std::array<Case, 2> cases{{
      {.name = "all",
       .drop = drop_effective_caps,
       .expected = "changed 1 removed all setresuid Operation not permitted"
                   " fchown Operation not permitted"},
      {.name = "CAP_SETUID",
       .drop = [] { return drop_effective_cap(CAP_SETUID); },
       .expected = "changed 1 removed 80 setresuid Operation not permitted fchown ok"},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string report = in_child([&c] {
      // Reads the effective set as the kernel reports it, independently of the code under test.
      // The value is hexadecimal after a tab, which stoull skips. If the line were not found, all
      // bits set would be returned.
      auto cap_eff = [] {
        for (const std::string& line : zt::lines(zt::read_file("/proc/self/status")))
          if (!line.compare(0, 7, "CapEff:")) return std::stoull(line.substr(7), nullptr, 16);
        return ~0ull;
      };
      unsigned long long before = cap_eff();
      bool changed = c.drop();
      // Keeps the bits that were set before and are clear now: 1ff before and 17f after give 80.
      // The initialisers run from left to right, so after is ready when removed is computed.
      unsigned long long after = cap_eff(), removed = before & ~after;
      int memfd = memfd_create("zute-caps", MFD_CLOEXEC);
      std::ostringstream r;
      r << "changed " << changed << " removed ";
      // The starting set depends on the kernel and on how the tests are run, so a complete drop is
      // reported as a word instead of a number.
      if (removed == before)
        r << "all";
      else
        r << std::hex << removed << std::dec;
      // Both need a capability: CAP_SETUID, and CAP_CHOWN to give away.
      r << " setresuid " << errno_text(setresuid(1, 1, 1));
      r << " fchown " << errno_text(fchown(memfd, 1, 1));
      return r.str();
    });
    EXPECT_EQ(c.expected, report);
  }
}

TEST(WriteTextFile, WritesWithoutCreatingOrTruncating) {
  zt::MachineUnchanged unchanged;
  int memfd = memfd_create("zute-text", MFD_CLOEXEC);
  ASSERT_GE(memfd, 0);
  ASSERT_EQ(3, write(memfd, "xyz", 3));
  // Opening this path opens the memory file anew with its offset at 0, so the utility's write
  // starts at the first byte although the descriptor here stands after "xyz".
  const std::string memfd_path = "/proc/self/fd/" + std::to_string(memfd);
  struct Case {
    std::string path;
    const char* text;
    int result;
    std::string out;
  };
  // The rows fail at different steps: the missing directory stops the open, while /dev/full opens
  // normally and refuses the write. Both messages are expected on standard output as "# " lines,
  // with standard error empty.
  const std::array<Case, 3> cases{{
      {.path = memfd_path, .text = "ab", .result = 0, .out = ""},
      {.path = "/nonexistent-zute/file",
       .text = "ab",
       .result = -1,
       .out = "# opening /nonexistent-zute/file for write: No such file or directory\n"},
      {.path = "/dev/full",
       .text = "ab",
       .result = -1,
       .out = "# writing to /dev/full: No space left on device\n"},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int result = 0;
    Captured out = capture_output([&] { result = write_text_file(c.path.c_str(), c.text); });
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.out, out.out);
    EXPECT_EQ("", out.err);
  }
  // "ab" over "xyz" leaves the final "z". Truncation on opening would have left just "ab".
  EXPECT_EQ("abz", read_all(memfd)) << "written in place, not truncated";
  EXPECT_NE(0, access("/nonexistent-zute", F_OK)) << "nothing created";
  close(memfd);
}

TEST(ReadUniqueMountId, GivesTheNeverReusedId) {
  zt::MachineUnchanged unchanged;
  uint64_t root = 0, proc = 0, proc_fd = 0;
  // /proc/self/fd is a directory inside the mount at /proc, so those two ids must agree, while "/"
  // is another mount. Nonzero is checked for proc first, since two failed reads would also agree
  // at 0.
  Captured out = capture_output([&] {
    root = read_unique_mount_id("/");
    proc = read_unique_mount_id("/proc");
    proc_fd = read_unique_mount_id("/proc/self/fd");
  });
  EXPECT_EQ("", out.out);
  EXPECT_NE(0u, proc);
  EXPECT_EQ(proc, proc_fd) << "same mount, same id";
  EXPECT_NE(root, proc);
  struct statx sx {};
  // Asks the kernel for the ordinary mount id, which may be given to another mount after an
  // unmount. Getting the same number from the utility would mean that it had read the wrong kind.
  ASSERT_EQ(0, statx(AT_FDCWD, "/proc", 0, STATX_MNT_ID, &sx));
  EXPECT_NE(sx.stx_mnt_id, proc) << "the reusable mount id instead of the unique one";

  // Starts at 1 so that the 0 expected below has to come from the call.
  uint64_t missing = 1;
  out = capture_output([&] { missing = read_unique_mount_id("/nonexistent-zute"); });
  EXPECT_EQ(0u, missing);
  EXPECT_EQ("# retrieving unique mount ID for /nonexistent-zute: No such file or directory\n",
            out.out);
}

// Failure paths the kernel does not produce on demand, through the shim.
TEST(UsernsUtilities, ReportFaultsTheKernelCannotBeMadeToCause) {
  zt::MachineUnchanged unchanged;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* shim;
    int exit_code;
    std::string out;
  };
  // Rows with an empty shim run a utility without a fault, so a difference in the neighbouring row
  // comes from the shim. Most faults come back as a result, and the probe exits 0. The refused
  // unshare instead ends the process with status 1 after "Bail out!", so the probe's result line
  // is missing there. The results -28 and -13 are -ENOSPC and -EACCES.
  const std::array<Case, 10> cases{{
      {.name = "unique id reported",
       .args = {"read_unique_mount_id", "/proc"},
       .shim = "",
       .exit_code = 0,
       .out = "1..0\n# read_unique_mount_id: nonzero\n"},
      {.name = "unique id missing",
       .args = {"read_unique_mount_id", "/proc"},
       .shim = "statx_no_unique_mnt_id",
       .exit_code = 0,
       .out = "1..0\n# no unique mount ID available for /proc\n# read_unique_mount_id: 0\n"},
      {.name = "full write",
       .args = {"write_text_file", "/dev/null", "deny"},
       .shim = "",
       .exit_code = 0,
       .out = "1..0\n# write_text_file: 0\n"},
      {.name = "short write",
       .args = {"write_text_file", "/dev/null", "deny"},
       .shim = "write_short=/dev/null",
       .exit_code = 0,
       .out = "1..0\n# short write to /dev/null\n# write_text_file: -1\n"},
      {.name = "private mounts",
       .args = {"unshare_as_root_with_private_mounts"},
       .shim = "",
       .exit_code = 0,
       .out = "1..0\n# unshare_as_root_with_private_mounts: 0\n"},
      {.name = "mount tree not made private",
       .args = {"unshare_as_root_with_private_mounts"},
       .shim = "mount_fails",
       .exit_code = 0,
       .out = "1..0\n# making mount tree private: Operation not permitted\n"
              "# unshare_as_root_with_private_mounts: -1\n"},
      {.name = "unshare refused",
       .args = {"unshare_as_root_with_private_mounts"},
       .shim = "unshare_fails",
       .exit_code = 1,
       .out = "1..0\n"
              "Bail out! unsharing mountns and userns: Operation not permitted\n" +
              zt::totals_line({})},
      {.name = "namespace opened",
       .args = {"open_userns_with_mapping"},
       .shim = "",
       .exit_code = 0,
       .out = "1..0\n# open_userns_with_mapping: descriptor\n"},
      // The negated errno, never a pid or descriptor to act on.
      {.name = "user namespace clone refused",
       .args = {"open_userns_with_mapping"},
       .shim = "userns_clone_refused",
       .exit_code = 0,
       .out = "1..0\n# open_userns_with_mapping: -28\n"},
      {.name = "namespace file refused",
       .args = {"open_userns_with_mapping"},
       .shim = "userns_file_refused",
       .exit_code = 0,
       .out = "1..0\n# open_userns_with_mapping: -13\n"},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The faults are set up for a separate probe process, so they cannot disturb this test
    // program's own system calls.
    std::vector<std::string> argv{zt::test_program("userns_probe")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    zt::RunOptions options;
    options.shim = c.shim;
    options.timeout_s = 60;
    zt::RunResult r = zt::run(argv, options);
    EXPECT_EQ(c.exit_code, r.exit_code());
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ("", r.err);
    // Holds for the failing rows too: whatever a utility prints on its way out, even a bail-out,
    // must still be a well-formed TAP stream.
    EXPECT_EQ(std::vector<std::string>{}, zt::tap_problems(r.out));
  }
}

}  // namespace
