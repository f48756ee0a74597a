#include "options.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/output.h"

namespace zrun {
namespace {

constexpr char USAGE[] =
    "Usage: zute-run [--programs DIR] [--timeout S] [--grace S] [--results DIR] [--lava]\n"
    "                [--expect FILE]... [--strict] [KCIDB OPTIONS] [PROGRAM...]\n"
    "       zute-run --kernel IMAGE [--modules DIR] [--kernel IMAGE [--modules DIR]]...\n"
    "                [--jobs N] [--arch ARCH] [--memory MiB] [--cpus N] [--boot-timeout S]\n"
    "                [--accel A] [--qemu ARG]... [--guest DIR] [--timeout S] [--grace S]\n"
    "                [--results DIR] [--expect FILE]... [--strict] [--bisect]\n"
    "                [KCIDB OPTIONS] [PROGRAM...]\n"
    "       zute-run [--programs DIR] --list\n"
    "       zute-run --compare OLD NEW [--format text|json]\n"
    "       zute-run --restore\n"
    "       zute-run --arches | --image-arch IMAGE\n"
    "Runs the suite's programs one after another (all of them by default, in\n"
    "the order of DIR/programs.list), shows their TAP output and sums them up.\n"
    "With --kernel it boots IMAGE under qemu and runs them in there instead;\n"
    "with several, it boots them side by side and ends with a matrix.\n"
    "  --programs DIR  the programs and their programs.list (default: beside\n"
    "                  zute-run, else its installed program directory)\n"
    "  --timeout S     seconds a program may run before it is stopped (default 300)\n"
    "  --grace S       seconds a stopped program gets after SIGTERM to put the\n"
    "                  machine back before SIGKILL (default 10)\n"
    "  --results DIR   keep NAME.tap, NAME.log and junit.xml in DIR (and with\n"
    "                  --kernel the whole serial console in console.log); with\n"
    "                  several kernels, one subdirectory N-IMAGENAME per kernel\n"
    "  --expect FILE   known results (repeatable), a line each: PROGRAM [TEST-GLOB]\n"
    "                  pass|fail|skip|flaky [kernel OP VERSION] [# reason];\n"
    "                  then only a regression (an unexpected failure) fails the run\n"
    "  --strict        with --expect, an expected failure that passed fails it too\n"
    "  --lava          inside a LAVA test definition: also report, as they come,\n"
    "                  each program's start (PROGRAM.started), every result\n"
    "                  (PROGRAM.TEST) and each program's verdict (PROGRAM), in a\n"
    "                  test set PROGRAM, and the exit status (zute-run, with the\n"
    "                  status as its measurement) through lava-test-case, then\n"
    "                  exit 0 so that LAVA's test shell goes on\n"
    "  --bisect        with --kernel, exit statuses for `git bisect run`: 0 good,\n"
    "                  1 bad (a failure; with --expect a regression), 125 this\n"
    "                  kernel cannot be tested (it does not boot or reach the\n"
    "                  suite), 128 a set-up error that stops the bisection\n"
    "  --list          list the programs, one line each\n"
    "  --compare OLD NEW  the differences between two --results directories\n"
    "  --format F      of --compare: text (default) or json\n"
    "  --restore       put back what programs that were killed (SIGKILL) left\n"
    "                  changed in the machine, and say what (as root)\n"
    "  --arches        the architectures whose kernels it boots, a line each:\n"
    "                  name, Debian's name, cross compiler triplet, qemu and its\n"
    "                  Debian package, KCIDB's and LAVA's names, the compat one\n"
    "  --image-arch IMAGE  the architecture of a kernel image (or why it has none)\n"
    "  --kernel IMAGE  a kernel image of an architecture in --arches (also\n"
    "                  gzip-compressed); repeatable\n"
    "  --modules DIR   its lib/modules/VERSION tree: the modules the programs\n"
    "                  need are packed with their dependencies and loaded first\n"
    "  --jobs N        guests at a time with several kernels (default: what the\n"
    "                  cores and the free memory hold, at most one per kernel)\n"
    "  --arch ARCH     an architecture in --arches, instead of what the images say\n"
    "  --memory MiB    each machine's memory (default 1024)\n"
    "  --cpus N        its processors (default 2)\n"
    "  --boot-timeout S  seconds the kernel may take to reach the suite (default 120)\n"
    "  --accel A       auto (default: KVM where it works, else TCG), kvm or tcg\n"
    "  --qemu ARG      one more argument for qemu (repeatable)\n"
    "  --guest DIR     the static zute-init, programs.list and programs for the\n"
    "                  image's architecture (default: guest-ARCH in the program\n"
    "                  directory, or the program directory itself)\n"
    "KCIDB options (KernelCI's common report format, schema 5.3):\n"
    "  --kcidb FILE    write the run's checkouts, builds and tests to FILE\n"
    "  --kcidb-origin NAME  the CI system's name in the report (default zute)\n"
    "  --kcidb-id ID   the run's identifier (default: its start time and host)\n"
    "  --kcidb-tree NAME, --kcidb-commit HASH, --kcidb-repo URL, --kcidb-branch NAME\n"
    "                  the kernel's source: its tree (mainline, stable, ...), full\n"
    "                  git commit hash, https:// repository and branch\n"
    "--modules, --guest and the source options after a --kernel are that kernel's;\n"
    "given before the first --kernel they hold for every kernel that does not name\n"
    "its own. Every other option holds for every kernel.\n"
    "Exit status: 0 no program failed (with --expect: no regression), 1 a\n"
    "program failed or the run was stopped (--compare: a regression), 2 bad\n"
    "usage or the run could not be set up or recorded; with several kernels the\n"
    "highest of the kernels' statuses.\n";

std::optional<unsigned> parse_count(const char* text, unsigned high) {
  char* end;
  errno = 0;
  if (!isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
  unsigned long value = strtoul(text, &end, 10);
  if (errno || *end || value == 0 || value > high) return std::nullopt;
  return static_cast<unsigned>(value);
}

std::optional<std::chrono::seconds> parse_seconds(const char* text) {
  // Up to a year: a bound no run needs to pass, and far from overflow.
  constexpr unsigned long MAX = 366UL * 24 * 3600;
  char* end;
  errno = 0;
  if (!isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
  unsigned long value = strtoul(text, &end, 10);
  if (errno || *end || value == 0 || value > MAX) return std::nullopt;
  return std::chrono::seconds(value);
}

// Options that only make sense with others, and --compare's two
// directories without the options of a run.
std::optional<int> check_combination(Options& options, const char* format, bool guest_options,
                                     bool kcidb_options, int option_count) {
  if (options.restore && (option_count > 1 || !options.names.empty())) {
    complain("--restore takes no other option and no program");
    return EXIT_USAGE;
  }
  if ((options.arches || !options.image_arch.empty()) &&
      (option_count > 1 || !options.names.empty())) {
    complain("--arches and --image-arch take no other option and no program");
    return EXIT_USAGE;
  }
  if (guest_options && options.kernels.empty()) {
    complain(
        "--modules, --jobs, --arch, --memory, --cpus, --boot-timeout, --accel, --qemu, "
        "--guest and --guest-arch go with --kernel");
    return EXIT_USAGE;
  }
  if (!options.kernels.empty() &&
      (options.list || !options.programs_dir.empty() || !options.compare_old.empty())) {
    complain("--kernel does not go with --list, --programs (use --guest) or --compare");
    return EXIT_USAGE;
  }
  if (kcidb_options && options.kcidb_file.empty()) {
    complain(
        "--kcidb-origin, --kcidb-id, --kcidb-tree, --kcidb-commit, --kcidb-repo and "
        "--kcidb-branch go with --kcidb FILE");
    return EXIT_USAGE;
  }
  if (std::string problem = kcidb_origin_problem(options.kcidb_origin); !problem.empty()) {
    complain("--kcidb-origin %s, not '%s'", problem.c_str(), options.kcidb_origin.c_str());
    return EXIT_USAGE;
  }
  std::vector<const KernelSource*> sources = {&options.source};
  for (const KernelChoice& k : options.kernels) sources.push_back(&k.source);
  for (const KernelSource* source : sources) {
    if (std::string problem = kcidb_source_problem(*source); !problem.empty()) {
      complain("%s", problem.c_str());
      return EXIT_USAGE;
    }
  }
  if (options.list && !options.kcidb_file.empty()) {
    complain("--kcidb does not go with --list");
    return EXIT_USAGE;
  }
  if (options.lava && (!options.kernels.empty() || !options.compare_old.empty() || options.list)) {
    // Inside LAVA the runner already runs on the kernel under test.
    complain("--lava does not go with --kernel, --compare or --list");
    return EXIT_USAGE;
  }
  if (options.bisect && options.kernels.size() != 1) {
    complain("--bisect goes with one --kernel");
    return EXIT_USAGE;
  }
  if (options.strict && options.expect_files.empty()) {
    complain("--strict needs --expect FILE");
    return EXIT_USAGE;
  }
  if (options.compare_old.empty()) {
    if (!format) return std::nullopt;
    complain("--format is for --compare");
    return EXIT_USAGE;
  }
  if (options.names.size() != 1 || !options.expect_files.empty() || !options.results_dir.empty() ||
      options.list || !options.kcidb_file.empty()) {
    complain("--compare takes two results directories and no option but --format");
    return EXIT_USAGE;
  }
  std::string_view f = format ? format : "text";
  if (f != "text" && f != "json") {
    complain("--format wants text or json, not '%s'", format);
    return EXIT_USAGE;
  }
  options.json = f == "json";
  return std::nullopt;
}

}  // namespace

std::optional<int> parse_options(int argc, char** argv, Options& options) {
  enum {
    PROGRAMS = 256,
    TIMEOUT,
    GRACE,
    RESULTS,
    LIST,
    LAVA,
    BISECT,
    EXPECT,
    STRICT,
    COMPARE,
    FORMAT,
    HELP,
    KERNEL,
    MODULES,
    ARCH,
    MEMORY,
    CPUS,
    BOOT_TIMEOUT,
    QEMU,
    ACCEL,
    GUEST,
    GUEST_ARCH,
    JOBS,
    KCIDB_TREE,
    KCIDB_COMMIT,
    KCIDB_REPO,
    KCIDB_BRANCH,
    KCIDB,
    KCIDB_ORIGIN,
    KCIDB_ID,
    RESTORE,
    ARCHES,
    IMAGE_ARCH
  };
  static const option longs[] = {
      {"programs", required_argument, nullptr, PROGRAMS},
      {"kernel", required_argument, nullptr, KERNEL},
      {"modules", required_argument, nullptr, MODULES},
      {"arch", required_argument, nullptr, ARCH},
      {"memory", required_argument, nullptr, MEMORY},
      {"cpus", required_argument, nullptr, CPUS},
      {"boot-timeout", required_argument, nullptr, BOOT_TIMEOUT},
      {"qemu", required_argument, nullptr, QEMU},
      {"accel", required_argument, nullptr, ACCEL},
      {"guest", required_argument, nullptr, GUEST},
      {"guest-arch", required_argument, nullptr, GUEST_ARCH},
      {"jobs", required_argument, nullptr, JOBS},
      {"kcidb", required_argument, nullptr, KCIDB},
      {"kcidb-origin", required_argument, nullptr, KCIDB_ORIGIN},
      {"kcidb-id", required_argument, nullptr, KCIDB_ID},
      {"kcidb-tree", required_argument, nullptr, KCIDB_TREE},
      {"kcidb-commit", required_argument, nullptr, KCIDB_COMMIT},
      {"kcidb-repo", required_argument, nullptr, KCIDB_REPO},
      {"kcidb-branch", required_argument, nullptr, KCIDB_BRANCH},
      {"expect", required_argument, nullptr, EXPECT},
      {"strict", no_argument, nullptr, STRICT},
      {"compare", required_argument, nullptr, COMPARE},
      {"format", required_argument, nullptr, FORMAT},
      {"timeout", required_argument, nullptr, TIMEOUT},
      {"grace", required_argument, nullptr, GRACE},
      {"results", required_argument, nullptr, RESULTS},
      {"list", no_argument, nullptr, LIST},
      {"lava", no_argument, nullptr, LAVA},
      {"bisect", no_argument, nullptr, BISECT},
      {"restore", no_argument, nullptr, RESTORE},
      {"arches", no_argument, nullptr, ARCHES},
      {"image-arch", required_argument, nullptr, IMAGE_ARCH},
      {"help", no_argument, nullptr, HELP},
      {nullptr, 0, nullptr, 0},
  };
  const char* format = nullptr;
  bool guest_options = false;  // an option that only goes with --kernel
  bool kcidb_options = false;  // an option that only goes with --kcidb
  // The options that belong to one kernel: the last --kernel's, or before
  // the first the defaults for every kernel.
  KernelChoice defaults;
  auto own = [&]() -> KernelChoice& {
    return options.kernels.empty() ? defaults : options.kernels.back();
  };
  int option_count = 0;
  int c;
  while ((c = getopt_long(argc, argv, "h", longs, nullptr)) != -1) {
    guest_options = guest_options || (c > KERNEL && c <= JOBS);
    kcidb_options = kcidb_options || (c >= KCIDB_TREE && c <= KCIDB_ID && c != KCIDB);
    option_count++;
    switch (c) {
      case PROGRAMS:
        options.programs_dir = optarg;
        break;
      case RESULTS:
        options.results_dir = optarg;
        break;
      case LIST:
        options.list = true;
        break;
      case EXPECT:
        options.expect_files.emplace_back(optarg);
        break;
      case STRICT:
        options.strict = true;
        break;
      case COMPARE:
        options.compare_old = optarg;
        break;
      case FORMAT:
        format = optarg;
        break;
      case KERNEL:
        options.kernels.push_back({optarg, "", "", "", {}});
        break;
      case MODULES:
        own().modules_dir = optarg;
        break;
      case KCIDB_TREE:
        own().source.tree = optarg;
        break;
      case KCIDB_COMMIT:
        own().source.commit = optarg;
        break;
      case KCIDB_REPO:
        own().source.repo = optarg;
        break;
      case KCIDB_BRANCH:
        own().source.branch = optarg;
        break;
      case KCIDB:
        options.kcidb_file = optarg;
        break;
      case KCIDB_ORIGIN:
        options.kcidb_origin = optarg;
        break;
      case KCIDB_ID:
        options.kcidb_id = optarg;
        if (options.kcidb_id.empty()) {
          complain("--kcidb-id wants a name");
          return EXIT_USAGE;
        }
        break;
      case JOBS: {
        std::optional<unsigned> n = parse_count(optarg, 256);
        if (!n) {
          complain("--jobs wants a whole number from 1 up to 256, not '%s'", optarg);
          return EXIT_USAGE;
        }
        options.jobs = *n;
        break;
      }
      case GUEST_ARCH:
        if (std::optional<Arch> arch = parse_arch(optarg)) {
          own().guest_arch = arch_name(*arch);
        } else {
          complain("--guest-arch wants one of %s, not '%s'", arch_names().c_str(), optarg);
          return EXIT_USAGE;
        }
        break;
      case GUEST:
        own().guest_dir = optarg;
        break;
      case QEMU:
        options.vm.qemu_args.emplace_back(optarg);
        break;
      case ACCEL: {
        std::string_view a = optarg;
        if (a != "auto" && a != "kvm" && a != "tcg") {
          complain("--accel wants auto, kvm or tcg, not '%s'", optarg);
          return EXIT_USAGE;
        }
        options.vm.accel = a == "kvm"   ? VmOptions::Accel::kvm
                           : a == "tcg" ? VmOptions::Accel::tcg
                                        : VmOptions::Accel::automatic;
        break;
      }
      case ARCH:
        options.vm.arch = parse_arch(optarg);
        if (!options.vm.arch) {
          complain("--arch wants one of %s, not '%s'", arch_names().c_str(), optarg);
          return EXIT_USAGE;
        }
        break;
      case MEMORY:
      case CPUS: {
        // Bounds far beyond what a test machine needs, and within qemu's.
        unsigned high = c == MEMORY ? 1u << 20 : 256u;
        std::optional<unsigned> n = parse_count(optarg, high);
        if (!n) {
          complain("%s wants a whole number from 1 up to %u, not '%s'",
                   c == MEMORY ? "--memory" : "--cpus", high, optarg);
          return EXIT_USAGE;
        }
        (c == MEMORY ? options.vm.memory_mib : options.vm.cpus) = *n;
        break;
      }
      case BOOT_TIMEOUT: {
        std::optional<std::chrono::seconds> s = parse_seconds(optarg);
        if (!s) {
          complain("--boot-timeout wants a whole number of seconds from 1 up, not '%s'", optarg);
          return EXIT_USAGE;
        }
        options.vm.boot_timeout = *s;
        break;
      }
      case LAVA:
        options.lava = true;
        break;
      case BISECT:
        options.bisect = true;
        break;
      case ARCHES:
        options.arches = true;
        break;
      case IMAGE_ARCH:
        options.image_arch = optarg;
        break;
      case RESTORE:
        options.restore = true;
        break;
      case TIMEOUT:
      case GRACE: {
        std::optional<std::chrono::seconds> s = parse_seconds(optarg);
        if (!s) {
          complain("%s wants a whole number of seconds from 1 up, not '%s'",
                   c == TIMEOUT ? "--timeout" : "--grace", optarg);
          return EXIT_USAGE;
        }
        (c == TIMEOUT ? options.limits.timeout : options.limits.grace) = *s;
        break;
      }
      case HELP:
      case 'h':
        fputs(USAGE, stdout);
        return EXIT_PASSED;
      default:
        fputs(USAGE, stderr);
        return EXIT_USAGE;
    }
  }
  for (int i = optind; i < argc; i++) options.names.emplace_back(argv[i]);
  // What a kernel does not name itself comes from before the first --kernel.
  options.source = defaults.source;
  for (KernelChoice& k : options.kernels) {
    if (k.modules_dir.empty()) k.modules_dir = defaults.modules_dir;
    if (k.guest_dir.empty()) k.guest_dir = defaults.guest_dir;
    if (k.guest_arch.empty()) k.guest_arch = defaults.guest_arch;
    for (auto field :
         {&KernelSource::tree, &KernelSource::commit, &KernelSource::repo, &KernelSource::branch})
      if ((k.source.*field).empty()) k.source.*field = defaults.source.*field;
  }
  if (options.kernels.size() == 1) {
    options.vm.image = options.kernels[0].image;
    options.vm.modules_dir = options.kernels[0].modules_dir;
    options.vm.guest_dir = options.kernels[0].guest_dir;
    options.vm.guest_arch = parse_arch(options.kernels[0].guest_arch);
    options.source = options.kernels[0].source;
    options.vm.source = options.source;
  }
  return check_combination(options, format, guest_options, kcidb_options, option_count);
}

}  // namespace zrun
