// zute-run --kernel for real: Debian bookworm's 6.1 kernel booted under
// qemu with the static guest part (prepare-boot makes both), and the ways
// such a run can fail. Every test checks that no qemu or other process
// outlives the runner and that its TMPDIR stays empty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "runner/runner_helpers.h"
#include "support/streams.h"
#include "support/support.h"
#include "vm/arch.h"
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

// The runner on the kit's kernel under TCG: a nested KVM may be there and
// not work, which the runner finds out only after a while (the whole run
// of every program takes the automatic choice).
std::vector<std::string> runner_on(const BootKit& kit, std::vector<std::string> more) {
  std::vector<std::string> argv = {zrt::runner(), "--kernel", kit.image, "--guest",
                                   kit.guest,     "--accel",  "tcg"};
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

// The fixture's architecture: amd64 for the tests of failures, each
// architecture in turn for the whole run.
class Boot : public ::testing::Test {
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

// A kernel of each architecture, and 32-bit programs through a 64-bit
// kernel's compat layer: the kit prepare-boot made (boot-KIT.paths), what
// uname says in the guest, the qemu that runs it, and the programs'
// architecture when they are not the kernel's own. Where the guest has no
// huge pages the huge-page programs skip, and each skip says why:
// Debian's armmp kernel has none (32-bit arm has them only with LPAE), and
// qemu's emulated s390x CPU lacks what s390's need. riscv64 has no
// bookworm kernel: its kernel is trixie's 6.12, where tmpfs takes id-mapped
// mounts (since 6.3), so ownershift runs and passes there.
struct EachKit {
  const char* kit;
  const char* machine;
  const char* qemu;
  const char* guest_arch;             // nullptr: the kernel's own
  const char* no_huge_pages_because;  // nullptr: it has them
  const char* release = "6.1.0-";     // how the kernel's release starts
  bool idmapped_tmpfs = false;        // ownershift runs rather than skips
};
constexpr EachKit EACH_KIT[] = {
    {"amd64", "x86_64", "qemu-system-x86_64", nullptr, nullptr},
    {"arm64", "aarch64", "qemu-system-aarch64", nullptr, nullptr},
    {"i386", "i686", "qemu-system-i386", nullptr, nullptr},
    {"armhf", "armv7l", "qemu-system-arm", nullptr,
     "CONFIG_HUGETLBFS is off in this kernel's configuration"},
    {"ppc64el", "ppc64le", "qemu-system-ppc64", nullptr, nullptr},
    {"s390x", "s390x", "qemu-system-s390x", nullptr,
     "qemu's emulated s390x CPU has no EDAT-1, which the kernel's huge pages need; under KVM "
     "they run"},
    {"riscv64", "riscv64", "qemu-system-riscv64", nullptr, nullptr, "6.12.", true},
    {"amd64-i386", "x86_64", "qemu-system-x86_64", "i386", nullptr},
    {"arm64-armhf", "aarch64", "qemu-system-aarch64", "armhf", nullptr},
};

class BootEach : public Boot, public ::testing::WithParamInterface<EachKit> {
 protected:
  std::string arch() const override { return GetParam().kit; }
};

INSTANTIATE_TEST_SUITE_P(Arch, BootEach, ::testing::ValuesIn(EACH_KIT),
                         [](const ::testing::TestParamInfo<EachKit>& kit) {
                           std::string name = kit.param.kit;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// What the suite's programs give on Debian's 6.1 kernel; a program that is
// not here (a new one) is only checked to have run and written sound TAP.
const std::map<std::string, std::string> VERDICTS_ON_61 = {
    {"bigpage-basic", "PASS"}, {"bigpage-sysv", "PASS"}, {"bigpage-move", "PASS"},
    {"bigpage-flags", "PASS"}, {"lenprobe", "PASS"},     {"ownershift", "SKIP"},
    {"viewmount", "FAIL"}};

TEST_P(BootEach, RunsEveryProgramInsideDebians61Kernel) {
  const std::string machine = GetParam().machine, qemu = GetParam().qemu;
  const std::string release = GetParam().release;
  // What each known program gives on this kit's kernel and guest.
  std::map<std::string, std::string> verdicts = VERDICTS_ON_61;
  if (GetParam().idmapped_tmpfs) verdicts["ownershift"] = "PASS";
  if (GetParam().no_huge_pages_because)
    for (auto& [name, verdict] : verdicts)
      if (name.starts_with("bigpage-")) verdict = "SKIP";
  const std::vector<std::string> programs = zrt::program_names(kit_.guest);
  ASSERT_FALSE(programs.empty());
  TempDir results;
  std::vector<std::string> argv =
      runner_on(kit_, {"--accel", "auto", "--modules", kit_.modules, "--results", results.path(),
                       "--kcidb", results.path() + "/kcidb.json"});
  if (GetParam().guest_arch) argv.insert(argv.end(), {"--guest-arch", GetParam().guest_arch});
  zt::RunResult r = zt::run(argv);
  EXPECT_EQ(1, r.exit_code()) << r.err;
  EXPECT_TRUE(r.leftovers.empty());
  // Every module was loaded: the guest noted none it could not load.
  EXPECT_EQ(std::string::npos, r.err.find("zute-run: guest: module ")) << r.err;
  std::vector<std::string> out = zt::lines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out[0].starts_with("# zute-run: " + std::to_string(programs.size()) +
                                 " programs from " + kit_.guest + " on kernel " + release))
      << out[0];
  EXPECT_NE(std::string::npos, out[0].find(" (" + machine + ", /usr/bin/" + qemu + " with "))
      << out[0];

  zrt::Summary s = zrt::parse_summary(r.out);
  EXPECT_EQ(programs, s.order);
  unsigned passed = 0, failed = 0, skipped = 0;
  for (const std::string& name : programs) {
    const std::string& verdict = s.rows[name].result;
    if (auto known = verdicts.find(name); known != verdicts.end()) {
      EXPECT_EQ(known->second, verdict) << name;
    }
    passed += verdict == "PASS";
    failed += verdict == "FAIL";
    skipped += verdict == "SKIP";
    // The streams came through whole: what the runner kept is sound TAP.
    std::string tap = zt::read_file(results.path() + "/" + name + ".tap");
    EXPECT_EQ(std::vector<std::string>{}, zt::tap_problems(tap)) << name;
    EXPECT_NE(std::string::npos, r.out.find(tap)) << name << " was not shown as it ran";
  }
  // lenprobe's vsock tests ran: the modules were loaded.
  EXPECT_EQ((std::vector<unsigned>{16, 0, 0, 0, 0, 0}), s.rows["lenprobe"].counts);
  // ownershift runs its four tests where tmpfs takes id-mapped mounts.
  if (GetParam().idmapped_tmpfs) {
    EXPECT_EQ((std::vector<unsigned>{4, 0, 0, 0, 0, 0}), s.rows["ownershift"].counts);
  } else {
    EXPECT_EQ((std::vector<std::string>{"skipped: idmapped mounts not supported"}),
              s.notes["ownershift"]);
  }
  EXPECT_EQ((std::vector<unsigned>{0, 6, 0, 0, 0, 0}), s.rows["viewmount"].counts);
  if (const char* because = GetParam().no_huge_pages_because) {
    // Each program's own skip text, with the cause the runner adds.
    for (const auto& [program, reason] : zt::NO_HUGE_PAGE_SKIPS) {
      EXPECT_EQ(
          (std::vector<std::string>{"skipped: " + std::string(reason) + " (" + because + ")"}),
          s.notes[program]);
      std::string tap = zt::read_file(results.path() + "/" + program + ".tap");
      EXPECT_NE(std::string::npos,
                tap.find("# This kernel has no huge pages: /sys/kernel/mm/hugepages does not exist "
                         "(CONFIG_HUGETLBFS is off, or the processor has none)\n"))
          << tap;
    }
  }
  EXPECT_EQ("# ==== " + std::to_string(programs.size()) + " programs: " + std::to_string(passed) +
                " passed, " + std::to_string(failed) + " failed, " + std::to_string(skipped) +
                " skipped",
            s.last_line);

  zrt::Junit junit(results.path() + "/junit.xml");
  ASSERT_TRUE(junit.loaded());
  EXPECT_EQ("", zrt::schema_problems(results.path() + "/junit.xml"));
  EXPECT_EQ(static_cast<int>(programs.size()), junit.count("//testsuite"));
  EXPECT_EQ(
      static_cast<int>(programs.size()),
      junit.count("//property[@name='kernel.release' and starts-with(@value, '" + release + "')]"));
  EXPECT_EQ(6, junit.count("//testsuite[@name='viewmount']/testcase/failure"));
  EXPECT_NE(std::string::npos,
            zt::read_file(results.path() + "/console.log").find("Linux version " + release));
  // The same run for KCIDB: the boot, each program and each result.
  zrt::KcidbCheck c = zrt::check_kcidb(results.path() + "/kcidb.json");
  EXPECT_EQ("", c.problems);
  ASSERT_FALSE(c.tests.empty());
  EXPECT_EQ("boot PASS", c.tests[0]);
  // The build is the kernel's; the programs' own architecture is named.
  const std::string kcidb = zt::read_file(results.path() + "/kcidb.json");
  EXPECT_NE(std::string::npos, kcidb.find(std::string("\"architecture\": \"") +
                                          (*zrun::parse_arch(machine))->kcidb + "\""));
  if (GetParam().guest_arch) {
    EXPECT_NE(std::string::npos, kcidb.find(std::string("\"programs_architecture\": \"") +
                                            GetParam().guest_arch + "\""));
  }
  for (const auto& [name, verdict] : verdicts) {
    if (std::find(programs.begin(), programs.end(), name) == programs.end()) continue;
    EXPECT_NE(c.tests.end(),
              std::find(c.tests.begin(), c.tests.end(), "zute." + name + " " + verdict))
        << name;
  }
  // The boot, a test per program and one per result the summary counted.
  size_t tests = 1 + s.rows.size();
  for (const auto& [name, row] : s.rows)
    for (unsigned n : row.counts) tests += n;
  EXPECT_EQ(tests, c.tests.size());
}

// A kernel developer's known results on 6.1: viewmount's six failures and
// ownershift's skip are expected, so the booted run passes, as a run here
// with the same file would.
TEST_F(Boot, ExpectationsJudgeABootedRunAsTheyJudgeALocalOne) {
  TempDir dir;
  std::ofstream(dir.path() + "/known-6.1")
      << "viewmount ns.pidns_*  fail  kernel < 6.18  # no procfs pidns option before 6.18\n"
         "ownershift            skip  kernel < 6.3   # no id-mapped tmpfs before 6.3\n";
  zt::RunResult r =
      zt::run(runner_on(kit_, {"--modules", kit_.modules, "--expect", dir.path() + "/known-6.1",
                               "--results", dir.path() + "/results"}));
  EXPECT_EQ(0, r.exit_code()) << r.out << r.err;
  std::vector<std::string> lines = zt::lines(r.out);
  auto closing = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("# ==== expectations from ");
  });
  ASSERT_NE(lines.end(), closing) << r.out;
  EXPECT_NE(std::string::npos, closing->find(" as expected, 0 regressions, 0 fixed, 0 new skips"))
      << *closing;
  for (auto line = closing + 1; line != lines.end(); ++line)
    ADD_FAILURE() << "a regression, fix, new skip or unused line was named: " << *line;
  zrt::Junit junit(dir.path() + "/results/junit.xml");
  EXPECT_EQ(6, junit.count("//testsuite[@name='viewmount']/testcase/skipped[starts-with(@message, "
                           "'known failure (')]"));
  EXPECT_EQ(0, junit.count("//failure"));
}

// Debian's packages have no modules.dep (depmod makes it on installation),
// so each module's own depends= says what it needs: read from 64-bit and
// 32-bit modules, little- and big-endian (s390x), as the kernel built them.
class BootModules : public Boot, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string arch() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Arch, BootModules, ::testing::Values("amd64", "i386", "armhf", "s390x"),
                         [](const ::testing::TestParamInfo<const char*>& kit) {
                           return std::string(kit.param);
                         });

