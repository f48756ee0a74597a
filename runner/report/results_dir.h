// Reading a results directory that zute-run --results DIR wrote: junit.xml
// names the programs (one testsuite each), their verdicts and the kernel
// release; each program's results come from its NAME.tap, read with the
// runner's TAP checker.
#pragma once

#include <optional>
#include <string>

#include "report/compare.h"

namespace zrun {

// The run recorded in dir. A test without a name is "result N", as in
// junit.xml; a name used twice in a program gets " (2)" and so on. On
// failure returns nothing and says why in error (a missing directory or
// file, junit.xml that is not such a report, a program name that is not a
// file name).
std::optional<RecordedRun> read_results_dir(const std::string& dir, std::string& error);

// The comparison of two results directories (--compare), as text or JSON
// in output. Returns 0 without a regression, 1 with one, 2 when a directory
// cannot be read (why: in error).
int compare_dirs(const std::string& old_dir, const std::string& new_dir, bool json,
                 std::string& output, std::string& error);

}  // namespace zrun
