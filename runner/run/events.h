// A run as a stream of events, the same from wherever the programs run: on
// this machine (local.h), inside a kernel booted under qemu (vm/vm_run.h),
// or in a process of its own that sends them on (event_stream.h, for
// several kernels side by side). A source calls these in order:
//
//   run_started, then per program program_started, program_output...,
//   program_ended; note and console at any time; run_ended once, last.
//
// A source that cannot start the run at all (the kernel did not boot)
// calls run_ended without run_started; the consumer then knows the place
// from the run's set-up. Everything that reports consumes
// this one stream (report/run.h), so a report works alike for every place
// a run can happen, and is tested by feeding it scripted events.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "judge/run_record.h"
#include "process/process.h"

namespace zrun {

// What the user can tell about a kernel's source (--kcidb-tree, ...).
struct KernelSource {
  std::string tree;    // "mainline", "stable", ...
  std::string commit;  // the full git commit hash, 40 hex digits
  std::string repo;    // https://...
  std::string branch;
  bool operator==(const KernelSource&) const = default;
};

// Where and when the run happens: everything a report says of the place,
// so that no reporter has to ask.
struct RunInfo {
  std::string kernel{};  // the kernel's release
  std::string hostname{};
  std::chrono::system_clock::time_point start{};
  std::string programs_from{};  // the program directory, or the guest part's
  std::string machine{};        // uname's machine ("x86_64", "aarch64")
  // The kernel's banner ("Linux version RELEASE (BUILDER) (COMPILER, LINKER)
  // #..."): /proc/version here, the console's line in a booted kernel.
  std::string banner{};
  KernelSource source{};
  // A kernel booted under qemu: its image, its architecture in the
  // kernel's own words ("x86_64", "arm64"), the programs' architecture when
  // it is not the kernel's own (32-bit programs through its compat layer:
  // "i386"), the qemu binary, the accelerator it ran with (KVM, else TCG),
  // the machine's size, the configuration file read for it, and the
  // seconds the kernel took to reach the suite. All empty here.
  std::string image{};
  std::string arch{};
  std::string programs_arch{};
  std::string qemu{};
  bool kvm = false;
  unsigned cpus = 0, memory_mib = 0;
  std::string config{};
  double boot_seconds = 0;
  bool operator==(const RunInfo&) const = default;
};

// How a run ended. What the kernel did (died, not_booted) is told apart
// from what the harness could not do (not_set_up, harness): the harness's
// troubles never count against the kernel.
struct RunEnd {
  enum class How {
    finished,    // every program ran
    stopped,     // the runner was asked to stop (stop_signal)
    died,        // the kernel went down during the run (a panic, a halt, a restart)
    not_booted,  // the kernel did not reach the suite
    no_suite,    // the kernel booted but the suite could not run there
    not_set_up,  // zute-run could not set the run up, or qemu could not start
                 // the machine: the kernel never ran
    harness,     // the harness lost the run once the kernel ran: qemu failed,
                 // the guest fell silent, the host was too slow to boot it
                 // in time; nothing sure is known of the kernel
  } how = How::finished;
  int stop_signal = 0;
  std::string message;                  // what went wrong, for people
  std::vector<std::string> last_lines;  // the console's last lines, when they tell why
  // The kernel's own account of going down (its panic or oops line first,
  // then what followed), when it gave one.
  std::vector<std::string> kernel_lines{};
  bool operator==(const RunEnd&) const = default;
};

// How a run ended in one word ("finished", "stopped", "died", "not-booted",
// "no-suite", "not-set-up", "harness"), and back.
const char* how_word(RunEnd::How how);
std::optional<RunEnd::How> how_named(std::string_view word);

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
