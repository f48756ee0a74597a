// Running one program under a time limit, and making sure that nothing it
// started outlives it.
//
// The runner is a child subreaper: whatever a program leaves behind (its
// test children run in process groups of their own) is reparented to the
// runner, found through /proc and killed. A program that runs past its time
// limit, or is running when the runner is asked to stop, first gets SIGTERM
// (the memory programs put the machine's huge page pools back on it), then,
// after a grace period, SIGKILL.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "fd/unique_fd.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zrun {

// Receives a program's output as it arrives.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // out: what the program wrote on standard output since the last call;
  // err: what it wrote on standard error, read right after out. The error
  // output was written before any result line that out holds was written,
  // unless a next test began within the same instant.
  virtual void output(std::string_view out, std::string_view err) = 0;
  // Called every IDLE_INTERVAL while the program runs, whatever it writes,
  // so that a caller can tell someone it is still alive.
  virtual void idle() {}
};

constexpr std::chrono::seconds IDLE_INTERVAL{5};

struct Limits {
  std::chrono::seconds timeout{300};
  std::chrono::seconds grace{10};
  bool operator==(const Limits&) const = default;
};

struct ProcessEnd {
  bool started = false;
  std::string start_error;  // why it could not be started
  bool collected = false;   // its wait status is known
  int status = 0;           // wait status, when collected
  bool timed_out = false;
  int stop_signal = 0;            // the signal that made the runner stop it, if any
  double seconds = 0;             // from start to its end (or to giving up on it)
  unsigned leftovers = 0;         // processes still running after it ended, killed
  std::vector<pid_t> unkillable;  // processes that outlived SIGKILL and the grace period
  bool operator==(const ProcessEnd&) const = default;
};

// Makes the runner a child subreaper and routes SIGINT, SIGTERM, SIGHUP and
// SIGQUIT to a descriptor, so a stop request is handled between reads.
// SIGHUP ignored when this is called (under nohup) stays ignored, for the
// runner and for the programs it starts. Returns the descriptor, or -1 with
// errno.
int prepare_runner();

// The signal waiting on the descriptor from prepare_runner, or 0.
int pending_stop_signal(int signal_fd);

// Runs path with no arguments in a process group of its own and feeds its
// output to sink. signal_fd: the descriptor from prepare_runner.
ProcessEnd run_program(const std::string& path, const Limits& limits, int signal_fd,
                       OutputSink& sink);

// A process that runs beside the caller (qemu, a zute-run of one kernel):
// in a process group of its own, standard input /dev/null, standard output
// and error into pipes, the descriptors of pass as its 3, 4, ..., and sent
// death_signal when the caller dies. default_signals: it starts with no
// signal blocked and SIGPIPE at its default (else it inherits the caller's,
// such as the stop signals prepare_runner blocks).
struct ChildOptions {
  int death_signal = SIGKILL;
  bool default_signals = true;
  std::vector<int> pass{};
};

struct Child {
  pid_t pid = -1;  // -1: it could not be started, and start_error says why
  UniqueFd pidfd, out, err;
  std::string start_error;
};

Child start_child(const std::vector<std::string>& argv, const ChildOptions& options);

// Reads what is there into into; false (and the descriptor closed) at its end.
bool read_some(UniqueFd& fd, std::string& into);

// A wait status in words: "status 1", "signal Killed".
std::string describe_status(int status);

// The same with body run in the new process instead of a program: its
// return value is the process's exit status. The process is a copy of the
// caller (fork), so body has everything the caller set up; it must not
// return into the caller's own code, and it does not (the process ends
// with body, without the caller's exit handlers).
Child start_child(const std::function<int()>& body, const ChildOptions& options);

}  // namespace zrun
