// bigpage-basic and bigpage-sysv: real runs on this kernel, passing, their
// skip and failure paths through the shim, bad command lines, and signals
// in the middle of a run. Every run is guarded:
// the machine must be exactly as before afterwards.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "capture_lines.h"
#include "support/streams.h"
#include "support/support.h"

namespace {

using bigpage_test::info_lines;

constexpr const char* HUGEPAGES = "/sys/kernel/mm/hugepages";
constexpr key_t SYSV_KEY = 2;

std::string totals(unsigned pass, unsigned fail, unsigned skip) {
  return zt::totals_line({.pass = pass, .fail = fail, .skip = skip});
}

std::string skip_notice() { return zt::skipped_note(1); }

unsigned long read_number(const std::string& path) {
  return strtoul(zt::read_file(path).c_str(), nullptr, 10);
}

unsigned long free_2m_pages() {
  return read_number(std::string(HUGEPAGES) + "/hugepages-2048kB/free_hugepages");
}

bool default_size_is_2m() {
  return zt::read_file("/proc/meminfo").find("Hugepagesize:       2048 kB\n") != std::string::npos;
}

// Addresses vary from run to run.
std::string mask_addresses(const std::string& text) {
  return std::regex_replace(text, std::regex("0x[0-9a-f]+"), "ADDR");
}

zt::RunResult run_program(const std::string& name, const std::vector<std::string>& args,
                          const std::string& shim = "") {
  std::vector<std::string> argv = {zt::program(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  zt::RunOptions options;
  options.shim = shim;
  options.timeout_s = 240;
  return zt::run(argv, options);
}

// A run that ends early (a bail-out, or a skip before the plan is met)
// leaves the plan unmet, which TAP::Parser counts as a parse error; nothing
// else may be wrong with the stream.
void expect_tap(const std::string& out, bool complete = true) {
  for (const auto& problem : zt::tap_problems(out)) {
    bool plan_problem =
        problem.rfind("Bad plan.", 0) == 0 || problem == "No plan found in TAP output";
    if (complete || !plan_problem) ADD_FAILURE() << problem << "\n" << out;
  }
}

// The lines of one passing or failing mapping test of bigpage-basic.
std::string mapping_test(unsigned number, const char* name, bool pass = true,
                         const char* mismatch = nullptr) {
  std::string text = "# Returned address is ADDR\n# First hex is 0\n";
  text += "# First hex is 3020100\n";
  if (mismatch) text += "# Error: Mismatch at " + std::string(mismatch) + "(ADDR)\n";
  text += std::string(pass ? "ok " : "not ok ") + std::to_string(number) + " " + name + "\n";
  return text;
}

// The kernel may be unable to supply the pages (memory too fragmented):
// then the program rightly skips, and so does the test.
#define SKIP_IF_NO_PAGES(r)                                                             \
  do {                                                                                  \
    if ((r).exit_code() == 4 && (r).out.find("# SKIP Not enough") != std::string::npos) \
      GTEST_SKIP() << "the huge page pool could not grow";                              \
  } while (0)

#define REQUIRE_2M_DEFAULT()                                                              \
  do {                                                                                    \
    if (!default_size_is_2m()) GTEST_SKIP() << "the default huge page size is not 2 MiB"; \
  } while (0)

// ---- bigpage-basic ----

struct BasicRun {
  std::vector<std::string> args;
  const char* size_line;  // the page-size diagnostic
  unsigned mapped_mib;
};

TEST(BigpageBasic, PassesAndPutsThePoolBack) {
  REQUIRE_2M_DEFAULT();
  const BasicRun runs[] = {
      {{}, "# Default size hugepages (2048 kB)\n", 256},
      {{"1"}, "# Default size hugepages (2048 kB)\n", 2},
      {{"3", "21"}, "# 2048 kB hugepages\n", 4},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(testing::PrintToString(run.args));
    zt::MachineUnchanged guard;
    zt::RunResult r = run_program("bigpage-basic", run.args);
    SKIP_IF_NO_PAGES(r);
    EXPECT_EQ("TAP version 13\n" + info_lines() + run.size_line + "1..2\n# Mapping " +
                  std::to_string(run.mapped_mib) + " Mbytes\n" +
                  mapping_test(1, "hugetlb anonymous mmap") + mapping_test(2, "hugetlb file mmap") +
                  totals(2, 0, 0),
              mask_addresses(r.out));
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ("", r.err);
    expect_tap(r.out);
  }
}

TEST(BigpageBasic, ZeroLengthBailsOutAtMmap) {
  REQUIRE_2M_DEFAULT();
  zt::MachineUnchanged guard;
  zt::RunResult r = run_program("bigpage-basic", {"0"});
  EXPECT_EQ("TAP version 13\n" + info_lines() +
                "# Default size hugepages (2048 kB)\n1..2\n# Mapping 0 Mbytes\n"
                "Bail out! mmap: Invalid argument (22)\n# Planned tests != run tests (2 != 0)\n" +
                totals(0, 0, 0),
            r.out);
  EXPECT_EQ(1, r.exit_code());
  expect_tap(r.out, false);
}

TEST(BigpageBasic, UnrepresentableArgumentsBailOutBeforeAnyChange) {
  REQUIRE_2M_DEFAULT();
  struct Case {
    std::vector<std::string> args;
    bool after_capture;  // the value is known bad only once the page size is
    const char* size_line;
    const char* message;
  };
  const Case cases[] = {
      {{"-1"}, false, "", "Length of -1 MiB is out of range"},
      {{"99999999999999999999"}, false, "", "Length of 99999999999999999999 MiB is out of range"},
      {{"17592186044416"}, false, "", "Length of 17592186044416 MiB is out of range"},
      {{"1", "64"}, false, "", "Page shift 64 is out of range"},
      {{"1", "-1"}, false, "", "Page shift -1 is out of range"},
      {{"17592186044415"},
       true,
       "# Default size hugepages (2048 kB)\n",
       "Length of 17592186044415 MiB is out of range"},
      {{"4294967296"},
       true,
       "# Default size hugepages (2048 kB)\n",
       "Length of 4294967296 MiB is out of range"},
      {{"1", "22"},
       true,
       "# 4096 kB hugepages\n",
       "/sys/kernel/mm/hugepages/hugepages-4096kB/nr_hugepages open failed: No such file or "
       "directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    zt::MachineUnchanged guard;
    zt::RunResult r = run_program("bigpage-basic", c.args);
    EXPECT_EQ("TAP version 13\n" + (c.after_capture ? info_lines() : "") + c.size_line +
                  "Bail out! " + c.message + "\n" + totals(0, 0, 0),
              r.out);
    EXPECT_EQ(1, r.exit_code());
    expect_tap(r.out, false);
  }
}

TEST(BigpageBasic, SkipsAndFailuresThroughTheShim) {
  REQUIRE_2M_DEFAULT();
  if (free_2m_pages() >= 2)
    GTEST_SKIP() << "2 MiB pages are already free: the pool would not need to grow";
  const std::string head =
      "TAP version 13\n" + info_lines() + "# Default size hugepages (2048 kB)\n";
  const std::string planned = head + "1..2\n# Mapping 2 Mbytes\n";
  struct Case {
    const char* shim;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"meminfo_no_hugepagesize",
       "TAP version 13\n1..0 # SKIP Could not detect default hugetlb page size.\n", 4},
      {"pool_frozen",
       head + "# Huge page shortage: not enough free memory: the 2048 kB pool grew to 0 of the 1 "
              "pages asked for\n1..0 # SKIP Not enough 2048 Kb pages\n",
       4},
      {"memfd_create_fails",
       planned + mapping_test(1, "hugetlb anonymous mmap") +
           "Bail out! memfd_create: Function not implemented (38)\n"
           "# Planned tests != run tests (2 != 1)\n" +
           totals(1, 0, 0),
       1},
      {"pattern_flip=0",
       planned + mapping_test(1, "hugetlb anonymous mmap", false, "0") +
           mapping_test(2, "hugetlb file mmap") + totals(1, 1, 0),
       1},
      {"pattern_flip=1048576",
       planned + mapping_test(1, "hugetlb anonymous mmap", false, "1048576") +
           mapping_test(2, "hugetlb file mmap") + totals(1, 1, 0),
       1},
      {"pattern_flip=2097151",
       planned + mapping_test(1, "hugetlb anonymous mmap", false, "2097151") +
           mapping_test(2, "hugetlb file mmap") + totals(1, 1, 0),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shim);
    zt::MachineUnchanged guard;
    zt::RunResult r = run_program("bigpage-basic", {"1"}, c.shim);
    EXPECT_EQ(c.out, mask_addresses(r.out));
    EXPECT_EQ(c.status, r.exit_code());
    expect_tap(r.out, c.status != 1 || c.out.find("Bail out!") == std::string::npos);
  }
}

// Runs bigpage-basic with the shim holding it right after its first huge
// page mapping, sends the signals in order, and returns how it ended and
// what it printed. With hup_ignored the program starts with SIGHUP ignored,
// as under nohup.
zt::RunResult signal_mid_run(std::vector<int> signals, bool hup_ignored = false) {
  zt::RunResult r;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return r;
  }
  std::string preload = "LD_PRELOAD=" + zt::shim_library();
  std::vector<std::string> env_text = {preload, "ZUTE_SHIM=pause_after_huge_mmap",
                                       "ASAN_OPTIONS=verify_asan_link_order=0",
                                       "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string path = zt::program("bigpage-basic");
  char* argv[] = {path.data(), nullptr};
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    // As from a terminal's foreground: a test runner in the background may
    // have left SIGINT and SIGQUIT ignored, which the program would keep.
    for (int sig : {SIGINT, SIGQUIT, SIGHUP}) signal(sig, SIG_DFL);
    if (hup_ignored) signal(SIGHUP, SIG_IGN);
    execve(argv[0], argv, env.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  // Wait (at most 120 s) for the shim's mark on standard error.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::string err_text;
  while (err_text.find("shim: paused\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p = {err[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t got = read(err[0], buf, sizeof buf);
    if (got <= 0) break;
    err_text.append(buf, static_cast<size_t>(got));
  }
  EXPECT_NE(std::string::npos, err_text.find("shim: paused\n")) << "never reached the mapping";
  if (err_text.find("shim: paused\n") == std::string::npos) signals = {SIGKILL};
  for (int sig : signals) kill(pid, sig);
  // The program ends promptly after the signal; bound the wait all the same.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p = {pidfd, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) {
      ADD_FAILURE() << "did not end after the signal";
      kill(pid, SIGKILL);
    }
    close(pidfd);
  }
  waitpid(pid, &r.status, 0);
  char buf[4096];
  for (ssize_t got; (got = read(out[0], buf, sizeof buf)) > 0;)
    r.out.append(buf, static_cast<size_t>(got));
  close(out[0]);
  close(err[0]);
  return r;
}

TEST(BigpageBasic, HandledSignalMidRunEndsWithStatus1AndPoolsRestored) {
  REQUIRE_2M_DEFAULT();
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    zt::MachineUnchanged guard;
    zt::RunResult r = signal_mid_run({sig});
    EXPECT_TRUE(r.exited()) << "ended by signal " << r.signal();
    EXPECT_EQ(1, r.exit_code());
    // Stopped inside the first test: nothing reported after the plan but
    // the bail-out line naming the signal.
    EXPECT_EQ("TAP version 13\n" + info_lines() +
                  "# Default size hugepages (2048 kB)\n1..2\n# Mapping 256 Mbytes\n" +
                  "Bail out! Stopped by SIG" + sigabbrev_np(sig) + "\n",
              r.out);
  }
}

// Under nohup SIGHUP is ignored from the start, and stays so: the program
// goes on through it, and the next stop signal stops it.
TEST(BigpageBasic, SighupIgnoredAtStartStaysIgnored) {
  REQUIRE_2M_DEFAULT();
  zt::MachineUnchanged guard;
  zt::RunResult r = signal_mid_run({SIGHUP, SIGTERM}, true);
  EXPECT_EQ(1, r.exit_code());
  EXPECT_EQ("TAP version 13\n" + info_lines() +
                "# Default size hugepages (2048 kB)\n1..2\n# Mapping 256 Mbytes\n"
                "Bail out! Stopped by SIGTERM\n",
            r.out);
}

// ---- bigpage-sysv ----

const std::string SYSV_PASS_TAIL =
    "# shmid: ADDR\n# shmaddr: ADDR\n# Starting the writes:\n# Starting the Check...# Done.\n"
    "ok 1 hugepage using SysV shmget/shmat\n";

// Removes a segment when it goes, whatever the test did.
struct RemoveSegmentAtEnd {
  int id;
  ~RemoveSegmentAtEnd() {
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  }
};

TEST(BigpageSysv, PassesAndPutsEverythingBack) {
  REQUIRE_2M_DEFAULT();
  zt::MachineUnchanged guard;
  zt::RunResult r = run_program("bigpage-sysv", {});
  SKIP_IF_NO_PAGES(r);
  EXPECT_EQ("TAP version 13\n1..1\n" + info_lines() + SYSV_PASS_TAIL + totals(1, 0, 0),
            mask_addresses(r.out));
  EXPECT_EQ(0, r.exit_code());
  expect_tap(r.out);
}

TEST(BigpageSysv, LoweredLimitsAreRaisedForTheRunAndPutBack) {
  REQUIRE_2M_DEFAULT();
  zt::MachineUnchanged guard;
  zt::SysctlOverride shmmax("/proc/sys/kernel/shmmax", "1048576\n");
  zt::SysctlOverride shmall("/proc/sys/kernel/shmall", "256\n");
  zt::RunResult r = run_program("bigpage-sysv", {});
  SKIP_IF_NO_PAGES(r);
  EXPECT_EQ("TAP version 13\n1..1\n" + info_lines() + SYSV_PASS_TAIL + totals(1, 0, 0),
            mask_addresses(r.out));
  EXPECT_EQ(0, r.exit_code());
  EXPECT_EQ("1048576\n", zt::read_file("/proc/sys/kernel/shmmax"));
  EXPECT_EQ("256\n", zt::read_file("/proc/sys/kernel/shmall"));
  // Also after a failure past the raise.
  r = run_program("bigpage-sysv", {}, "pattern_flip=5");
  EXPECT_EQ(1, r.exit_code());
  EXPECT_EQ("1048576\n", zt::read_file("/proc/sys/kernel/shmmax"));
  EXPECT_EQ("256\n", zt::read_file("/proc/sys/kernel/shmall"));
}

// Another user's segments, under the key the program once used and under
// any other, are nothing to it: it makes a private segment of its own, and
// passes on huge pages (the pool's counts prove it) without touching
// theirs.
TEST(BigpageSysv, AnotherUsersSegmentsAreLeftAlone) {
  REQUIRE_2M_DEFAULT();
  zt::MachineUnchanged guard;
  RemoveSegmentAtEnd small{shmget(SYSV_KEY, 4096, IPC_CREAT | IPC_EXCL | 0666)};
  RemoveSegmentAtEnd large{shmget(SYSV_KEY + 1, 256 << 20, IPC_CREAT | IPC_EXCL | 0666)};
  if (small.id < 0 || large.id < 0) GTEST_SKIP() << "segments with keys 2 and 3 exist";
  for (int id : {small.id, large.id}) {
    shmid_ds ds;
    ASSERT_EQ(0, shmctl(id, IPC_STAT, &ds));
    ds.shm_perm.uid = 65534;
    ASSERT_EQ(0, shmctl(id, IPC_SET, &ds)) << strerror(errno);
  }
  auto* mark = static_cast<char*>(shmat(large.id, nullptr, 0));
  ASSERT_NE(reinterpret_cast<char*>(-1), mark);
  strcpy(mark, "nobody's");
  zt::RunResult r = run_program("bigpage-sysv", {});
  SKIP_IF_NO_PAGES(r);
  EXPECT_EQ("TAP version 13\n1..1\n" + info_lines() + SYSV_PASS_TAIL + totals(1, 0, 0),
            mask_addresses(r.out));
  EXPECT_EQ(0, r.exit_code());
  EXPECT_STREQ("nobody's", mark);
  EXPECT_EQ(0, mark[9]);
  shmdt(mark);
  shmid_ds ds;
  EXPECT_EQ(0, shmctl(small.id, IPC_STAT, &ds)) << "the small segment was removed";
  EXPECT_EQ(0, shmctl(large.id, IPC_STAT, &ds)) << "the large segment was removed";
}

TEST(BigpageSysv, SkipsAndFailuresThroughTheShim) {
  REQUIRE_2M_DEFAULT();
  if (free_2m_pages() >= 128)
    GTEST_SKIP() << "128 free 2 MiB pages: the pool would not need to grow";
  const std::string head = "TAP version 13\n1..1\n";
  const std::string attached = head + info_lines() + "# shmid: ADDR\n";
  const std::string mismatch_tail = "# Planned tests != run tests (1 != 0)\n" + totals(0, 0, 0);
  struct Case {
    const char* shim;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"meminfo_no_hugepagesize",
       head + "ok 1 # SKIP Unable to determine huge page size\n" + skip_notice() + totals(0, 0, 1),
       4},
      {"pool_frozen",
       head + info_lines() +
           "# Huge page shortage: not enough free memory: the 2048 kB pool grew to 0 of the 128 "
           "pages asked for\nok 1 # SKIP Not enough free huge pages\n" +
           skip_notice() + totals(0, 0, 1),
       4},
      {"shmat_fails",
       attached + "# Shared memory attach failure: Cannot allocate memory (12)\n" + mismatch_tail,
       1},
      {"shmdt_fails",
       attached +
           "# shmaddr: ADDR\n# Starting the writes:\n# Starting the Check...# Done.\n"
           "# Detach failure: Invalid argument (22)\n" +
           mismatch_tail,
       1},
      {"pattern_flip=0",
       attached +
           "# shmaddr: ADDR\n# Starting the writes:\n# Starting the Check...\nBail out! Data "
           "mismatch at index 0\n" +
           mismatch_tail,
       1},
      {"pattern_flip=268435455",
       attached +
           "# shmaddr: ADDR\n# Starting the writes:\n# Starting the Check...\nBail out! Data "
           "mismatch at index 268435455\n" +
           mismatch_tail,
       1},
      // SIGINT the moment the write of a line returns: the bail-out starts a
      // line of its own after a line left open, and no empty line after a
      // closed one.
      {"sigint_after_write=# Starting the Check...",
       attached +
           "# shmaddr: ADDR\n# Starting the writes:\n# Starting the Check...\nBail out! Stopped "
           "by SIGINT\n",
       1},
      {"sigint_after_write=# Starting the writes:",
       attached + "# shmaddr: ADDR\n# Starting the writes:\nBail out! Stopped by SIGINT\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shim);
    zt::MachineUnchanged guard;
    zt::RunResult r = run_program("bigpage-sysv", {}, c.shim);
    EXPECT_EQ(c.out, mask_addresses(r.out));
    EXPECT_EQ(c.status, r.exit_code());
    // Only a skip ends this program with its plan met.
    expect_tap(r.out, c.status == 4);
  }
}

}  // namespace
