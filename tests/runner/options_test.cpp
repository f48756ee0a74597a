// The command line of several kernels: which options belong to which
// kernel, and the command line that runs one of them alone.
#include "options.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "runner/runner_helpers.h"
#include "support/support.h"

namespace {

using zrun::KernelChoice;
using zrun::Options;

std::optional<int> parse(std::vector<std::string> args, Options& options) {
  args.insert(args.begin(), "zute-run");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  optind = 0;  // getopt starts over
  return zrun::parse_options(static_cast<int>(args.size()), argv.data(), options);
}

const std::string HASH(40, 'c');

TEST(Options, KernelOptionsBelongToTheKernelBeforeThem) {
  struct Case {
    std::vector<std::string> args;
    std::vector<KernelChoice> kernels;
  };
  const std::vector<Case> cases = {
      {{"--kernel", "A", "--modules", "MA", "--kernel", "B"},
       {{"A", "MA", "", "", {}}, {"B", "", "", "", {}}}},
      // Before the first --kernel: for every kernel that names none.
      {{"--modules", "M", "--guest", "G", "--kernel", "A", "--kernel", "B", "--modules", "MB",
        "--guest", "GB"},
       {{"A", "M", "G", "", {}}, {"B", "MB", "GB", "", {}}}},
      {{"--modules", "M", "--kernel", "A"}, {{"A", "M", "", "", {}}}},
      // The programs' architecture, in the runner's own name for it.
      {{"--kernel", "A", "--kernel", "A", "--guest-arch", "i686"},
       {{"A", "", "", "", {}}, {"A", "", "", "i386", {}}}},
      {{"--guest-arch", "aarch64", "--kernel", "A", "--kernel", "B", "--guest-arch", "armhf"},
       {{"A", "", "", "arm64", {}}, {"B", "", "", "armhf", {}}}},
      {{"--kcidb", "f", "--kcidb-tree", "stable", "--kernel", "A", "--kcidb-commit", HASH,
        "--kernel", "B", "--kcidb-tree", "mainline", "--kcidb-repo", "https://x/linux.git",
        "--kcidb-branch", "master"},
       {{"A", "", "", "", {"stable", HASH, "", ""}},
        {"B", "", "", "", {"mainline", "", "https://x/linux.git", "master"}}}},
  };
  for (const Case& c : cases) {
    Options o;
    EXPECT_EQ(std::nullopt, parse(c.args, o)) << c.args[1];
    EXPECT_EQ(c.kernels, o.kernels) << c.args[1];
  }
  // One kernel is also the single run's.
  Options one;
  ASSERT_EQ(std::nullopt, parse({"--modules", "M", "--guest", "G", "--kernel", "A"}, one));
  EXPECT_EQ("A", one.vm.image);
  EXPECT_EQ("M", one.vm.modules_dir);
  EXPECT_EQ("G", one.vm.guest_dir);
  EXPECT_EQ(std::nullopt, one.vm.guest_arch);
  Options compat;
  ASSERT_EQ(std::nullopt, parse({"--kernel", "A", "--guest-arch", "i386"}, compat));
  ASSERT_TRUE(compat.vm.guest_arch);
  EXPECT_STREQ("i386", zrun::arch_name(*compat.vm.guest_arch));
}

TEST(Options, KernelsShareEveryOptionButTheirOwn) {
  Options o;
  ASSERT_EQ(std::nullopt, parse({"--kernel",
                                 "A",
                                 "--modules",
                                 "MA",
                                 "--kcidb-tree",
                                 "stable",
                                 "--kernel",
                                 "B",
                                 "--guest",
                                 "GB",
                                 "--jobs",
                                 "3",
                                 "--memory",
                                 "512",
                                 "--cpus",
                                 "1",
                                 "--boot-timeout",
                                 "60",
                                 "--qemu",
                                 "-smp",
                                 "--qemu",
                                 "sockets=1",
                                 "--arch",
                                 "x86_64",
                                 "--accel",
                                 "tcg",
                                 "--timeout",
                                 "20",
                                 "--grace",
                                 "3",
                                 "--results",
                                 "R",
                                 "--expect",
                                 "known",
                                 "--strict",
                                 "--kcidb",
                                 "R/kcidb.json",
                                 "--kcidb-origin",
                                 "lab",
                                 "--kcidb-id",
                                 "job",
                                 "lenprobe",
                                 "viewmount"},
                                o));
  ASSERT_EQ(2u, o.kernels.size());
  EXPECT_EQ(3u, o.jobs);
  // Every other option holds for every kernel.
  EXPECT_EQ(512u, o.vm.memory_mib);
  EXPECT_EQ(1u, o.vm.cpus);
  EXPECT_EQ(std::chrono::seconds(60), o.vm.boot_timeout);
  EXPECT_EQ((std::vector<std::string>{"-smp", "sockets=1"}), o.vm.qemu_args);
  ASSERT_TRUE(o.vm.arch);
  EXPECT_STREQ("x86_64", zrun::arch_name(*o.vm.arch));
  EXPECT_EQ(zrun::VmOptions::Accel::tcg, o.vm.accel);
  EXPECT_EQ((zrun::Limits{std::chrono::seconds(20), std::chrono::seconds(3)}), o.limits);
  EXPECT_EQ(std::vector<std::string>{"known"}, o.expect_files);
  EXPECT_TRUE(o.strict);
  EXPECT_EQ((std::vector<std::string>{"lenprobe", "viewmount"}), o.names);
  EXPECT_EQ("R", o.results_dir);
  EXPECT_EQ("R/kcidb.json", o.kcidb_file);
  EXPECT_EQ("lab", o.kcidb_origin);
  EXPECT_EQ("job", o.kcidb_id);
}

TEST(Options, SeveralKernelsCommandLineMistakes) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // An arm64 Image header, and nothing behind it.
  zt::TempDir dir;
  std::string arm(0x100, '\0');
  arm.replace(0x38, 4, "ARM\x64");
  std::ofstream(dir.path() + "/Image") << arm;
  const std::string image = dir.path() + "/Image";
  const std::vector<Case> cases = {
      {{"--jobs", "2"},
       "zute-run: --modules, --jobs, --arch, --memory, --cpus, --boot-timeout, --accel, --qemu, "
       "--guest and --guest-arch go with --kernel\n"},
      {{"--guest-arch", "i386"},
       "zute-run: --modules, --jobs, --arch, --memory, --cpus, --boot-timeout, --accel, --qemu, "
       "--guest and --guest-arch go with --kernel\n"},
      {{"--kernel", "A", "--guest-arch", "mips"},
       "zute-run: --guest-arch wants one of " + zrun::arch_names() + ", not 'mips'\n"},
      // A 64-bit kernel runs its compat layer's programs and no others, in
      // one run and in several.
      {{"--kernel", image, "--guest-arch", "i386"},
       "zute-run: --guest-arch i386: " + image +
           ": an arm64 kernel runs arm64 and armhf programs, not i386 ones\n"},
      {{"--guest-arch", "x86_64", "--kernel", image, "--kernel", image},
       "zute-run: --guest-arch x86_64: " + image +
           ": an arm64 kernel runs arm64 and armhf programs, not x86_64 ones\n"},
      {{"--kernel", "A", "--kernel", "B", "--jobs", "0"},
       "zute-run: --jobs wants a whole number from 1 up to 256, not '0'\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {zrt::runner()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    zt::RunResult r = zt::run(argv);
    EXPECT_EQ(2, r.exit_code()) << c.error;
    EXPECT_EQ(c.error, r.err);
    EXPECT_EQ("", r.out);
  }
}

}  // namespace