TEST_P(BootModules, PicksModuleDependenciesFromTheirModinfo) {
  const std::string release = kit_.modules.substr(kit_.modules.rfind('/') + 1);
  for (const char* name : {"vsock_loopback", "vmw_vsock_virtio_transport"}) {
    zrun::ModulePick pick = zrun::pick_modules(kit_.modules, {name});
    std::vector<std::string> names;
    for (const zrun::KernelModule& m : pick.modules) names.push_back(m.name);
    ASSERT_FALSE(names.empty()) << name;
    EXPECT_EQ(name, names.back());
    // What it needs is picked before it.
    for (const char* need : {"vsock", "vmw_vsock_virtio_transport_common"}) {
      EXPECT_NE(names.end(), std::find(names.begin(), names.end() - 1, need)) << name;
      const std::vector<std::string>& needs = pick.modules.back().needs;
      EXPECT_NE(needs.end(), std::find(needs.begin(), needs.end(), need)) << name;
    }
    EXPECT_EQ(std::vector<std::string>{}, pick.problems) << name;
    // The release, from the module's vermagic, is the directory's.
    EXPECT_EQ(release, pick.release) << name;
  }
}

// A module whose dependency is not there (a modules directory without
// vmw_vsock_virtio_transport_common): the kernel refuses it for unknown
// symbols, and the note names them and the module that has them.
TEST_F(Boot, AModuleWithoutItsDependencyNamesWhatIsMissing) {
  TempDir dir;
  const std::string release = kit_.modules.substr(kit_.modules.rfind('/') + 1);
  const std::string from = kit_.modules + "/kernel/net/vmw_vsock/";
  const std::string to = dir.path() + "/" + release + "/kernel/net/vmw_vsock/";
  std::filesystem::create_directories(to);
  for (const char* file : {"vsock.ko", "vsock_loopback.ko"})
    std::filesystem::copy_file(from + file, to + file);
  zt::RunResult r = zt::run(runner_on(kit_, {"--modules", dir.path() + "/" + release, "lenprobe"}));
  EXPECT_EQ(0, r.exit_code()) << r.err;
  std::vector<std::string> guest_notes;
  for (const std::string& line : zt::lines(r.err))
    if (line.starts_with("zute-run: guest: ")) guest_notes.push_back(line);
  ASSERT_EQ(1u, guest_notes.size()) << r.err;
  // The first three symbols as the kernel logged them (on 6.1.0-58-amd64
  // virtio_transport_purge_skbs, virtio_transport_notify_recv_init and
  // virtio_transport_release, and 30 more): all the common transport's.
  EXPECT_TRUE(std::regex_match(
      guest_notes[0],
      std::regex("zute-run: guest: module vsock_loopback\\.ko: unknown symbols "
                 "(virtio_transport_[a-z_]+, ){2}virtio_transport_[a-z_]+ and [1-9][0-9]* more "
                 "\\(needs vmw_vsock_virtio_transport_common, not loaded\\)")))
      << guest_notes[0];
  // vsock itself, which needs nothing missing, was loaded.
  EXPECT_EQ(std::string::npos, r.err.find("guest: module vsock.ko")) << r.err;
}

