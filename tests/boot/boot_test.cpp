// zute-run --kernel for real: Debian bookworm's 6.1 kernel booted under
// qemu with the static guest part (prepare-boot makes both), and the ways
// such a run can fail. Every test checks that no qemu or other process
// outlives the runner and that its TMPDIR stays empty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runner/runner_helpers.h"
#include "support/support.h"
#include "vm/modules.h"

namespace {

using zt::TempDir;

struct BootKit {
  std::string image, modules, guest;
};

BootKit boot_kit(const std::string& arch) {
  std::vector<std::string> lines =
      zt::lines(zt::read_file(std::string(ZUTE_BUILD_DIR) + "/boot-" + arch + ".paths"));
  if (lines.size() != 3) return {};
  return {lines[0], lines[1], lines[2]};
}

std::vector<std::string> runner_on(const BootKit& kit, std::vector<std::string> more) {
  std::vector<std::string> argv = {zrt::runner(), "--kernel", kit.image, "--guest", kit.guest};
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

// The fixture's architecture: amd64 for the tests of failures, each
// architecture in turn for the whole run.
class Boot : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    kit_ = boot_kit(arch());
    ASSERT_FALSE(kit_.image.empty()) << "prepare-boot has not run (ctest runs it first)";
    ASSERT_EQ(nullptr, getenv("TMPDIR"));
    setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path(), ec)) << "temporary files were left";
  }
  virtual std::string arch() const { return "amd64"; }
  BootKit kit_;
  TempDir tmp_;
};

class BootEach : public Boot {
 protected:
  std::string arch() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Arch, BootEach, ::testing::Values("amd64", "arm64"));

TEST_P(BootEach, RunsEveryProgramInsideDebians61Kernel) {
  const std::string machine = arch() == "amd64" ? "x86_64" : "aarch64";
  const std::string qemu = arch() == "amd64" ? "qemu-system-x86_64" : "qemu-system-aarch64";
  TempDir results;
  zt::RunResult r = zt::run(runner_on(kit_, {"--modules", kit_.modules, "--results", results.path(),
                                             "--kcidb", results.path() + "/kcidb.json"}));
  EXPECT_EQ(1, r.exit_code()) << r.err;
  EXPECT_TRUE(r.leftovers.empty());
  std::vector<std::string> out = zt::lines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out[0].starts_with("# zute-run: 7 programs from " + kit_.guest + " on kernel 6.1.0-"))
      << out[0];
  EXPECT_NE(std::string::npos, out[0].find(" (" + machine + ", /usr/bin/" + qemu + " with "))
      << out[0];

  zrt::Summary s = zrt::parse_summary(r.out);
  const std::vector<std::pair<std::string, std::string>> verdicts = {
      {"bigpage-basic", "PASS"}, {"bigpage-sysv", "PASS"}, {"bigpage-move", "PASS"},
      {"bigpage-flags", "PASS"}, {"lenprobe", "PASS"},     {"ownershift", "SKIP"},
      {"viewmount", "FAIL"}};
  for (const auto& [name, verdict] : verdicts) {
    EXPECT_EQ(verdict, s.rows[name].result) << name;
    // The streams came through whole: what the runner kept is sound TAP.
    std::string tap = zt::read_file(results.path() + "/" + name + ".tap");
    EXPECT_EQ(std::vector<std::string>{}, zt::tap_problems(tap)) << name;
    EXPECT_NE(std::string::npos, r.out.find(tap)) << name << " was not shown as it ran";
  }
  // lenprobe's vsock tests ran: the modules were loaded.
  EXPECT_EQ((std::vector<unsigned>{16, 0, 0, 0, 0, 0}), s.rows["lenprobe"].counts);
  EXPECT_EQ((std::vector<std::string>{"skipped: idmapped mounts not supported"}),
            s.notes["ownershift"]);
  EXPECT_EQ((std::vector<unsigned>{0, 6, 0, 0, 0, 0}), s.rows["viewmount"].counts);
  EXPECT_EQ("# ==== 7 programs: 5 passed, 1 failed, 1 skipped", s.last_line);

  zrt::Junit junit(results.path() + "/junit.xml");
  ASSERT_TRUE(junit.loaded());
  EXPECT_EQ("", zrt::schema_problems(results.path() + "/junit.xml"));
  EXPECT_EQ(7, junit.count("//testsuite"));
  EXPECT_EQ(7, junit.count("//property[@name='kernel.release' and starts-with(@value, '6.1.0-')]"));
  EXPECT_EQ(6, junit.count("//testsuite[@name='viewmount']/testcase/failure"));
  EXPECT_NE(std::string::npos,
            zt::read_file(results.path() + "/console.log").find("Linux version 6.1.0-"));
  // The same run for KCIDB: the boot, each program and each result.
  zrt::KcidbCheck c = zrt::check_kcidb(results.path() + "/kcidb.json");
  EXPECT_EQ("", c.problems);
  ASSERT_FALSE(c.tests.empty());
  EXPECT_EQ("boot PASS", c.tests[0]);
  for (const auto& [name, verdict] : verdicts) {
    const char* status = verdict == "PASS" ? " PASS" : verdict == "SKIP" ? " SKIP" : " FAIL";
    EXPECT_NE(c.tests.end(), std::find(c.tests.begin(), c.tests.end(), "zute." + name + status))
        << name;
  }
  // The boot, a test per program and one per result the summary counted.
  size_t tests = 1 + s.rows.size();
  for (const auto& [name, row] : s.rows)
    for (unsigned n : row.counts) tests += n;
  EXPECT_EQ(tests, c.tests.size());
}

