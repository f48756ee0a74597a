#include "options.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "console.h"

namespace zrun {
namespace {

constexpr char USAGE[] =
    "Usage: zute-run [--programs DIR] [--timeout S] [--grace S] [--results DIR]\n"
    "                [--expect FILE]... [--strict] [PROGRAM...]\n"
    "       zute-run [--programs DIR] --list\n"
    "       zute-run --compare OLD NEW [--format text|json]\n"
    "Runs the suite's programs one after another (all of them by default, in\n"
    "the order of DIR/programs.list), shows their TAP output and sums them up.\n"
    "  --programs DIR  the programs and their programs.list (default: beside\n"
    "                  zute-run, else its installed program directory)\n"
    "  --timeout S     seconds a program may run before it is stopped (default 300)\n"
    "  --grace S       seconds a stopped program gets after SIGTERM to put the\n"
    "                  machine back before SIGKILL (default 10)\n"
    "  --results DIR   keep NAME.tap, NAME.log and junit.xml in DIR\n"
    "  --expect FILE   known results (repeatable), a line each: PROGRAM [TEST-GLOB]\n"
    "                  pass|fail|skip|flaky [kernel OP VERSION] [# reason];\n"
    "                  then only a regression (an unexpected failure) fails the run\n"
    "  --strict        with --expect, an expected failure that passed fails it too\n"
    "  --list          list the programs, one line each\n"
    "  --compare OLD NEW  the differences between two --results directories\n"
    "  --format F      of --compare: text (default) or json\n"
    "Exit status: 0 no program failed (with --expect: no regression), 1 a\n"
    "program failed or the run was stopped (--compare: a regression), 2 bad\n"
    "usage or the run could not be set up or recorded.\n";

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
std::optional<int> check_combination(Options& options, const char* format) {
  if (options.strict && options.expect_files.empty()) {
    complain("--strict needs --expect FILE");
    return EXIT_USAGE;
  }
  if (options.compare_old.empty()) {
    if (!format) return std::nullopt;
    complain("--format is for --compare");
    return EXIT_USAGE;
  }
  if (options.names.size() != 1 || !options.expect_files.empty() ||
      !options.results_dir.empty() || options.list) {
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
  enum { PROGRAMS = 256, TIMEOUT, GRACE, RESULTS, LIST, EXPECT, STRICT, COMPARE, FORMAT, HELP };
  static const option longs[] = {
      {"programs", required_argument, nullptr, PROGRAMS},
      {"expect", required_argument, nullptr, EXPECT},
      {"strict", no_argument, nullptr, STRICT},
      {"compare", required_argument, nullptr, COMPARE},
      {"format", required_argument, nullptr, FORMAT},
      {"timeout", required_argument, nullptr, TIMEOUT},
      {"grace", required_argument, nullptr, GRACE},
      {"results", required_argument, nullptr, RESULTS},
      {"list", no_argument, nullptr, LIST},
      {"help", no_argument, nullptr, HELP},
      {nullptr, 0, nullptr, 0},
  };
  const char* format = nullptr;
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
  return check_combination(options, format);
}

}  // namespace zrun