TEST_F(Boot, FailuresAreClearBoundedAndLeaveNothingBehind) {
  TempDir dir;
  std::ofstream(dir.path() + "/text") << "not a kernel\n";
  // The first half of the image: its boot header says more.
  std::string image_bytes = zt::read_file(kit_.image);
  std::ofstream(dir.path() + "/half", std::ios::binary)
      << image_bytes.substr(0, image_bytes.size() / 2);
  // The modules directory of another release (an empty one: its name says
  // which).
  std::filesystem::create_directories(dir.path() + "/6.12.0-99-amd64");
  std::filesystem::create_directories(dir.path() + "/empty");
  // A FIFO without a writer for an image; a results directory whose second
  // kernel's subdirectory is a link to another directory.
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string results = dir.path() + "/results";
  const std::string second =
      results + "/2-" + std::filesystem::path(kit_.image).filename().string();
  std::filesystem::create_directories(results);
  std::filesystem::create_symlink(dir.path() + "/empty", second);
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::string error;  // a line of the runner's standard error starts with this
    bool booted;        // qemu started: the summary names the program not run
  };
  const std::string image = kit_.image;
  // The runner's own build: a static zute-init beside programs that are not.
  const std::string bin = std::filesystem::path(zt::program("zute-run")).parent_path();
  const std::vector<Case> cases = {
      {"not a kernel", runner_on({dir.path() + "/text", "", kit_.guest}, {"lenprobe"}),
       "zute-run: " + dir.path() + "/text: not a kernel image", false},
      {"no image", runner_on({dir.path() + "/none", "", kit_.guest}, {"lenprobe"}),
       "zute-run: " + dir.path() + "/none: No such file or directory", false},
      {"a truncated image", runner_on({dir.path() + "/half", "", kit_.guest}, {"lenprobe"}),
       "zute-run: " + dir.path() + "/half: truncated: its header says ", false},
      {"an --arch the image contradicts", runner_on(kit_, {"--arch", "arm64", "lenprobe"}),
       "zute-run: " + image + " is an x86_64 bzImage, not a kernel for arm64 (--arch)", false},
      {"modules of another release",
       runner_on(kit_, {"--modules", dir.path() + "/6.12.0-99-amd64", "lenprobe"}),
       "zute-run: --modules " + dir.path() + "/6.12.0-99-amd64 holds modules for kernel " +
           "6.12.0-99-amd64, but " + image + " is kernel 6.1.0-",
       false},
      {"a results directory that cannot be made",
       runner_on(kit_, {"--results", "/proc/zute-results", "lenprobe"}),
       "zute-run: cannot create /proc/zute-results: ", false},
      {"no qemu",
       [&] {
         std::vector<std::string> argv = runner_on(kit_, {"lenprobe"});
         argv.insert(argv.begin(), {"/usr/bin/env", "-i", "PATH=" + dir.path()});
         return argv;
       }(),
       "zute-run: qemu-system-x86_64 is not on PATH: install the Debian package qemu-system-x86",
       false},
      {"no guest part", runner_on({image, "", dir.path() + "/empty"}, {"lenprobe"}),
       "zute-run: no guest part for x86_64: " + dir.path() + "/empty/zute-init does not exist",
       false},
      {"shared programs", runner_on({image, "", bin}, {"lenprobe"}),
       "zute-run: " + bin +
           "/lenprobe is not statically linked (the guest part needs static "
           "programs for x86_64: build them with -DZUTE_GUEST=ON)",
       false},
      {"too little memory", runner_on(kit_, {"--memory", "16", "lenprobe"}),
       "zute-run: the machine went down before the kernel reached the suite", true},
      // A kernel still writing at its time limit is not stuck: the host
      // was too slow for the limit.
      {"boot time limit", runner_on(kit_, {"--boot-timeout", "1", "lenprobe"}),
       "zute-run: the kernel was still booting (its console wrote ", true},
      // One that never writes (its machine held stopped from the start)
      // did not boot.
      {"a silent kernel at its time limit",
       runner_on(kit_, {"--qemu", "-S", "--boot-timeout", "1", "lenprobe"}),
       "zute-run: the kernel did not reach the suite within ", true},
      {"a FIFO as the second of two kernels",
       runner_on(kit_, {"--kernel", fifo, "--guest", kit_.guest, "lenprobe"}),
       "zute-run: " + fifo + ": a FIFO, not a regular file", false},
      {"a kernel's results subdirectory that is a link",
       runner_on(kit_,
                 {"--kernel", image, "--guest", kit_.guest, "--results", results, "lenprobe"}),
       "zute-run: refusing --results " + second + ": it is a symbolic link, not a directory",
       false},
      {"qemu refuses", runner_on(kit_, {"--qemu", "-no-such-option", "lenprobe"}),
       "zute-run: qemu could not run the machine: /usr/bin/qemu-system-x86_64 ended with status "
       "1: ",
       true},
  };
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    zt::RunResult r = zt::run(c.argv, {.timeout_s = 120});
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(2, r.exit_code()) << c.what << "\n" << r.err;
    bool found = false;
    for (const std::string& line : zt::lines(r.err)) found = found || line.starts_with(c.error);
    EXPECT_TRUE(found) << c.what << ": no line starting with\n" << c.error << "\nin\n" << r.err;
    // Once qemu started, the run names what it did not run; before, the
    // run never began, and a bad input is refused at once, not after a
    // boot's time limit.
    if (c.booted) {
      EXPECT_EQ("# ==== 1 program: 0 passed, 0 failed, 0 skipped, 1 not run",
                zrt::parse_summary(r.out).last_line)
          << c.what;
    } else {
      EXPECT_EQ("", r.out) << c.what;
      EXPECT_LT(seconds, 5.0) << c.what;
    }
    EXPECT_TRUE(r.leftovers.empty()) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists("/proc/zute-results"));
  // Nothing went through the link.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/empty"));
}

