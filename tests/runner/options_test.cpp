// zute-run's command line: what each option sets, which options belong to
// which kernel, which go only with others, and the usage that lists them.
#include "options.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/output.h"
#include "runner/runner_helpers.h"
#include "support/support.h"

namespace {

using zrun::KernelChoice;
using zrun::Options;
using namespace std::string_literals;

// Parses in this process and runs nothing: std::nullopt means the command line was taken, a number
// is the exit status it was refused with. args is a copy, so the program name can be put in front
// and getopt gets writable strings that live until the return.
std::optional<int> parse(std::vector<std::string> args, Options& options) {
  args.insert(args.begin(), "zute-run");
  // The pointers are collected only after the insert above, which may move the strings. The
  // closing null is part of argv but not of the count, as in main().
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // With glibc, 0 also resets getopt's hidden scanning state, which 1 would not. The tests parse
  // many command lines in one process, so each must start afresh.
  optind = 0;  // getopt starts over
  return zrun::parse_options(static_cast<int>(args.size()), argv.data(), options);
}

// Parentheses matter: they give forty times 'c', while braces would make a string of the two
// characters 40 and 'c'. Forty lower-case hex digits are what --kcidb-commit accepts.
const std::string HASH(40, 'c');

// The whole of stderr, from the ten characters of "zute-run: " to the newline. The usage test cuts
// off exactly these ends to find the same sentence in the help, so a change to either end must be
// made there too.
const std::string KERNEL_ONLY =
    "zute-run: --modules, --jobs, --arch, --memory, --cpus, --boot-timeout, --accel, --qemu, "
    "--guest and --guest-arch go with --kernel\n";
// Same form as KERNEL_ONLY, prefix and newline included, since it is cut the same way for the
// usage test.
const std::string KCIDB_ONLY =
    "zute-run: --kcidb-origin, --kcidb-id, --kcidb-tree, --kcidb-commit, --kcidb-repo and "
    "--kcidb-branch go with --kcidb FILE\n";

// One option's row, used twice: the field test parses it with and without base, and the usage test
// takes args[0] as the option's name, so the option must come first in args. set is a plain
// function pointer, so its lambda cannot capture anything; HASH can be used because it is at
// namespace scope.
struct OptionCase {
  std::vector<std::string> base;  // what the option needs beside it
  std::vector<std::string> args;  // the option (first) and its values
  bool (*set)(const Options&);    // whether the option's field holds its value
  std::string alone;              // the complaint without base; empty: none
};

// One case per option that sets something; the usage must list exactly
// these options and --help.
const std::vector<OptionCase>& option_cases() {
  // An option gets one row even when it can be repeated, as --expect and --kernel are within their
  // args: the usage test counts rows, and a second row would look like an option the help fails to
  // list. Each value must also differ from the field's default, or the check made before the
  // option is given fails.
  static const std::vector<OptionCase> cases = {
      {{}, {"--programs", "P"}, [](const Options& o) { return o.programs_dir == "P"; }, ""},
      {{},
       {"--timeout", "7"},
       [](const Options& o) { return o.limits.timeout == std::chrono::seconds(7); },
       ""},
      {{},
       {"--grace", "7"},
       [](const Options& o) { return o.limits.grace == std::chrono::seconds(7); },
       ""},
      {{}, {"--results", "R"}, [](const Options& o) { return o.results_dir == "R"; }, ""},
      {{},
       {"--expect", "E", "--expect", "F"},
       [](const Options& o) {
         // Both values in the order given: a repeated --expect adds a file and does not replace
         // the earlier one.
         return o.expect_files == std::vector<std::string>{"E", "F"};
       },
       ""},
      {{"--expect", "E"},
       {"--strict"},
       [](const Options& o) { return o.strict; },
       "zute-run: --strict needs --expect FILE\n"},
      {{}, {"--lava"}, [](const Options& o) { return o.lava; }, ""},
      {{"--kernel", "A"},
       {"--bisect"},
       [](const Options& o) { return o.bisect; },
       "zute-run: --bisect goes with one --kernel\n"},
      {{}, {"--list"}, [](const Options& o) { return o.list; }, ""},
      {{},
       {"--compare", "O", "N"},
       [](const Options& o) {
         // Only O is kept as --compare's own value; N arrives among the plain names. json must
         // still be false here, which makes this the counterpart of the --format row below.
         return o.compare_old == "O" && o.names == std::vector<std::string>{"N"} && !o.json;
       },
       ""},
      {{"--compare", "O", "N"},
       {"--format", "json"},
       [](const Options& o) { return o.json; },
       "zute-run: --format is for --compare\n"},
      {{}, {"--restore"}, [](const Options& o) { return o.restore; }, ""},
      {{}, {"--arches"}, [](const Options& o) { return o.arches; }, ""},
      {{}, {"--image-arch", "I"}, [](const Options& o) { return o.image_arch == "I"; }, ""},
      {{},
       {"--kernel", "A", "--kernel", "B"},
       [](const Options& o) {
         // Only the images are compared here; what else belongs to each kernel is checked in
         // KernelOptionsBelongToTheKernelBeforeThem.
         return o.kernels.size() == 2 && o.kernels[0].image == "A" && o.kernels[1].image == "B";
       },
       ""},
      {{"--kernel", "A"},
       {"--modules", "M"},
       [](const Options& o) { return o.vm.modules_dir == "M"; },
       KERNEL_ONLY},
      {{"--kernel", "A"},
       {"--jobs", "5"},
       [](const Options& o) { return o.jobs == 5; },
       KERNEL_ONLY},
      {{"--kernel", "A"},
       {"--arch", "riscv64"},
       [](const Options& o) { return o.vm.arch && zrun::arch_name(*o.vm.arch) == "riscv64"s; },
       KERNEL_ONLY},
      {{"--kernel", "A"},
       {"--memory", "512"},
       [](const Options& o) { return o.vm.memory_mib == 512; },
       KERNEL_ONLY},
      {{"--kernel", "A"},
       {"--cpus", "3"},
       [](const Options& o) { return o.vm.cpus == 3; },
       KERNEL_ONLY},
      {{"--kernel", "A"},
       {"--boot-timeout", "60"},
       [](const Options& o) { return o.vm.boot_timeout == std::chrono::seconds(60); },
       KERNEL_ONLY},
      {{"--kernel", "A"},
       {"--accel", "kvm"},
       [](const Options& o) { return o.vm.accel == zrun::VmOptions::Accel::kvm; },
       KERNEL_ONLY},
      {{"--kernel", "A"},
       {"--qemu", "-s"},
       [](const Options& o) { return o.vm.qemu_args == std::vector<std::string>{"-s"}; },
       KERNEL_ONLY},
      {{"--kernel", "A"},
       {"--guest", "G"},
       [](const Options& o) { return o.vm.guest_dir == "G"; },
       KERNEL_ONLY},
      {{"--kernel", "A"},
       {"--guest-arch", "i386"},
       [](const Options& o) { return o.kernels[0].guest_arch == "i386"; },
       KERNEL_ONLY},
      {{}, {"--kcidb", "K"}, [](const Options& o) { return o.kcidb_file == "K"; }, ""},
      {{"--kcidb", "K"},
       {"--kcidb-origin", "lab"},
       [](const Options& o) { return o.kcidb_origin == "lab"; },
       KCIDB_ONLY},
      {{"--kcidb", "K"},
       {"--kcidb-id", "job"},
       [](const Options& o) { return o.kcidb_id == "job"; },
       KCIDB_ONLY},
      {{"--kcidb", "K"},
       {"--kcidb-tree", "stable"},
       [](const Options& o) { return o.source.tree == "stable"; },
       KCIDB_ONLY},
      {{"--kcidb", "K"},
       {"--kcidb-commit", HASH},
       [](const Options& o) { return o.source.commit == HASH; },
       KCIDB_ONLY},
      {{"--kcidb", "K"},
       {"--kcidb-repo", "https://x/linux.git"},
       [](const Options& o) { return o.source.repo == "https://x/linux.git"; },
       KCIDB_ONLY},
      {{"--kcidb", "K"},
       {"--kcidb-branch", "master"},
       [](const Options& o) { return o.source.branch == "master"; },
       KCIDB_ONLY},
  };
  return cases;
}

// Each option sets its own field (not before it is given), and one that
// needs another is refused without it.
TEST(Options, EveryOptionSetsItsFieldAndNeedsWhatItGoesWith) {
  // Up to three parses for each row. For --jobs: "--kernel A" is taken and jobs is not 5;
  // "--kernel A --jobs 5" is taken and jobs is 5; "--jobs 5" is refused with KERNEL_ONLY.
  for (const OptionCase& c : option_cases()) {
    SCOPED_TRACE(c.args[0]);
    Options without;
    // The base has to be a valid command line by itself. Then the field's change in the next parse
    // can only come from the option under test.
    ASSERT_EQ(std::nullopt, parse(c.base, without));
    EXPECT_FALSE(c.set(without));
    std::vector<std::string> args = c.base;
    // The base goes first because position counts: --guest-arch has to follow "--kernel A" to be
    // that kernel's own.
    args.insert(args.end(), c.args.begin(), c.args.end());
    Options with;
    ASSERT_EQ(std::nullopt, parse(args, with));
    EXPECT_TRUE(c.set(with));
    if (c.alone.empty()) continue;
    // Parsed here, not run: a command line wrongly taken would run the
    // programs on this machine.
    Options alone;
    // The complaint is written by this very process, so the capture has to begin before the parse
    // and be collected after it. Each capture must be ended before the next row begins another.
    testing::internal::CaptureStderr();
    EXPECT_EQ(zrun::EXIT_USAGE, parse(c.args, alone));
    EXPECT_EQ(c.alone, testing::internal::GetCapturedStderr());
  }
}

// The usage lists every option once, and says which belong to a kernel
// and which go only with another.
TEST(Options, UsageListsEveryOption) {
  // Help that was asked for goes to stdout with status 0, and -h must give the same text. The
  // usage after a mistake, further down, goes to stderr.
  zt::RunResult help = zt::run({zrt::runner(), "--help"});
  EXPECT_EQ(0, help.exit_code());
  EXPECT_EQ("", help.err);
  zt::RunResult h = zt::run({zrt::runner(), "-h"});
  EXPECT_EQ(0, h.exit_code());
  EXPECT_EQ(help.out, h.out);

  // A multiset, so that an option listed twice in the help is a difference too; a set would hide
  // it.
  std::multiset<std::string> listed;
  for (const std::string& line : zt::lines(help.out)) {
    std::smatch m;
    // Only a line that starts with exactly two spaces and then the option counts as its entry.
    // Options named within the running text or on lines indented further are passed over.
    if (std::regex_match(line, m, std::regex("  (--[a-z-]+)\\b.*"))) listed.insert(m[1]);
  }
  // --help sets no field and so has no row in option_cases; it is added by hand.
  std::multiset<std::string> options = {"--help"};
  for (const OptionCase& c : option_cases()) options.insert(c.args[0]);
  EXPECT_EQ(options, listed);

  // The sentences looked for may be wrapped over several lines of the help. Each newline becomes
  // one space, so a wrapped sentence is found only if its next line starts without indentation.
  std::string text = std::regex_replace(help.out, std::regex("\n"), " ");
  // substr(10, size - 11) drops the 10 characters of "zute-run: " and the final newline, and a
  // full stop takes the newline's place: "--kcidb-origin, ... go with --kcidb FILE." The s suffix
  // on the last text is needed, as a braced list in a range-for must hold a single type.
  for (const std::string& said :
       {KERNEL_ONLY.substr(10, KERNEL_ONLY.size() - 11) + ".",
        KCIDB_ONLY.substr(10, KCIDB_ONLY.size() - 11) + ".",
        "--modules, --guest, --guest-arch, --kcidb-tree, --kcidb-commit, --kcidb-repo and "
        "--kcidb-branch after a --kernel are that kernel's;"s})
    EXPECT_NE(std::string::npos, text.find(said)) << said << "\n" << help.out;

  // A wrong option: getopt's complaint, the usage and status 2.
  zt::RunResult bad = zt::run({zrt::runner(), "--kernel"});
  EXPECT_EQ(2, bad.exit_code());
  // getopt starts its message with argv[0], here the path the runner was started by, where the
  // runner's own complaints start with "zute-run:".
  EXPECT_EQ(zrt::runner() + ": option '--kernel' requires an argument\n" + help.out, bad.err);
  EXPECT_EQ("", bad.out);
}

// Position decides the owner: an option that can be a kernel's own goes to the nearest --kernel
// before it, and one given ahead of the first --kernel is a default that a kernel's own value
// replaces.
TEST(Options, KernelOptionsBelongToTheKernelBeforeThem) {
  struct Case {
    std::vector<std::string> args;
    std::vector<KernelChoice> kernels;
  };
  // The expected fields are image, modules, guest directory, guest architecture and source, the
  // source being tree, commit, repo and branch; an empty one was not given. In the last case
  // "stable" is a default: A keeps it and adds its own commit, while B replaces it with "mainline"
  // and has no commit, because A's is not passed on.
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
  // One kernel is also the single run's, with the KCIDB source given
  // after it as well as before.
  Options sourced;
  // The tree is given before the kernel, the commit and branch after it. All three must meet in
  // one source, with the repo left empty.
  ASSERT_EQ(std::nullopt, parse({"--kcidb", "f", "--kcidb-tree", "stable", "--kernel", "A",
                                 "--kcidb-commit", HASH, "--kcidb-branch", "linux-6.1.y"},
                                sourced));
  EXPECT_EQ((zrun::KernelSource{"stable", HASH, "", "linux-6.1.y"}), sourced.source);
  // The source is held in two places, and for a single kernel both must have the merged values.
  EXPECT_EQ(sourced.source, sourced.vm.source);
  // One kernel is also the single run's.
  Options one;
  ASSERT_EQ(std::nullopt, parse({"--modules", "M", "--guest", "G", "--kernel", "A"}, one));
  EXPECT_EQ("A", one.vm.image);
  EXPECT_EQ("M", one.vm.modules_dir);
  EXPECT_EQ("G", one.vm.guest_dir);
  // Without --guest-arch the field stays unset instead of being filled with some default
  // architecture.
  EXPECT_EQ(std::nullopt, one.vm.guest_arch);
  Options compat;
  ASSERT_EQ(std::nullopt, parse({"--kernel", "A", "--guest-arch", "i386"}, compat));
  // Stops the test before the next line would dereference an empty optional.
  ASSERT_TRUE(compat.vm.guest_arch);
  EXPECT_STREQ("i386", zrun::arch_name(*compat.vm.guest_arch));
}

// Here the shared options come after the second --kernel, where --modules or --guest would be B's
// alone, and must still be taken for the whole run.
TEST(Options, KernelsShareEveryOptionButTheirOwn) {
  Options o;
  // Each --qemu carries one argument, so "-smp" and its value take two of them; "-smp" is taken as
  // a value despite its dash because --qemu requires one. --strict and the --kcidb options have
  // the --expect and --kcidb they need, and the two words at the end are program names.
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
  // The order has to be kept, since QEMU reads "sockets=1" as the value of the "-smp" before it.
  EXPECT_EQ((std::vector<std::string>{"-smp", "sockets=1"}), o.vm.qemu_args);
  ASSERT_TRUE(o.vm.arch);
  EXPECT_STREQ("x86_64", zrun::arch_name(*o.vm.arch));
  EXPECT_EQ(zrun::VmOptions::Accel::tcg, o.vm.accel);
  // Limits holds the timeout first, then the grace period.
  EXPECT_EQ((zrun::Limits{std::chrono::seconds(20), std::chrono::seconds(3)}), o.limits);
  EXPECT_EQ(std::vector<std::string>{"known"}, o.expect_files);
  EXPECT_TRUE(o.strict);
  EXPECT_EQ((std::vector<std::string>{"lenprobe", "viewmount"}), o.names);
  EXPECT_EQ("R", o.results_dir);
  EXPECT_EQ("R/kcidb.json", o.kcidb_file);
  EXPECT_EQ("lab", o.kcidb_origin);
  EXPECT_EQ("job", o.kcidb_id);
}

// Each command line is given to the real runner, which must stop with status 2, its one complaint
// on stderr and nothing on stdout. Unlike getopt's complaints, these are not followed by the
// usage.
TEST(Options, SeveralKernelsCommandLineMistakes) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // An arm64 Image header, and nothing behind it.
  zt::TempDir dir;
  // 256 zero bytes, with the four bytes at 0x38 overwritten in place by the magic number that
  // marks an arm64 Image. The architecture check needs a real file to read, which the name "A" in
  // other cases is not meant to be.
  std::string arm(0x100, '\0');
  arm.replace(0x38, 4, "ARM\x64");
  // The unnamed stream is closed at the end of this statement, so the header is on disk before any
  // runner opens the file.
  std::ofstream(dir.path() + "/Image") << arm;
  const std::string image = dir.path() + "/Image";
  // Numbers are tried just outside their range, such as 0 for --jobs and 1048577 where 1048576 is
  // the most, and "2m" shows that a number followed by other text is refused, not read as 2. With
  // --guest-arch given before both kernels, the default is checked against the image just as a
  // kernel's own value is.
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
      // Each bad value is said with its own option's name.
      {{"--kernel", "A", "--memory", "1048577"},
       "zute-run: --memory wants a whole number from 1 up to 1048576, not '1048577'\n"},
      {{"--kernel", "A", "--cpus", "-1"},
       "zute-run: --cpus wants a whole number from 1 up to 256, not '-1'\n"},
      {{"--kernel", "A", "--boot-timeout", "2m"},
       "zute-run: --boot-timeout wants a whole number of seconds from 1 up, not '2m'\n"},
      {{"--kernel", "A", "--arch", "mips"},
       "zute-run: --arch wants one of " + zrun::arch_names() + ", not 'mips'\n"},
      {{"--kernel", "A", "--accel", "xen"},
       "zute-run: --accel wants auto, kvm or tcg, not 'xen'\n"},
      // A kernel's own source is checked as the shared one is.
      {{"--kcidb", "f", "--kernel", "A", "--kcidb-commit", "xyz"},
       "zute-run: --kcidb-commit wants the full commit hash, 40 lower-case hex digits\n"},
      {{"--kcidb", "f", "--kernel", "A", "--kernel", "B", "--kcidb-commit", "xyz"},
       "zute-run: --kcidb-commit wants the full commit hash, 40 lower-case hex digits\n"},
      // Inside LAVA the runner runs on the kernel under test already.
      {{"--lava", "--kernel", "A"},
       "zute-run: --lava does not go with --kernel, --compare or --list\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {zrt::runner()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    zt::RunResult r = zt::run(argv);
    EXPECT_EQ(2, r.exit_code()) << c.error;
    EXPECT_EQ(c.error, r.err);
    EXPECT_EQ("", r.out);
  }
  // --bisect judges one kernel; with --bisect a usage error is a set-up
  // error, which stops the bisection.
  zt::RunResult r = zt::run({zrt::runner(), "--bisect", "--kernel", "A", "--kernel", "B"});
  EXPECT_EQ(zrun::EXIT_SETUP, r.exit_code());
  EXPECT_EQ("zute-run: --bisect goes with one --kernel\n", r.err);
}

}  // namespace
