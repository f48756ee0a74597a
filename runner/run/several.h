// Several kernels side by side: each kernel's run is this same zute-run
// started again for that kernel alone (--report-lines), in a process group
// of its own that dies with this one. A kernel's run is then exactly a
// single run, with its own results directory, and one that fails (does not
// boot, crashes) ends its own column, not the others. Its lines go to its
// column (report/lines.h); what it says on standard error is shown with
// the kernel's label.
#pragma once

#include <string>
#include <vector>

#include "report/lines.h"

namespace zrun {

// Guests at a time when --jobs is not given: as many as the processors
// this process may use and the available memory hold (each guest takes its
// processors and its memory plus qemu's own), at least one and at most one
// per kernel.
unsigned default_jobs(size_t kernels, unsigned cpus, unsigned memory_mib);

// Runs self with each command's arguments, jobs at a time in the order
// given, feeding each one's lines to its column and showing what they say
// as they say it. A stop signal on signal_fd (prepare_runner) is passed on
// to the runs going on, and the runs not begun are not begun (their
// columns keep status -1). Returns when every run begun has ended.
void run_kernels(const std::string& self, const std::vector<std::vector<std::string>>& commands,
                 unsigned jobs, int signal_fd, std::vector<KernelColumn>& columns);

}  // namespace zrun