// A kernel that has vsock as modules (its config-RELEASE beside the image
// says so), booted without them: one warning before the run, and the skips
// say why.
TEST_F(Boot, MissingModulesAreNamedBeforeTheRunAndInTheSkips) {
  zt::RunResult r = zt::run(runner_on(kit_, {"lenprobe"}));
  EXPECT_EQ(0, r.exit_code()) << r.err;
  EXPECT_NE(std::string::npos,
            r.err.find("zute-run: this kernel has vsock (CONFIG_VSOCKETS=m), vsock_loopback "
                       "(CONFIG_VSOCKETS_LOOPBACK=m), vmw_vsock_virtio_transport "
                       "(CONFIG_VIRTIO_VSOCKETS=m) as modules and no --modules DIR was given"))
      << r.err;
  zrt::Summary s = zrt::parse_summary(r.out);
  ASSERT_EQ(1u, s.notes["lenprobe"].size()) << r.out;
  EXPECT_TRUE(s.notes["lenprobe"][0].ends_with(
      "(CONFIG_VSOCKETS=m: the feature is a module, and no --modules DIR was given)"))
      << s.notes["lenprobe"][0];
}

// Exit statuses for `git bisect run`: 125 for a kernel that cannot be
// tested, above 127 for a set-up error, 1 for a failure, 0 once the
// expectations say the failure is known.
TEST_F(Boot, BisectStatuses) {
  TempDir dir;
  std::ofstream(dir.path() + "/text") << "not a kernel\n";
  std::ofstream(dir.path() + "/known") << "viewmount fail kernel < 6.18\n";
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    int status;
  };
  const std::vector<Case> cases = {
      {"does not boot", runner_on(kit_, {"--bisect", "--boot-timeout", "1", "viewmount"}), 125},
      {"not a kernel", runner_on({dir.path() + "/text", "", kit_.guest}, {"--bisect"}), 128},
      {"bad usage", runner_on(kit_, {"--bisect", "--timeout", "0"}), 128},
      {"a failure", runner_on(kit_, {"--bisect", "viewmount"}), 1},
      {"a known failure",
       runner_on(kit_, {"--bisect", "--expect", dir.path() + "/known", "viewmount"}), 0},
  };
  for (const Case& c : cases) {
    zt::RunResult r = zt::run(c.argv, {.timeout_s = 120});
    EXPECT_EQ(c.status, r.exit_code()) << c.what << "\n" << r.err;
    EXPECT_TRUE(r.leftovers.empty()) << c.what;
  }
}

