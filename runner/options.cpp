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
    "       zute-run [--programs DIR] --list\n"
    "Runs the suite's programs one after another (all of them by default, in\n"
    "the order of DIR/programs.list), shows their TAP output and sums them up.\n"
    "  --programs DIR  the programs and their programs.list (default: beside\n"
    "                  zute-run, else its installed program directory)\n"
    "  --timeout S     seconds a program may run before it is stopped (default 300)\n"
    "  --grace S       seconds a stopped program gets after SIGTERM to put the\n"
    "                  machine back before SIGKILL (default 10)\n"
    "  --results DIR   keep NAME.tap, NAME.log and junit.xml in DIR\n"
    "  --list          list the programs, one line each\n"
    "Exit status: 0 no program failed, 1 a program failed or the run was\n"
    "stopped, 2 bad usage or the run could not be set up or recorded.\n";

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
  enum { PROGRAMS = 256, TIMEOUT, GRACE, RESULTS, LIST, HELP };
  static const option longs[] = {
      {"programs", required_argument, nullptr, PROGRAMS},
      {"timeout", required_argument, nullptr, TIMEOUT},
      {"grace", required_argument, nullptr, GRACE},
      {"results", required_argument, nullptr, RESULTS},
      {"list", no_argument, nullptr, LIST},
      {"help", no_argument, nullptr, HELP},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "h", longs, nullptr)) != -1) {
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
  return std::nullopt;
}

}  // namespace zrun
