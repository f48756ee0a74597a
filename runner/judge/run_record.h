// What is known about one program's run once it has ended: its TAP stream
// read line by line, its standard error placed beside the results it came
// with, and how it ended.
//
// A record is built from output chunks and an end, not from a process, so
// the same record serves a program run anywhere (run/events.h) and a stream that
// was recorded elsewhere and is judged afterwards.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/program_list.h"
#include "judge/tap_check.h"

namespace zrun {

// How a program's run ended, as far as it is known.
struct ProgramEnd {
  bool started = true;
  std::string start_error{};       // why it could not be started, or could not be watched
  std::optional<int> exit_code{};  // it exited with this status
  int signal = 0;                  // it was killed by this signal
  bool timed_out = false;          // it ran past the time limit and was stopped
  std::chrono::seconds time_limit{0};
  int stop_signal = 0;              // the runner was asked to stop with it, and stopped the program
  double seconds = 0;               // from start to its end (or to giving up on it)
  unsigned leftovers = 0;           // processes it left running, ended by the runner
  std::vector<pid_t> unkillable{};  // processes that outlived SIGKILL
  // The kernel went down while it ran: its own lines saying why (the
  // panic or oops line first), or one line saying how the machine ended.
  std::vector<std::string> kernel_down{};
  bool operator==(const ProgramEnd&) const = default;
};

// One result line and the output that came with it.
struct CaseRecord {
  TapResult result;
  std::string out;  // standard output lines before it (diagnostics)
  std::string err;  // standard error written during its test
  double seconds;
};

class RunRecord {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RunRecord(Program program, std::chrono::system_clock::time_point started =
                                          std::chrono::system_clock::now());

  // out: what the program wrote on standard output since the last call;
  // err: what it wrote on standard error, read right after out (so written
  // before the first result line in out).
  void output(std::string_view out, std::string_view err);
  // The end of the program's output and how the program ended.
  void finish(const ProgramEnd& end);

  const Program& program() const { return program_; }
  std::chrono::system_clock::time_point started() const { return started_; }
  const ProgramEnd& end() const { return end_; }
  const TapChecker& tap() const { return checker_; }
  // Every result line, in order, with its output.
  const std::vector<CaseRecord>& cases() const { return cases_; }
  // Output after the last result line.
  const std::string& trailing_out() const { return pending_out_; }
  const std::string& trailing_err() const { return pending_err_; }
  // Seconds from the record's making to finish() on this host's clock, the
  // clock the results' seconds are measured on (a booted program's own
  // seconds are the guest's).
  double host_seconds() const { return std::chrono::duration<double>(ended_ - begun_).count(); }
  // After finish(): how many results the plan promised and the program
  // never reported (it crashed, overran or was stopped), at most max (a
  // plan is the program's word); 0 for a program that skipped the rest of
  // its plan.
  uint32_t never_reported(uint32_t max) const;

 private:
  void line(std::string_view text, std::string_view err, bool& err_placed);

  Program program_;
  std::chrono::system_clock::time_point started_;
  ProgramEnd end_;
  TapChecker checker_;
  std::string partial_;
  std::string pending_out_, pending_err_;
  std::vector<CaseRecord> cases_;
  Clock::time_point begun_, last_, ended_;
  bool rest_skipped_ = false;
};

}  // namespace zrun