// The runner started with its standard output on a pipe, as a child of
// this process (a subreaper meanwhile, so what it leaves is found).
struct Spawned {
  pid_t pid;
  int out;
};

Spawned spawn(std::vector<std::string> args) {
  int out[2];
  EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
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
  return {pid, out[0]};
}

// Reads the runner's output to its end, handing the text so far to
// on_text after each read (to act when a line appears).
std::string read_output(const Spawned& s, const std::function<void(const std::string&)>& on_text) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(s.out, buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    on_text(text);
  }
  return text;
}

// Waits for the runner; returns its wait status, and whether anything it
// started was left behind.
int finish(const Spawned& s, bool& leftovers) {
  close(s.out);
  int status;
  waitpid(s.pid, &status, 0);
  zt::RunResult none = zt::run({"/bin/true"});  // reaps and counts what the runner left
  prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  leftovers = !none.leftovers.empty();
  return status;
}

// SIGINT while a program runs inside: qemu is ended, the run is reported as
// stopped, and nothing is left.
TEST_F(Boot, StopRequestEndsTheMachine) {
  TempDir results;
  Spawned s = spawn(
      runner_on(kit_, {"--results", results.path(), "bigpage-flags", "lenprobe", "viewmount"}));
  bool sent = false;
  std::string text = read_output(s, [&](const std::string& so_far) {
    // The first program has begun inside the guest.
    if (!sent && so_far.find("# ---- bigpage-flags:") != std::string::npos) {
      kill(s.pid, SIGINT);
      sent = true;
    }
  });
  bool leftovers;
  int status = finish(s, leftovers);
  ASSERT_TRUE(sent) << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << text;
  EXPECT_FALSE(leftovers);
  zrt::Summary sum = zrt::parse_summary(text);
  EXPECT_EQ("FAIL", sum.rows["bigpage-flags"].result);
  EXPECT_EQ((std::vector<std::string>{"not run: zute-run received SIGINT"}),
            sum.notes["viewmount"]);
  EXPECT_EQ(3, zrt::Junit(results.path() + "/junit.xml").count("//testsuite"));
}

// The child of parent whose command name starts with prefix.
pid_t child_named(pid_t parent, const std::string& prefix) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string stat = zt::read_file(entry.path().string() + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    if (stat.compare(open + 1, prefix.size(), prefix) == 0) return std::stoi(stat);
  }
  return -1;
}

// A guest that freezes (its qemu stopped) after the first program: noticed
// within the guest's 30 s of allowed silence, whatever the programs' time
// limits, qemu ended, the rest named as not run.
TEST_F(Boot, AFrozenGuestIsNoticedWithinThirtySeconds) {
  TempDir results;
  Spawned s = spawn(
      runner_on(kit_, {"--timeout", "600", "--results", results.path(), "lenprobe", "viewmount"}));
  std::chrono::steady_clock::time_point frozen;
  pid_t qemu = -1;
  std::string text = read_output(s, [&](const std::string& so_far) {
    if (qemu < 0 && so_far.find("# ---- lenprobe: PASS") != std::string::npos) {
      qemu = child_named(s.pid, "qemu-system");
      if (qemu > 0) kill(qemu, SIGSTOP);
      frozen = std::chrono::steady_clock::now();
    }
  });
  bool leftovers;
  int status = finish(s, leftovers);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - frozen).count();
  ASSERT_GT(qemu, 0) << text;
  // Lost by the harness: nothing sure of the kernel, a run that cannot be
  // judged.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << text;
  EXPECT_FALSE(leftovers);
  EXPECT_LT(seconds, 45.0);
  zrt::Summary sum = zrt::parse_summary(text);
  EXPECT_EQ("PASS", sum.rows["lenprobe"].result);
  ASSERT_FALSE(sum.notes["viewmount"].empty()) << text;
  // viewmount had either not started yet or just started when qemu froze.
  EXPECT_NE(std::string::npos, sum.notes["viewmount"][0].find(": the guest sent nothing for 30 s"))
      << sum.notes["viewmount"][0];
  EXPECT_EQ(2, zrt::Junit(results.path() + "/junit.xml").count("//testsuite"));
}