TEST_F(Boot, PicksModuleDependenciesFromTheirModinfo) {
  // Debian's package has no modules.dep (depmod makes it on installation).
  zrun::ModulePick pick = zrun::pick_modules(kit_.modules, {"vmw_vsock_virtio_transport"});
  std::vector<std::string> names;
  for (const zrun::KernelModule& m : pick.modules) names.push_back(m.name);
  EXPECT_EQ(
      (std::vector<std::string>{"virtio_ring", "virtio", "vsock",
                                "vmw_vsock_virtio_transport_common", "vmw_vsock_virtio_transport"}),
      names);
  EXPECT_TRUE(pick.problems.empty());
}

TEST_F(Boot, FailuresAreClearBoundedAndLeaveNothingBehind) {
  TempDir dir;
  std::ofstream(dir.path() + "/text") << "not a kernel\n";
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::string error;  // a line of the runner's standard error starts with this
  };
  const std::string image = kit_.image;
  // The runner's own build: a static zute-init beside programs that are not.
  const std::string bin = std::filesystem::path(zt::program("zute-run")).parent_path();
  const std::vector<Case> cases = {
      {"not a kernel", runner_on({dir.path() + "/text", "", kit_.guest}, {"lenprobe"}),
       "zute-run: " + dir.path() + "/text: not a kernel image"},
      {"no image", runner_on({dir.path() + "/none", "", kit_.guest}, {"lenprobe"}),
       "zute-run: " + dir.path() + "/none: No such file or directory"},
      {"no qemu",
       [&] {
         std::vector<std::string> argv = runner_on(kit_, {"lenprobe"});
         argv.insert(argv.begin(), {"/usr/bin/env", "-i", "PATH=" + dir.path()});
         return argv;
       }(),
       "zute-run: qemu-system-x86_64 is not on PATH: install the Debian package qemu-system-x86"},
      {"no guest part for the architecture", runner_on(kit_, {"--arch", "arm64", "lenprobe"}),
       "zute-run: no guest part for arm64: " + kit_.guest + "/zute-init is built for x86_64"},
      {"shared programs", runner_on({image, "", bin}, {"lenprobe"}),
       "zute-run: " + bin +
           "/lenprobe is not statically linked (the guest part needs static "
           "programs for x86_64: build them with -DZUTE_GUEST=ON)"},
      {"too little memory", runner_on(kit_, {"--memory", "16", "lenprobe"}),
       "zute-run: the machine went down before the kernel reached the suite"},
      {"boot time limit", runner_on(kit_, {"--boot-timeout", "1", "lenprobe"}),
       "zute-run: the kernel did not reach the suite within 1 s (--boot-timeout)"},
      {"qemu refuses", runner_on(kit_, {"--qemu", "-no-such-option", "lenprobe"}),
       "zute-run: /usr/bin/qemu-system-x86_64 ended with status 1: "},
  };
  for (const Case& c : cases) {
    zt::RunResult r = zt::run(c.argv, {.timeout_s = 120});
    EXPECT_EQ(2, r.exit_code()) << c.what << "\n" << r.err;
    bool found = false;
    for (const std::string& line : zt::lines(r.err)) found = found || line.starts_with(c.error);
    EXPECT_TRUE(found) << c.what << ": no line starting with\n" << c.error << "\nin\n" << r.err;
    EXPECT_EQ("", r.out) << c.what;
    EXPECT_TRUE(r.leftovers.empty()) << c.what;
  }
}

