// The summary at the end of a run: a table with one row per program (its
// result, the counts of its totals line, its exit and duration, and with
// expectations its results by class), the lines that say why a program
// failed or skipped, and the closing count.
#pragma once

#include <string>
#include <vector>

#include "expect.h"
#include "verdict.h"

namespace zrun {

struct SummaryRow {
  std::string name;
  Verdict verdict;
  bool lacks_root = false;  // it needs root, and the runner is not root
  ClassCounts classes{};    // with expectations: as expected, regressions, fixed, new skips
};

// The summary's lines, each starting "# ". expected: the run has
// expectations, so the table has their columns.
std::string format_summary(const std::vector<SummaryRow>& rows, bool expected = false);

// A program failed or was not run.
bool any_failed(const std::vector<SummaryRow>& rows);

}  // namespace zrun