// A stop at the runner's first moment is a stopped run like any other: no
// death by the signal, the programs named as not run, junit.xml written.
// Whether pid blocks sig (SigBlk in its status), waiting at most 30 s.
bool wait_until_blocked(pid_t pid, int sig) {
  for (int tries = 0; tries < 30000; tries++) {
    for (const std::string& line :
         zt::lines(zt::read_file("/proc/" + std::to_string(pid) + "/status")))
      if (line.starts_with("SigBlk:") &&
          (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1)
        return true;
    usleep(1000);
  }
  return false;
}

TEST_F(Boot, AStopAtTheFirstMomentIsAStoppedRun) {
  TempDir results;
  Spawned s = spawn(runner_on(kit_, {"--results", results.path(), "lenprobe", "viewmount"}));
  // The first moment the runner takes SIGINT as a stop request: it has
  // blocked it (before that, loading its libraries on a busy machine, the
  // signal would simply end the process).
  EXPECT_TRUE(wait_until_blocked(s.pid, SIGINT)) << "SIGINT never blocked";
  kill(s.pid, SIGINT);
  std::string text = read_output(s, [](const std::string&) {});
  bool leftovers;
  int status = finish(s, leftovers);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << text;
  EXPECT_FALSE(leftovers);
  EXPECT_EQ("# ==== 2 programs: 0 passed, 0 failed, 0 skipped, 2 not run",
            zrt::parse_summary(text).last_line)
      << text;
  EXPECT_EQ(2, zrt::Junit(results.path() + "/junit.xml").count("//testsuite"));
}

// Two kernels side by side: amd64 with its modules, arm64 without them, so
// that lenprobe's vsock tests skip there (no vsock module is loaded): a
// real difference for the matrix to mark.
std::vector<std::string> two_kernels(const BootKit& amd, const BootKit& arm,
                                     std::vector<std::string> more) {
  std::vector<std::string> argv = {zrt::runner(), "--kernel", amd.image,  "--modules", amd.modules,
                                   "--guest",     amd.guest,  "--kernel", arm.image,   "--guest",
                                   arm.guest,     "--jobs",   "2",        "--accel",   "tcg"};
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
          "#   ownershift     SKIP 0/4    SKIP 0/4\n"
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
  EXPECT_EQ(1, std::count(c.tests.begin(), c.tests.end(), "zute.lenprobe.vsock_bad_level PASS"));
  EXPECT_EQ(1, std::count(c.tests.begin(), c.tests.end(), "zute.lenprobe.vsock_bad_level SKIP"));
  std::string text = zt::read_file(kcidb);
  EXPECT_NE(std::string::npos,
            text.find("\"architecture\": \"x86_64\", \"comment\": \"kernel " + amd_release));
  EXPECT_NE(std::string::npos,
            text.find("\"architecture\": \"arm64\", \"comment\": \"kernel " + arm_release));
}

// Three kernels in one command, one given modules of another release and
// one whose init ends at once (the kernel panics, and its stack follows the
// panic line): the set-up error is a missed boot that says why, not a
// kernel failure; the panic a failed boot whose excerpt holds the panic
// line; each shows in the matrix, and the panicking one's console tail as
// it ends. The boot says when the kernel starts to write and when it
// reaches the suite.
TEST_F(Boot, SeveralKernelsWithASetUpErrorAndAPanic) {
  TempDir dir, results;
  std::filesystem::create_directories(dir.path() + "/6.12.0-99-amd64");
  const std::string guest = dir.path() + "/guest";
  std::filesystem::copy(kit_.guest, guest, std::filesystem::copy_options::recursive);
  std::filesystem::remove(guest + "/zute-init");
  std::filesystem::copy_file(guest + "/bigpage-flags", guest + "/zute-init");
  const std::string kcidb = results.path() + "/kcidb.json";
  const std::string image = kit_.image;
  zt::RunResult r = zt::run({zrt::runner(),
                             "--kernel",
                             image,
                             "--modules",
                             kit_.modules,
                             "--guest",
                             kit_.guest,
                             "--kernel",
                             image,
                             "--modules",
                             dir.path() + "/6.12.0-99-amd64",
                             "--guest",
                             kit_.guest,
                             "--kernel",
                             image,
                             "--guest",
                             guest,
                             "--jobs",
                             "3",
                             "--accel",
                             "tcg",
                             "--kcidb",
                             kcidb,
                             "--kcidb-id",
                             "job",
                             "lenprobe"},
                            {.timeout_s = 300});
  EXPECT_EQ(2, r.exit_code()) << r.out << r.err;
  EXPECT_TRUE(r.leftovers.empty());

  zrt::KcidbCheck c = zrt::check_kcidb(kcidb);
  EXPECT_EQ("", c.problems);
  EXPECT_EQ((std::vector<std::string>{"boot PASS", "zute.lenprobe PASS"}),
            std::vector<std::string>(c.tests.begin(), c.tests.begin() + 2));
  EXPECT_EQ((std::vector<std::string>{"boot MISS", "zute.lenprobe MISS", "boot FAIL",
                                      "zute.lenprobe MISS"}),
            std::vector<std::string>(c.tests.end() - 4, c.tests.end()));
  auto object = [&](const std::string& id) {
    for (const std::string& line : zt::lines(zt::read_file(kcidb)))
      if (line.find("{\"id\": \"zute:" + id + "\"") != std::string::npos) return line;
    return std::string();
  };
  const std::string release = release_of(image);
  EXPECT_NE(std::string::npos,
            object("job-2.boot")
                .find("\"comment\": \"kernel " + image +
                      " not booted: zute-run could not set up its run (--modules " + dir.path() +
                      "/6.12.0-99-amd64 holds modules for kernel 6.12.0-99-amd64"))
      << object("job-2.boot");
  std::string panicked = object("job-3.boot");
  EXPECT_NE(std::string::npos, panicked.find("Kernel panic - not syncing: Attempted to kill init!"))
      << panicked;
  EXPECT_NE(std::string::npos, panicked.find("\"start_time\": ")) << panicked;
  // The build (the object that names its checkout) says its compiler.
  const std::string build = object("job-1\", \"origin\": \"zute\", \"checkout_id");
  EXPECT_NE(std::string::npos, build.find("\"compiler\": \"gcc-12 (Debian ")) << build;

  EXPECT_NE(
      std::string::npos,
      r.out.find("#   [2] " + image + ": kernel " + release + ": not set up: --modules " +
                 dir.path() + "/6.12.0-99-amd64 holds modules for kernel 6.12.0-99-amd64, but " +
                 image + " is kernel " + release))
      << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("#   [3] " + image + ": kernel " + release +
                       ": did not boot: the kernel went down before it reached the suite: "))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("# [3] the kernel's own account:\n")) << r.out;
  EXPECT_NE(std::string::npos,
            r.err.find("[1] zute-run: kernel " + release + " reached the suite in "))
      << r.err;
  EXPECT_NE(std::string::npos, r.err.find("[3] zute-run: the kernel is writing on the console ("))
      << r.err;
}

