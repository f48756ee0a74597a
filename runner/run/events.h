// A run as a stream of events, the same from wherever the programs run: on
// this machine (local.h) or inside a kernel booted under qemu (vm/vm_run.h).
// A source calls these in order:
//
//   run_started, then per program program_started, program_output...,
//   program_ended; note and console at any time; run_ended once, last.
//
// A source that cannot start the run at all (the kernel did not boot)
// calls run_ended without run_started. Everything that reports consumes
// this one stream (report/run.h), so a report works alike for every place
// a run can happen, and is tested by feeding it scripted events.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "judge/run_record.h"
#include "process/process.h"

namespace zrun {

// Where and when the run happens.
struct RunInfo {
  std::string kernel{};  // the kernel's release
  std::string hostname{};
  std::chrono::system_clock::time_point start{};
  std::string programs_from{};  // the program directory, or the guest part's
  // The machine ("x86_64"); in a kernel booted under qemu also the qemu
  // binary, the accelerator and the seconds the kernel took to reach the
  // suite.
  std::string machine{};
  std::string qemu{};
  bool kvm = false;
  double boot_seconds = 0;
  // The kernel's banner ("Linux version RELEASE (BUILDER) (COMPILER, LINKER)
  // #..."): /proc/version here, the console's line in a booted kernel.
  std::string banner{};
};

// How a run ended.
struct RunEnd {
  enum class How {
    finished,    // every program ran
    stopped,     // the runner was asked to stop (stop_signal)
    died,        // the machine went down or stopped answering during the run
    not_booted,  // the kernel did not reach the suite, or qemu failed
    no_suite,    // the kernel booted but the suite could not run there
    not_set_up,  // zute-run could not set the run up: the kernel never started
  } how = How::finished;
  int stop_signal = 0;
  std::string message;                  // what went wrong, for people
  std::vector<std::string> last_lines;  // the console's last lines, when they tell why
};

class RunEvents {
 public:
  virtual ~RunEvents() = default;
  virtual void run_started(const RunInfo& info) = 0;
  // Something the source could not set up; the run goes on.
  virtual void note(const std::string& text) = 0;
  virtual void program_started(const std::string& name) = 0;
  // out: what the program wrote on standard output since the last call;
  // err: what it wrote on standard error, read right after out.
  virtual void program_output(std::string_view out, std::string_view err) = 0;
  virtual void program_ended(const ProgramEnd& end) = 0;
  // The bytes of a booted machine's serial console, as they come.
  virtual void console(std::string_view bytes) = 0;
  virtual void run_ended(const RunEnd& end) = 0;
};

// How a process ended, in the terms of a record.
ProgramEnd program_end(const ProcessEnd& end, const Limits& limits);

}  // namespace zrun
