// Several kernels side by side: each kernel's run goes on in a process of
// its own (a copy of this one, which has already read the image and set
// the run up), sending its events back over a pipe (event_stream.h), so
// that a kernel that fails (does not boot, crashes) ends its own run and
// not the others. This side feeds each kernel's events to that kernel's
// consumer as they come, and shows what the run says on standard error
// with the kernel's label.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "run/events.h"

namespace zrun {

// Guests at a time when --jobs is not given: as many as the processors
// this process may use and the available memory hold (each guest takes its
// processors and its memory plus qemu's own), at least one and at most one
// per kernel.
unsigned default_jobs(size_t kernels, unsigned cpus, unsigned memory_mib);

// The source of a kernel's run, run in the kernel's own process: it sends
// every event of the run to events, run_started to run_ended.
using RunSource = std::function<void(RunEvents& events)>;

struct KernelRun {
  std::string label;  // "1", "2", ...
  // Called in this process when the kernel's turn comes: sets its run up
  // and returns the consumer of its events, with the source to run in a
  // process of its own; or the consumer with no source when the run could
  // not be set up and has been ended already.
  std::function<std::pair<RunEvents*, RunSource>()> begin;
  // After run_kernels: whether its turn came, and whether its process
  // ended before its run did (it died: the run was ended for it).
  bool begun = false;
  bool lost = false;
};

// Runs the kernels' runs, jobs at a time in the order given. A stop signal
// on signal_fd (prepare_runner) is passed on to the runs going on, and the
// runs not begun are not begun. A run whose process ends before its
// run_ended is ended as died, with how the process ended. Returns when
// every run begun has ended.
void run_kernels(std::vector<KernelRun>& kernels, unsigned jobs, int signal_fd);

}  // namespace zrun