// The text of the KCIDB test object with this id ("p.boot", "p.lenprobe")
// in a report: each object is a line of its own.
std::string kcidb_object(const std::string& path, const std::string& id) {
  for (const std::string& line : zt::lines(zt::read_file(path)))
    if (line.find("{\"id\": \"zute:" + id + "\"") != std::string::npos) return line;
  return "";
}

// The first line of an object's log excerpt.
std::string excerpt_head(const std::string& object) {
  const std::string key = "\"log_excerpt\": \"";
  size_t at = object.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return object.substr(at, object.find("\\u000a", at) - at);
}

// A kernel that panics under a program (a stand-in for lenprobe that
// writes two results of three, then crashes the kernel through sysrq):
// that program fails in the kernel's own words in the summary, JUnit and
// KCIDB, the next one is not run, the boot itself passed, and the run's
// status is a failure's.
TEST_F(Boot, APanicUnderAProgramFailsThatProgram) {
  TempDir dir, results;
  const std::string guest = dir.path() + "/guest";
  std::filesystem::copy(kit_.guest, guest, std::filesystem::copy_options::recursive);
  std::filesystem::remove(guest + "/lenprobe");
  std::filesystem::copy_file(ZUTE_SYSRQ_CRASH, guest + "/lenprobe");
  const std::string kcidb = results.path() + "/kcidb.json", files = results.path() + "/r";
  zt::RunResult r =
      zt::run({zrt::runner(), "--kernel", kit_.image, "--guest", guest, "--accel", "tcg",
               "--results", files, "--kcidb", kcidb, "--kcidb-id", "p", "lenprobe", "viewmount"},
              {.timeout_s = 300});
  EXPECT_EQ(1, r.exit_code()) << r.out << r.err;
  EXPECT_TRUE(r.leftovers.empty());
  const std::string panic = "Kernel panic - not syncing: sysrq triggered crash";
  zrt::Summary s = zrt::parse_summary(r.out);
  EXPECT_EQ("# ==== 2 programs: 0 passed, 1 failed, 0 skipped, 1 not run", s.last_line) << r.out;
  std::string said;
  for (const std::string& line : zt::lines(r.out))
    if (line.starts_with("# lenprobe: the kernel went down while it ran: ")) said = line;
  EXPECT_NE(std::string::npos, said.find(panic)) << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("# viewmount: not run: the kernel went down during the run: "))
      << r.out;
  EXPECT_NE(std::string::npos, r.err.find("zute-run: the kernel's own account:\n")) << r.err;

  zrt::KcidbCheck c = zrt::check_kcidb(kcidb);
  EXPECT_EQ("", c.problems);
  EXPECT_EQ((std::vector<std::string>{"boot PASS", "zute.lenprobe FAIL",
                                      "zute.lenprobe.before_the_crash PASS",
                                      "zute.lenprobe.just_before_the_crash PASS",
                                      "zute.lenprobe.result_3 MISS", "zute.viewmount MISS"}),
            c.tests);
  // The kernel's own panic line heads the program's excerpt.
  std::string program = kcidb_object(kcidb, "p.lenprobe");
  EXPECT_NE(std::string::npos, excerpt_head(program).find(panic)) << program;

  zrt::Junit junit(files + "/junit.xml");
  ASSERT_TRUE(junit.loaded());
  EXPECT_NE(std::string::npos,
            junit.eval("string(//testsuite[@name='lenprobe']/testcase/failure/@message)")
                .find("the kernel went down while it ran: "));
}

