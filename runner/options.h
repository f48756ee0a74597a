// zute-run's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "process/process.h"
#include "report/run.h"
#include "vm/vm_run.h"

namespace zrun {

struct Options {
  std::string programs_dir;
  std::string results_dir;
  Limits limits;
  bool list = false;
  std::vector<std::string> expect_files;
  bool strict = false;
  std::string compare_old;  // set: compare it with the one name given
  bool json = false;
  bool lava = false;    // also report to LAVA (lava.h)
  bool bisect = false;  // exit statuses for git bisect run
  std::vector<std::string> names;
  VmOptions vm;  // vm.image empty: run on this kernel
};

// Reads the command line into options. Returns the status to exit with
// when the command line is all done (--help) or wrong (said on standard
// error), or nothing to go on. With --compare, names holds the new
// directory alone.
std::optional<int> parse_options(int argc, char** argv, Options& options);

}  // namespace zrun
