// The summary at the end of a run: a table with one row per program (its
// result, the counts of its totals line, its exit and duration), the lines
// that say why a program failed or skipped, and the closing count.
#pragma once

#include <string>
#include <vector>

#include "verdict.h"

namespace zrun {

struct SummaryRow {
  std::string name;
  Verdict verdict;
};

// The summary's lines, each starting "# ".
std::string format_summary(const std::vector<SummaryRow>& rows);

// A program failed or was not run.
bool any_failed(const std::vector<SummaryRow>& rows);

}  // namespace zrun
