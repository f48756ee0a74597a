// zute-run's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "vm.h"

namespace zrun {

constexpr int EXIT_PASSED = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

struct Options {
  std::string programs_dir;
  std::string results_dir;
  Limits limits;
  bool list = false;
  std::vector<std::string> expect_files;
  bool strict = false;
  std::string compare_old;  // set: compare it with the one name given
  bool json = false;
  bool lava = false;     // also report to LAVA (lava.h)
  bool restore = false;  // put back what killed programs left changed, and nothing else
  std::vector<std::string> names;
  VmOptions vm;  // vm.image empty: run on this kernel
};

// Reads the command line into options. Returns the status to exit with
// when the command line is all done (--help) or wrong (said on standard
// error), or nothing to go on. With --compare, names holds the new
// directory alone.
std::optional<int> parse_options(int argc, char** argv, Options& options);

}  // namespace zrun