// A kernel whose compressed payload is corrupt says so and halts before it
// has a console of its own: judged within seconds of saying it, not at the
// boot timeout, with the decompressor's line heading the report.
TEST_F(Boot, ACorruptImageIsJudgedWhenItSaysItHalted) {
  TempDir dir;
  std::string bytes = zt::read_file(kit_.image);
  // The header stays whole; a stretch in the middle of the payload is not.
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 4096; i++)
    bytes[i] = static_cast<char>(~bytes[i]);
  const std::string image = dir.path() + "/corrupt", kcidb = dir.path() + "/kcidb.json";
  std::ofstream(image, std::ios::binary) << bytes;
  auto start = std::chrono::steady_clock::now();
  zt::RunResult r =
      zt::run(runner_on({image, "", kit_.guest},
                        {"--boot-timeout", "600", "--kcidb", kcidb, "--kcidb-id", "c", "lenprobe"}),
              {.timeout_s = 300});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(2, r.exit_code()) << r.err;
  EXPECT_TRUE(r.leftovers.empty());
  EXPECT_LT(seconds, 60.0) << r.err;
  EXPECT_NE(std::string::npos,
            r.err.find("zute-run: the kernel went down before it reached the suite: "))
      << r.err;
  EXPECT_EQ((std::vector<std::string>{"boot FAIL", "zute.lenprobe MISS"}),
            zrt::check_kcidb(kcidb).tests);
  std::string boot = kcidb_object(kcidb, "c.boot");
  EXPECT_NE(std::string::npos, excerpt_head(boot).find("data is corrupt")) << boot;
  // The release the image's header gives, although the kernel never said it.
  EXPECT_NE(std::string::npos, zt::read_file(kcidb).find("\"comment\": \"kernel " +
                                                         release_of(kit_.image) + " (" + image))
      << zt::read_file(kcidb);
}

// A single kernel's run that cannot be set up still writes its KCIDB
// report: a missed boot that says why, and the programs missed.
TEST_F(Boot, ASetUpErrorIsAMissedBootInTheKcidbReport) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() + "/6.12.0-99-amd64");
  const std::string kcidb = dir.path() + "/kcidb.json";
  zt::RunResult r =
      zt::run(runner_on(kit_, {"--modules", dir.path() + "/6.12.0-99-amd64", "--kcidb", kcidb,
                               "--kcidb-id", "one", "lenprobe", "viewmount"}));
  EXPECT_EQ(2, r.exit_code()) << r.err;
  EXPECT_EQ("", r.out);
  zrt::KcidbCheck c = zrt::check_kcidb(kcidb);
  EXPECT_EQ("", c.problems);
  EXPECT_EQ((std::vector<std::string>{"boot MISS", "zute.lenprobe MISS", "zute.viewmount MISS"}),
            c.tests);
  EXPECT_NE(std::string::npos,
            zt::read_file(kcidb).find("not booted: zute-run could not set up its run (--modules " +
                                      dir.path() +
                                      "/6.12.0-99-amd64 holds modules for kernel "
                                      "6.12.0-99-amd64"));
  // The release the image gives, for a kernel that never ran.
  EXPECT_NE(std::string::npos,
            zt::read_file(kcidb).find("\"comment\": \"kernel " + release_of(kit_.image)));

  // qemu that refuses its arguments is the harness's fault: a missed boot
  // that says why, a set-up error's status.
  r = zt::run(runner_on(
      kit_, {"--qemu", "-no-such-option", "--kcidb", kcidb, "--kcidb-id", "q", "lenprobe"}));
  EXPECT_EQ(2, r.exit_code()) << r.err;
  c = zrt::check_kcidb(kcidb);
  EXPECT_EQ("", c.problems);
  EXPECT_EQ((std::vector<std::string>{"boot MISS", "zute.lenprobe MISS"}), c.tests);
  EXPECT_NE(std::string::npos, kcidb_object(kcidb, "q.boot")
                                   .find("not booted: zute-run could not set up its run (qemu "
                                         "could not run the machine: "))
      << zt::read_file(kcidb);
}

// SIGINT while both kernels run: both machines are ended, each column says
// it was stopped, the KCIDB file is whole, and nothing is left.
TEST_F(Boot, StopRequestEndsEveryKernel) {
  BootKit arm = boot_kit("arm64");
  ASSERT_FALSE(arm.image.empty());
  TempDir results;
  const std::string kcidb = results.path() + "/kcidb.json";
  Spawned s = spawn(two_kernels(
      kit_, arm, {"--results", results.path(), "--kcidb", kcidb, "bigpage-flags", "viewmount"}));
  bool sent = false;
  std::string text = read_output(s, [&](const std::string& so_far) {
    // One kernel has reached the suite.
    if (!sent && so_far.find("] kernel 6.1.0-") != std::string::npos) {
      kill(s.pid, SIGINT);
      sent = true;
    }
  });
  bool leftovers;
  int status = finish(s, leftovers);
  ASSERT_TRUE(sent) << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << text;
  EXPECT_FALSE(leftovers);
  EXPECT_NE(std::string::npos, text.find("# ==== exit status 1, the highest of [1] 1, [2] 1\n"))
      << text;
  zrt::KcidbCheck c = zrt::check_kcidb(kcidb);
  EXPECT_EQ("", c.problems);
  EXPECT_NE(c.tests.end(), std::find(c.tests.begin(), c.tests.end(), "zute.viewmount MISS"));
}

}  // namespace
