// The run as it shows on the terminal: a first line saying what runs where,
// each program's TAP stream as it comes between a start and an end line
// (its standard error on the runner's), and the summary at the end.
#pragma once

#include "report/reporter.h"

namespace zrun {

class ConsoleReport : public Reporter {
 public:
  // programs: the chosen ones; rootless: those that need root the runner
  // lacks; expect_files: the expectations files, if any.
  ConsoleReport(const std::vector<Program>& programs, std::vector<std::string> rootless,
                std::vector<std::string> expect_files);

  void run_started(const RunInfo& info) override;
  void note(const std::string& text) override;
  void program_started(const Program& program) override;
  void program_output(const Program& program, std::string_view out, std::string_view err) override;
  void program_ended(const ProgramReport& report) override;
  void run_ended(const RunReport& report) override;

 private:
  size_t count_;
  std::vector<std::string> rootless_;
  std::vector<std::string> expect_files_;
};

// The first line of a run: "# zute-run: 7 programs from DIR on kernel K,
// started T", with the machine, qemu and boot time of a booted kernel.
std::string first_line(const RunInfo& info, size_t programs);

}  // namespace zrun
