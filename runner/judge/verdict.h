// The verdict on one program, judged from its record alone.
//
// A program fails when it could not be started, the kernel went down while
// it ran, it reports a failed result
// (a "not ok ... # SKIP" line is a failed result), exits with a status
// other than 0, 1 or 4 or one its results contradict (0 with a failed
// result, 1 without), bails out, is killed, runs past its time limit, is
// stopped, leaves processes SIGKILL cannot end, or writes a stream that is
// not sound TAP. It is skipped when it says so
// (status 4, a "1..0 # SKIP" plan, or only skipped results), and passes
// otherwise.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "judge/run_record.h"
#include "judge/tap_check.h"

namespace zrun {

struct Verdict {
  Outcome result = Outcome::not_run;  // pass, fail, skip or not_run
  std::vector<std::string> problems;  // why the program failed, beyond its failed results
  std::vector<std::string> notes;     // worth knowing, not failures
  std::string skip_reason;
  TapCounts counts;             // from its totals line, else from its result lines
  std::string exit_text = "-";  // "0", "SIGKILL", "-" when not known
  double seconds = 0;
};

Verdict judge(const RunRecord& record);

// A program the run did not reach, and why ("zute-run received SIGINT").
Verdict not_run(const std::string& why);

// What the program as a whole came to beyond its result lines, which
// reports show as a result of its own named after the program: a failure
// when it has problems, a skip when it skipped itself without a result
// line, not_run when it was not run (record null); nothing otherwise.
std::optional<Outcome> whole_program_outcome(const RunRecord* record, const Verdict& verdict);

// What reports say of a result that did not pass: a failure's directive
// reason or comment, else the first line of the standard error written
// during its test, else "not ok"; a skip's reason. Empty for a pass.
std::string result_message(const CaseRecord& result);

// The same for the program as a whole (whole_program_outcome): its
// problems, joined by "; ", or its skip reason.
std::string whole_program_message(const Verdict& verdict);

// "SIGTERM", or "signal N" for a number without a name.
std::string signal_name(int signal);

}  // namespace zrun
