// Comparing two recorded runs (results directories written with --results),
// possibly of two kernels: which tests regressed, which were fixed, which
// are new or gone, and which skips changed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "judge/outcome.h"

namespace zrun {

// One result of a recorded run, as plain() sees it. The program itself is
// a result too (test empty), from its verdict: PASS is pass, FAIL and
// NOTRUN are fail, SKIP is skip.
struct RecordedResult {
  std::string program;
  std::string test;
  Outcome seen;
  std::string reason;  // the skip reason, or the comment of a failed result
};

struct RecordedRun {
  std::string dir;
  std::string kernel;  // its release
  std::vector<RecordedResult> results;
};

enum class Change {
  regression,         // fails now; passed or skipped before, or is new
  fixed,              // failed before, passes now
  now_skipped,        // ran before, skips now
  no_longer_skipped,  // skipped before, passes now
  skip_reason,        // skips on both sides, for another reason
  new_result,         // only in the new run, and does not fail
  vanished,           // only in the old run
};

struct Difference {
  Change kind;
  std::string program;
  std::string test;
  std::optional<Outcome> before, after;  // absent on the side without it
  std::string reason_before, reason_after;
};

// Every difference, in the new run's order, then the vanished results in
// the old run's order. Results are matched by program and test name.
std::vector<Difference> compare_runs(const RecordedRun& before, const RecordedRun& after);

// Whether the differences include a regression.
bool has_regression(const std::vector<Difference>& differences);

// The comparison for people, one line per difference and a count line.
std::string compare_text(const RecordedRun& before, const RecordedRun& after,
                         const std::vector<Difference>& differences);
// The same as a JSON object: {"old": {"dir", "kernel"}, "new": {...},
// "differences": [{"kind", "program", "test", "old", "new", "old_reason",
// "new_reason"}], "counts": {KIND: N}}; absent sides are null. Bytes that
// are not UTF-8 appear as "\\xNN" text.
std::string compare_json(const RecordedRun& before, const RecordedRun& after,
                         const std::vector<Difference>& differences);

const char* change_word(Change c);

}  // namespace zrun
