// The consumer of a run's events: turns each program's output and end into
// its record, judges it (verdict, expectations) once, and hands the result
// to every reporter. The exit status of the run comes from here too, so a
// run here and a run in a booted kernel end alike.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/program_list.h"
#include "judge/expect_run.h"
#include "report/reporter.h"
#include "run/events.h"

namespace zrun {

struct RunSetup {
  std::vector<Program> programs{};  // the chosen programs, in run order
  bool root = true;                 // the runner runs as root
  // With expectations: every file's lines and the files' names.
  std::optional<std::vector<Expectation>> expectations{};
  std::vector<std::string> expect_files{};
  bool strict = false;
  // What to add to a program's skip reason ("CONFIG_X is off in this
  // kernel's configuration"), or "": where the run knows why a feature is
  // missing. cause is the program's own line saying what its kernel lacks
  // (skip_cause), or "". Without it (a run here, where the kernel's
  // configuration is not known) only such a line gives a hint.
  std::function<std::string(const std::string& program, const std::string& reason,
                            const std::string& cause)>
      skip_hint{};
  // Where the run is to happen, as known before it starts: the report's
  // info until the source's run_started says where it did (a kernel that
  // never reaches the suite never says).
  RunInfo place{};
  // Which of several kernels this run is ("1", "2", ...: its place on the
  // command line), "" for a run alone.
  std::string label{};
};

class Run : public RunEvents {
 public:
  Run(RunSetup setup, std::vector<Reporter*> reporters);

  void run_started(const RunInfo& info) override;
  void note(const std::string& text) override;
  void program_started(const std::string& name) override;
  void program_output(std::string_view out, std::string_view err) override;
  void program_ended(const ProgramEnd& end) override;
  void console(std::string_view bytes) override;
  void run_ended(const RunEnd& end) override;

  // After run_ended: 0 when no program failed (with expectations: no
  // regression; a kernel that went down under a program failed it), 1 when
  // one failed, the run was stopped or a results file could not be written,
  // 2 when the kernel did not reach the suite, the harness lost the run (qemu
  // failed, the host too slow) or a report could not be made (LAVA's
  // helpers).
  int exit_status() const;
  const RunReport& report() const { return report_; }

 private:
  // Hands the running program's results from index from on to the reporters.
  void report_cases(size_t from);
  void end_program(ProgramReport& p);
  void add_skip_hints(ProgramReport& p) const;
  void not_run_until(size_t index, const std::string& why);

  RunSetup setup_;
  std::vector<Reporter*> reporters_;
  std::shared_ptr<ExpectRun> expect_;
  RunReport report_;
  std::optional<ProgramReport> current_;
  size_t next_ = 0;  // the next program of setup_.programs to start or pass over
  std::chrono::steady_clock::time_point clock_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point program_clock_;
  std::vector<std::string> errors_;
  bool setup_errors_ = false;
  std::string console_line_;  // the console's line so far, until the banner came
};

// The programs of the list that need root, when the runner is not root.
std::vector<std::string> lacking_root(const std::vector<Program>& programs, bool root);

}  // namespace zrun