// SIGINT while a program runs inside: qemu is ended, the run is reported as
// stopped, and nothing is left.
TEST_F(Boot, StopRequestEndsTheMachine) {
  TempDir results;
  int out[2];
  ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  std::vector<std::string> args =
      runner_on(kit_, {"--results", results.path(), "bigpage-flags", "lenprobe", "viewmount"});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  bool sent = false;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    // The first program has begun inside the guest.
    if (!sent && text.find("# ---- bigpage-flags:") != std::string::npos) {
      kill(pid, SIGINT);
      sent = true;
    }
  }
  close(out[0]);
  int status;
  waitpid(pid, &status, 0);
  zt::RunResult none = zt::run({"/bin/true"});  // reaps and counts what the runner left
  prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  ASSERT_TRUE(sent) << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << text;
  EXPECT_TRUE(none.leftovers.empty());
  zrt::Summary s = zrt::parse_summary(text);
  EXPECT_EQ("FAIL", s.rows["bigpage-flags"].result);
  EXPECT_EQ((std::vector<std::string>{"not run: zute-run received SIGINT"}), s.notes["viewmount"]);
  EXPECT_EQ(3, zrt::Junit(results.path() + "/junit.xml").count("//testsuite"));
}

// Two kernels side by side: amd64 with its modules, arm64 without them, so
// that lenprobe's vsock tests skip there (no vsock module is loaded): a
// real difference for the matrix to mark.
std::vector<std::string> two_kernels(const BootKit& amd, const BootKit& arm,
                                     std::vector<std::string> more) {
  std::vector<std::string> argv = {zrt::runner(), "--kernel", amd.image,  "--modules", amd.modules,
                                   "--guest",     amd.guest,  "--kernel", arm.image,   "--guest",
                                   arm.guest,     "--jobs",   "2"};
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

std::string release_of(const std::string& image) {
  return image.substr(image.rfind("/vmlinuz-") + 9);
}

TEST_F(Boot, TwoKernelsSideBySide) {
  BootKit arm = boot_kit("arm64");
  ASSERT_FALSE(arm.image.empty());
  TempDir results;
  const std::string kcidb = results.path() + "/kcidb.json";
  zt::RunResult r =
      zt::run(two_kernels(kit_, arm, {"--results", results.path(), "--kcidb", kcidb}));
  EXPECT_EQ(1, r.exit_code()) << r.err;  // viewmount fails on both
  EXPECT_TRUE(r.leftovers.empty());
  const std::string amd_release = release_of(kit_.image), arm_release = release_of(arm.image);
  const std::vector<std::string> dirs = {results.path() + "/1-vmlinuz-" + amd_release,
                                         results.path() + "/2-vmlinuz-" + arm_release};
  std::vector<std::string> out = zt::lines(r.out);
  ASSERT_GE(out.size(), 3u);
  EXPECT_TRUE(out[0].starts_with("# zute-run: 7 programs on 2 kernels, 2 at a time, started "))
      << out[0];
  EXPECT_EQ("#   [1] " + kit_.image + ", modules " + kit_.modules + ", results in " + dirs[0],
            out[1]);
  EXPECT_EQ("#   [2] " + arm.image + ", results in " + dirs[1], out[2]);
  // A line per program per kernel as its verdict came; the TAP streams
  // went to the results files only.
  const std::vector<std::string> programs = zrt::program_names(kit_.guest);
  for (const char* label : {"1", "2"})
    for (const std::string& p : programs)
      EXPECT_NE(std::string::npos, r.out.find("\n# [" + std::string(label) + "] " + p + ": "))
          << label << " " << p;
  EXPECT_EQ(std::string::npos, r.out.find("\nok 1 ")) << r.out;
  for (const char* label : {"[1] zute-run: booting ", "[2] zute-run: booting "})
    EXPECT_NE(std::string::npos, r.err.find(label)) << r.err;

  // The matrix, from the line that starts it.
  size_t at = r.out.find("# ==== matrix:");
  ASSERT_NE(std::string::npos, at) << r.out;
  EXPECT_EQ(
      "# ==== matrix: 7 programs on 2 kernels (* where they differ)\n"
      "#   [1] " +
          kit_.image + ": kernel " + amd_release +
          " (x86_64)\n"
          "#   [2] " +
          arm.image + ": kernel " + arm_release +
          " (aarch64)\n"
          "#   program        [1]         [2]\n"
          "#   bigpage-basic  PASS 2/2    PASS 2/2\n"
          "#   bigpage-sysv   PASS 1/1    PASS 1/1\n"
          "#   bigpage-move   PASS 1/1    PASS 1/1\n"
          "#   bigpage-flags  PASS 1/1    PASS 1/1\n"
          "# * lenprobe       PASS 16/16  PASS 7/16\n"
          "#   ownershift     SKIP 0/2    SKIP 0/2\n"
          "#   viewmount      FAIL 0/6    FAIL 0/6\n"
          "# tests that differ:\n"
          "#   lenprobe vsock.buffer_size_exact: [1] pass, [2] skip\n"
          "#   lenprobe vsock.buffer_size_oversize_clamped: [1] pass, [2] skip\n"
          "#   lenprobe vsock.buffer_size_undersize: [1] pass, [2] skip\n"
          "#   lenprobe vsock.bad_level: [1] pass, [2] skip\n"
          "#   lenprobe vsock.bad_optname: [1] pass, [2] skip\n"
          "#   lenprobe vsock.connect_timeout_new_exact: [1] pass, [2] skip\n"
          "#   lenprobe vsock.connect_timeout_new_oversize_clamped: [1] pass, [2] skip\n"
          "#   lenprobe vsock.connect_timeout_new_undersize: [1] pass, [2] skip\n"
          "#   lenprobe vsock.connect_timeout_old_exact: [1] pass, [2] skip\n"
          "# ==== exit status 1, the highest of [1] 1, [2] 1\n",
      r.out.substr(at));

  // Each kernel's subdirectory holds what a single run writes.
  const std::vector<std::string> releases = {amd_release, arm_release};
  for (size_t k = 0; k < 2; k++) {
    for (const std::string& p : programs) {
      EXPECT_TRUE(std::filesystem::exists(dirs[k] + "/" + p + ".log")) << dirs[k] << " " << p;
      std::string tap = zt::read_file(dirs[k] + "/" + p + ".tap");
      EXPECT_EQ(std::vector<std::string>{}, zt::tap_problems(tap)) << dirs[k] << " " << p;
    }
    EXPECT_EQ("", zrt::schema_problems(dirs[k] + "/junit.xml"));
    zrt::Junit junit(dirs[k] + "/junit.xml");
    EXPECT_EQ(7,
              junit.count("//property[@name='kernel.release' and @value='" + releases[k] + "']"));
    EXPECT_NE(std::string::npos,
              zt::read_file(dirs[k] + "/console.log").find("Linux version " + releases[k]));
  }
  EXPECT_TRUE(std::filesystem::exists(results.path() + "/junit.xml") == false);

  zrt::KcidbCheck c = zrt::check_kcidb(kcidb);
  EXPECT_EQ("", c.problems);
  EXPECT_EQ(2, std::count(c.tests.begin(), c.tests.end(), "boot PASS"));
  EXPECT_EQ(2, std::count(c.tests.begin(), c.tests.end(), "zute.viewmount FAIL"));
  EXPECT_EQ(1, std::count(c.tests.begin(), c.tests.end(), "zute.lenprobe.vsock.bad_level PASS"));
  EXPECT_EQ(1, std::count(c.tests.begin(), c.tests.end(), "zute.lenprobe.vsock.bad_level SKIP"));
  std::string text = zt::read_file(kcidb);
  EXPECT_NE(std::string::npos,
            text.find("\"architecture\": \"x86_64\", \"comment\": \"kernel " + amd_release));
  EXPECT_NE(std::string::npos,
            text.find("\"architecture\": \"arm64\", \"comment\": \"kernel " + arm_release));
}

// SIGINT while both kernels run: both machines are ended, each column says
// it was stopped, the KCIDB file is whole, and nothing is left.
TEST_F(Boot, StopRequestEndsEveryKernel) {
  BootKit arm = boot_kit("arm64");
  ASSERT_FALSE(arm.image.empty());
  TempDir results;
  const std::string kcidb = results.path() + "/kcidb.json";
  int out[2];
  ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  std::vector<std::string> args = two_kernels(
      kit_, arm, {"--results", results.path(), "--kcidb", kcidb, "bigpage-flags", "viewmount"});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  bool sent = false;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    // One kernel has reached the suite.
    if (!sent && text.find("] kernel 6.1.0-") != std::string::npos) {
      kill(pid, SIGINT);
      sent = true;
    }
  }
  close(out[0]);
  int status;
  waitpid(pid, &status, 0);
  zt::RunResult none = zt::run({"/bin/true"});  // reaps and counts what the runner left
  prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  ASSERT_TRUE(sent) << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << text;
  EXPECT_TRUE(none.leftovers.empty());
  EXPECT_NE(std::string::npos, text.find("# ==== exit status 1, the highest of [1] 1, [2] 1\n"))
      << text;
  zrt::KcidbCheck c = zrt::check_kcidb(kcidb);
  EXPECT_EQ("", c.problems);
  EXPECT_NE(c.tests.end(), std::find(c.tests.begin(), c.tests.end(), "zute.viewmount MISS"));
}

}  // namespace
