#include "options.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "report/console.h"

namespace zrun {
namespace {

constexpr char USAGE[] =
    "Usage: zute-run [--programs DIR] [--timeout S] [--grace S] [--results DIR] [--lava]\n"
    "                [--expect FILE]... [--strict] [PROGRAM...]\n"
    "       zute-run --kernel IMAGE [--modules DIR] [--arch ARCH] [--memory MiB] [--cpus N]\n"
    "                [--boot-timeout S] [--qemu ARG]... [--guest DIR] [--timeout S]\n"
    "                [--grace S] [--results DIR] [--expect FILE]... [--strict] [PROGRAM...]\n"
    "       zute-run [--programs DIR] --list\n"
    "       zute-run --compare OLD NEW [--format text|json]\n"
    "Runs the suite's programs one after another (all of them by default, in\n"
    "the order of DIR/programs.list), shows their TAP output and sums them up.\n"
    "With --kernel it boots IMAGE under qemu and runs them in there instead.\n"
    "  --programs DIR  the programs and their programs.list (default: beside\n"
    "                  zute-run, else its installed program directory)\n"
    "  --timeout S     seconds a program may run before it is stopped (default 300)\n"
    "  --grace S       seconds a stopped program gets after SIGTERM to put the\n"
    "                  machine back before SIGKILL (default 10)\n"
    "  --results DIR   keep NAME.tap, NAME.log and junit.xml in DIR (and with\n"
    "                  --kernel the whole serial console in console.log)\n"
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
    "  --list          list the programs, one line each\n"
    "  --compare OLD NEW  the differences between two --results directories\n"
    "  --format F      of --compare: text (default) or json\n"
    "  --kernel IMAGE  an x86_64 bzImage or an arm64 Image (also gzip-compressed)\n"
    "  --modules DIR   its lib/modules/VERSION tree: the modules the programs\n"
    "                  need are packed with their dependencies and loaded first\n"
    "  --arch ARCH     x86_64 or arm64, instead of what the image says\n"
    "  --memory MiB    the machine's memory (default 1024)\n"
    "  --cpus N        its processors (default 2)\n"
    "  --boot-timeout S  seconds the kernel may take to reach the suite (default 120)\n"
    "  --qemu ARG      one more argument for qemu (repeatable)\n"
    "  --guest DIR     the static zute-init, programs.list and programs for the\n"
    "                  image's architecture (default: guest-ARCH in the program\n"
    "                  directory, or the program directory itself)\n"
    "Exit status: 0 no program failed (with --expect: no regression), 1 a\n"
    "program failed or the run was stopped (--compare: a regression), 2 bad\n"
    "usage or the run could not be set up or recorded.\n";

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
std::optional<int> check_combination(Options& options, const char* format, bool guest_options) {
  if (guest_options && options.vm.image.empty()) {
    complain(
        "--modules, --arch, --memory, --cpus, --boot-timeout, --qemu and --guest go with "
        "--kernel");
    return EXIT_USAGE;
  }
  if (!options.vm.image.empty() &&
      (options.list || !options.programs_dir.empty() || !options.compare_old.empty())) {
    complain("--kernel does not go with --list, --programs (use --guest) or --compare");
    return EXIT_USAGE;
  }
  if (options.lava && (!options.vm.image.empty() || !options.compare_old.empty() || options.list)) {
    // Inside LAVA the runner already runs on the kernel under test.
    complain("--lava does not go with --kernel, --compare or --list");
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
      options.list) {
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
    GUEST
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
      {"guest", required_argument, nullptr, GUEST},
      {"expect", required_argument, nullptr, EXPECT},
      {"strict", no_argument, nullptr, STRICT},
      {"compare", required_argument, nullptr, COMPARE},
      {"format", required_argument, nullptr, FORMAT},
      {"timeout", required_argument, nullptr, TIMEOUT},
      {"grace", required_argument, nullptr, GRACE},
      {"results", required_argument, nullptr, RESULTS},
      {"list", no_argument, nullptr, LIST},
      {"lava", no_argument, nullptr, LAVA},
      {"help", no_argument, nullptr, HELP},
      {nullptr, 0, nullptr, 0},
  };
  const char* format = nullptr;
  bool guest_options = false;  // an option that only goes with --kernel
  int c;
  while ((c = getopt_long(argc, argv, "h", longs, nullptr)) != -1) {
    guest_options = guest_options || (c > KERNEL && c <= GUEST);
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
        options.vm.image = optarg;
        break;
      case MODULES:
        options.vm.modules_dir = optarg;
        break;
      case GUEST:
        options.vm.guest_dir = optarg;
        break;
      case QEMU:
        options.vm.qemu_args.emplace_back(optarg);
        break;
      case ARCH:
        options.vm.arch = parse_arch(optarg);
        if (!options.vm.arch) {
          complain("--arch wants x86_64 or arm64, not '%s'", optarg);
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
  return check_combination(options, format, guest_options);
}

}  // namespace zrun
