// Several kernels in one command: each kernel's run is a zute-run of its
// own (run/several.h) that reports to the zute-run above it in lines, one
// per event; the one above reads them into a column per kernel, shows a
// line per program as its verdict arrives, and ends with the matrix,
// programs by kernels.
//
// A line is tab-separated fields (control bytes in a field appear as
// "\xNN"):
//
//   run      RELEASE MACHINE QEMU ACCEL BOOT_SECONDS
//   note     TEXT                         something the run could not set up
//   result   PROGRAM TEST OUTCOME         each TAP result, when its program ends
//   program  PROGRAM RESULT PASS FAIL XFAIL XPASS SKIP ERROR EXIT SECONDS CLASSES
//   problem  PROGRAM TEXT                 the summary's lines about the program
//   end      HOW MESSAGE                  how the run ended
//   last     LINE                         the console's last lines, when they tell why
//   expect   LINE                         the expectations' closing lines
//   kcidb    checkout|build|test JSON     the run's KCIDB objects
//
// CLASSES is "-" without expectations, else the as-expected, regression,
// fixed and new-skip counts, space-separated.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "judge/expect.h"
#include "report/kcidb.h"
#include "report/reporter.h"

namespace zrun {

// The kernel's side: writes the lines to out, and the KCIDB objects with
// setup when there is one.
class LinesReport : public Reporter {
 public:
  LinesReport(FILE* out, std::optional<KcidbSetup> kcidb) : out_(out), kcidb_(std::move(kcidb)) {}
  void run_started(const RunInfo& info) override;
  void note(const std::string& text) override;
  void program_ended(const ProgramReport& report) override;
  void run_ended(const RunReport& report) override;

 private:
  void line(const std::vector<std::string>& fields);
  FILE* out_;
  std::optional<KcidbSetup> kcidb_;
};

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

// One kernel, read from its lines.
struct KernelColumn {
  std::string label;  // "1", "2", ...: its place on the command line
  std::string image;
  std::string release, machine, accel;
  // The programs' architecture when they are not the kernel's own (32-bit
  // programs through its compat layer: "i386"), else "".
  std::string programs;
  bool started = false;            // it reached the suite
  std::optional<RunEnd::How> how;  // its end, once said
  std::string message;
  std::vector<std::string> last_lines, expect_lines;
  std::vector<std::string> said;            // the last lines its run wrote on standard error
  std::map<std::string, MatrixCell> cells;  // by program
  std::vector<TestResult> results;
  KcidbObjects kcidb;
  int status = -1;  // its exit status, once known

  // Reads one line; returns what to show for it, whole lines, or "".
  std::string feed(std::string_view line);
  // The kernel's run has ended with this exit status, or could not say
  // more (a run that was killed: EXIT_USAGE and why). A run that ended
  // with the set-up status before its kernel started said why on standard
  // error: it was not set up, and its last line there is the reason.
  void ended(int exit_status, const std::string& why);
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
