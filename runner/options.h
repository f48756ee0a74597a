// zute-run's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "process/process.h"
#include "run/events.h"
#include "vm/vm_run.h"

namespace zrun {

// One --kernel and the options that belong to it.
struct KernelChoice {
  std::string image;
  std::string modules_dir;  // empty: no modules
  std::string guest_dir;    // empty: found beside the runner
  std::string guest_arch;   // the programs' architecture; empty: the kernel's own
  KernelSource source;
  bool operator==(const KernelChoice&) const = default;
};

struct Options {
  std::string programs_dir;
  std::string results_dir;
  Limits limits;
  bool list = false;
  std::vector<std::string> expect_files;
  bool strict = false;
  std::string compare_old;            // set: compare it with the one name given
  std::optional<std::string> format;  // --format as given
  bool json = false;                  // what --format says
  bool lava = false;                  // also report to LAVA (lava.h)
  bool bisect = false;                // exit statuses for git bisect run
  bool restore = false;    // put back what killed programs left changed, and nothing else
  bool arches = false;     // print the table of architectures, and nothing else
  std::string image_arch;  // print this image's architecture, and nothing else
  std::vector<std::string> names;
  // Every --kernel, in order; empty: run on this kernel. With one, vm.image
  // and vm.modules_dir are its own too.
  std::vector<KernelChoice> kernels;
  unsigned jobs = 0;       // guests at a time with several kernels; 0: from the cores and memory
  VmOptions vm;            // what every kernel's machine shares
  std::string kcidb_file;  // --kcidb FILE
  std::string kcidb_origin = "zute";
  std::string kcidb_id;  // empty: from the run's start and host
  KernelSource source;   // of this machine's kernel, or of a single --kernel
};

// Reads the command line into options. Returns the status to exit with
// when the command line is all done (--help) or wrong (said on standard
// error), or nothing to go on. With --compare, names holds the new
// directory alone.
std::optional<int> parse_options(int argc, char** argv, Options& options);

}  // namespace zrun
