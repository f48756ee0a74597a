// The summary at the end of a run: a table with one row per program (its
// result, the counts of its totals line, its exit and duration, and with
// expectations its results by class), the lines that say why a program
// failed or skipped, and the closing count.
#pragma once

#include <string>
#include <vector>

#include "report/reporter.h"

namespace zrun {

// The summary's lines, each starting "# ". expected: the run has
// expectations, so the table has their columns. The closing count names
// the programs not run apart from those that failed.
std::string format_summary(const std::vector<ProgramReport>& programs, bool expected);

}  // namespace zrun
