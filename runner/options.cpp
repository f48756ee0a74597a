#include "options.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "console.h"

namespace zrun {
namespace {

constexpr char USAGE[] =
    "Usage: zute-run [--programs DIR] [--timeout S] [--grace S] [--results DIR] [PROGRAM...]\n"
    "       zute-run --kernel IMAGE [--modules DIR] [--arch ARCH] [--memory MiB] [--cpus N]\n"
    "                [--boot-timeout S] [--qemu ARG]... [--guest DIR] [--timeout S]\n"
    "                [--grace S] [--results DIR] [PROGRAM...]\n"
    "       zute-run [--programs DIR] --list\n"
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
    "  --list          list the programs, one line each\n"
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

    "Exit status: 0 no program failed, 1 a program failed or the run was\n"
    "stopped, 2 bad usage or the run could not be set up or recorded.\n";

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

}  // namespace

std::optional<int> parse_options(int argc, char** argv, Options& options) {
  enum {
    PROGRAMS = 256,
    TIMEOUT,
    GRACE,
    RESULTS,
    LIST,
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
      {"timeout", required_argument, nullptr, TIMEOUT},
      {"grace", required_argument, nullptr, GRACE},
      {"results", required_argument, nullptr, RESULTS},
      {"list", no_argument, nullptr, LIST},
      {"help", no_argument, nullptr, HELP},
      {nullptr, 0, nullptr, 0},
  };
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
  if (guest_options && options.vm.image.empty()) {
    complain("--modules, --arch, --memory, --cpus, --boot-timeout, --qemu and --guest go with "
             "--kernel");
    return EXIT_USAGE;
  }
  if (!options.vm.image.empty() && (options.list || !options.programs_dir.empty())) {
    complain("--kernel takes its programs from the guest part: use --guest, not %s",
             options.list ? "--list" : "--programs");
    return EXIT_USAGE;
  }
  return std::nullopt;
}

}  // namespace zrun
