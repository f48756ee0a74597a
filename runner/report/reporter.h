// What a run's reports consume: the run's events, with each program judged
// once as it ends (its record, verdict and, with expectations, the class of
// each result). The console, the results files, JUnit and LAVA are each a
// Reporter; Run (run.h) feeds them all from one event stream.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/program_list.h"
#include "judge/expect_run.h"
#include "judge/run_record.h"
#include "judge/verdict.h"
#include "run/events.h"

namespace zrun {

// One program of the run, once it has ended or is known not to run.
struct ProgramReport {
  Program program;
  std::optional<RunRecord> record;  // absent: not run
  Verdict verdict;
  std::optional<ProgramJudgement> judged;  // with expectations
  bool lacks_root = false;  // it needs root, the runner is not root, and it did not pass
};

// The whole run, at its end.
struct RunReport {
  RunInfo info;
  std::string label;                    // of several kernels, this one's ("1", ...); else ""
  bool started = false;                 // run_started came (a kernel that did not boot has none)
  std::vector<ProgramReport> programs;  // every chosen program, in run order
  RunEnd end;
  // With expectations; shared, so that a copy of the report (and the
  // expectations its judgements point at) outlives the run.
  std::shared_ptr<const ExpectRun> expect;
  double seconds = 0;
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void run_started(const RunInfo&) {}
  virtual void note(const std::string&) {}
  virtual void program_started(const Program&) {}
  virtual void program_output(const Program&, std::string_view /*out*/, std::string_view /*err*/) {}
  // A result line of the running program, as soon as it was read (before
  // the program ends), with the output that came with it, and with
  // expectations how they class it (null without).
  virtual void result(const Program&, const CaseRecord&, const Judged* /*judged*/) {}
  virtual void program_ended(const ProgramReport&) {}
  virtual void console(std::string_view) {}
  virtual void run_ended(const RunReport&) {}
  // What could not be recorded (a results file that could not be written),
  // one sentence each: lost output, which fails the run.
  virtual std::vector<std::string> errors() const { return {}; }
  // Whether those errors are of the run's set-up rather than lost output (a
  // LAVA helper that does not work).
  virtual bool errors_are_setup() const { return false; }
};

}  // namespace zrun
