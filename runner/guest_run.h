// A run inside a kernel booted under qemu (vm.h), reported exactly as a run
// on this machine: the first line (with the guest's kernel release, the
// qemu binary and KVM or TCG), each program's TAP as it comes, the
// summary, the exit status, and with --results DIR the same files plus
// console.log, the whole serial console. junit.xml names the guest's
// kernel release.
#pragma once

#include <string>

#include "options.h"

namespace zrun {

// Runs options.names (all programs when empty) inside options.vm.image.
// program_dir is where the runner's own programs are; the guest part is
// looked for there unless --guest names it. Returns the exit status.
int run_in_kernel(const Options& options, const std::string& program_dir);

}  // namespace zrun
