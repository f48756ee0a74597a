// One vocabulary for what a result or a program came to, from the TAP
// checker to the verdict, the expectations and every report format; each
// format maps it to its own words at its edge.
#pragma once

#include <array>
#include <cstddef>

namespace zrun {

enum class Outcome {
  pass,
  fail,
  skip,
  xfail,    // a failure the program itself marked as known (TODO, XFAIL)
  xpass,    // a pass the program marked as a known failure
  not_run,  // a program the run did not reach
};

// What an outcome means in every report, whatever its format: a pass (the
// results a program marked itself, xfail and xpass, count as passes, as
// they do in its verdict), a failure, a skip, or missing (never reported,
// or not run). Each format has its four words for them, in this order, and
// takes an outcome's word from here, so that one run says one thing
// everywhere.
enum class Meaning { pass, fail, skip, missing };
Meaning meaning(Outcome outcome);

using MeaningWords = std::array<const char*, 4>;
inline const char* word_for(Outcome outcome, const MeaningWords& words) {
  return words[static_cast<size_t>(meaning(outcome))];
}

// "pass", "fail", "skip", "xfail", "xpass", "not run"
const char* outcome_word(Outcome outcome);

// A program's verdict as the summary shows it: "PASS", "FAIL", "SKIP",
// "NOTRUN".
const char* verdict_word(Outcome outcome);

// The three outcomes that verdicts, expectations and comparisons know: the
// meaning, with a program not run counted as a failure.
Outcome plain(Outcome outcome);

}  // namespace zrun
