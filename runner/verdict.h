// The verdict on one program, judged from its record alone.
//
// A program fails when it could not be started, reports a failed result
// (a "not ok ... # SKIP" line is a failed result), exits with a status
// other than 0, 1 or 4 or one its results contradict (0 with a failed
// result, 1 without), bails out, is killed, runs past its time limit, is
// stopped, leaves processes SIGKILL cannot end, or writes a stream that is
// not sound TAP. It is skipped when it says so
// (status 4, a "1..0 # SKIP" plan, or only skipped results), and passes
// otherwise.
#pragma once

#include <string>
#include <vector>

#include "run_record.h"
#include "tap_check.h"

namespace zrun {

enum class Result { pass, fail, skip, not_run };

// "PASS", "FAIL", "SKIP", "NOTRUN"
const char* result_word(Result result);

struct Verdict {
  Result result = Result::not_run;
  std::vector<std::string> problems;  // why the program failed, beyond its failed results
  std::vector<std::string> notes;     // worth knowing, not failures
  std::string skip_reason;
  TapCounts counts;             // from its totals line, else from its result lines
  std::string exit_text = "-";  // "0", "SIGKILL", "-" when not known
  double seconds = 0;
};

Verdict judge(const RunRecord& record);

// A program the run did not reach because the runner was stopped by signal.
Verdict not_run(int signal);

// "SIGTERM", or "signal N" for a number without a name.
std::string signal_name(int signal);

}  // namespace zrun
