// One vocabulary for what a result or a program came to, from the TAP
// checker to the verdict, the expectations and every report format; each
// format maps it to its own words at its edge.
#pragma once

namespace zrun {

enum class Outcome {
  pass,
  fail,
  skip,
  xfail,    // a failure the program itself marked as known (TODO, XFAIL)
  xpass,    // a pass the program marked as a known failure
  not_run,  // a program the run did not reach
};

// "pass", "fail", "skip", "xfail", "xpass", "not run"
const char* outcome_word(Outcome outcome);

// A program's verdict as the summary shows it: "PASS", "FAIL", "SKIP",
// "NOTRUN".
const char* verdict_word(Outcome outcome);

// The three outcomes that verdicts, expectations and comparisons know: the
// results a program marked itself (xfail, xpass) count as passes, as they
// do for its verdict; a program not run counts as a failure.
Outcome plain(Outcome outcome);

}  // namespace zrun
