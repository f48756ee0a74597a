// zute-run's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace zrun {

constexpr int EXIT_PASSED = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

struct Options {
  std::string programs_dir;
  std::string results_dir;
  Limits limits;
  bool list = false;
  std::vector<std::string> names;
};

// Reads the command line into options. Returns the status to exit with
// when the command line is all done (--help) or wrong (said on standard
// error), or nothing to go on.
std::optional<int> parse_options(int argc, char** argv, Options& options);

}  // namespace zrun
