// The programs run on this machine, one after another, as a source of run
// events.
#pragma once

#include <string>
#include <vector>

#include "base/program_list.h"
#include "process/process.h"
#include "run/events.h"

namespace zrun {

// This machine's kernel release, machine and host name, and now.
RunInfo this_machine(const std::string& programs_from);

// Runs dir/NAME for each program in turn (run_program), reporting to
// events, from run_started to run_ended. A stop signal on signal_fd (from
// prepare_runner) ends the run: the program running is stopped, the rest
// are not started.
void run_here(const RunInfo& info, const std::string& dir, const std::vector<Program>& programs,
              const Limits& limits, int signal_fd, RunEvents& events);

}  // namespace zrun
