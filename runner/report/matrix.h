// Several kernels in one command: each kernel's run is fed to a column of
// its own (a Reporter), which shows a line per program as its verdict
// arrives, labelled with the kernel ("# [2] lenprobe: PASS 16/16, exit
// status 0, 0.46 s"), and keeps what the matrix needs; at the end the
// matrix shows programs by kernels.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/output.h"
#include "judge/expect.h"
#include "report/reporter.h"

namespace zrun {

// One program on one kernel.
struct MatrixCell {
  Outcome result = Outcome::not_run;
  TapCounts counts;
  std::string exit = "-";
  double seconds = 0;
  std::optional<ClassCounts> classes;
};

// Whether two kernels' cells of a program say the same: result, counts,
// exit status and classes (not the time taken).
bool same_cell(const MatrixCell& a, const MatrixCell& b);

struct TestResult {
  std::string program, test;
  Outcome outcome;
};

// One kernel's column: a reporter of its run.
class KernelColumn : public Reporter {
 public:
  using Show = std::function<void(std::string_view lines)>;
  // label: "1", "2", ...: its place on the command line; image: the image
  // as given; show: where its lines go as they come (standard output).
  KernelColumn(std::string its_label, std::string its_image, Show show = zrun::show)
      : label(std::move(its_label)), image(std::move(its_image)), show_(std::move(show)) {}

  void run_started(const RunInfo& info) override;
  void note(const std::string& text) override;
  void program_ended(const ProgramReport& report) override;
  void run_ended(const RunReport& report) override;

  std::string label;
  std::string image;
  std::string release, machine;
  // The programs' architecture when they are not the kernel's own (32-bit
  // programs through its compat layer: "i386"), else "".
  std::string programs;
  std::optional<RunEnd::How> how;  // its end, once said
  std::string message;
  std::vector<std::string> last_lines, expect_lines;
  std::map<std::string, MatrixCell> cells;  // by program
  std::vector<TestResult> results;
  int status = -1;  // its exit status, once known; -1: its run never began

 private:
  Show show_;
};

// The cell as the matrix shows it: "PASS 16/16" (the results that passed
// of all), "SKIP", "NOTRUN", and with expectations the regressions, fixes
// and new skips ("FAIL 0/6 1 regress").
std::string cell_text(const MatrixCell& cell);

// The matrix: the kernels, a row per program with a cell per kernel, '*'
// before a row whose kernels differ, the tests whose results differ, each
// kernel's expectations lines and exit status, and the status of the whole.
std::string format_matrix(const std::vector<std::string>& programs,
                          const std::vector<KernelColumn>& columns);

// The exit status of several kernels: the highest of theirs.
int worst_status(const std::vector<KernelColumn>& columns);

}  // namespace zrun
