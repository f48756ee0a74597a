// The JUnit XML report of a run, in the form Jenkins and GitLab read:
// testsuites > testsuite (one per program) > properties, testcase
// (one per TAP result line) > failure | skipped, system-out, system-err.
// Written with libxml2, which escapes markup; text that is not valid XML
// 1.0 (control characters, bytes that are not UTF-8) is first turned into
// visible "\xNN" escapes.
//
// junit_suite maps a program's record and verdict to its testsuite: one
// testcase per TAP result line, and one named after the program for what
// the program as a whole did wrong, its whole-program skip, or that it did
// not run.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "judge/outcome.h"
#include "report/output_file.h"
#include "report/reporter.h"

namespace zrun {

struct JunitCase {
  std::string name;
  std::string classname;
  double seconds = 0;
  Outcome outcome = Outcome::pass;  // fail: a failure element, skip: a skipped one
  std::string message;              // failure or skip message
  std::string text;                 // failure details (also of a known failure, marked skipped)
  std::string out;                  // system-out
  std::string err;                  // system-err
};

struct JunitSuite {
  std::string name;
  std::string timestamp;  // UTC, "YYYY-MM-DDThh:mm:ss"
  std::string hostname;
  double seconds = 0;
  std::vector<std::pair<std::string, std::string>> properties;
  std::vector<JunitCase> cases;
  std::string out;  // output that belongs to no test case
  std::string err;
};

struct JunitRun {
  std::string name;
  std::string timestamp;
  double seconds = 0;
  std::vector<JunitSuite> suites;
};

// The testsuite of one program of a run, as it was judged: a failure the
// expectations knew is a skipped case that keeps the failure's text.
// expect_files: the expectations files, named in its properties.
JunitSuite junit_suite(const ProgramReport& program, const RunInfo& run,
                       const std::vector<std::string>& expect_files);

// The report of a whole run.
JunitRun junit_run(const RunReport& report);

// Writes the report as dir/name (write_whole_file). On failure returns
// false and says why in error.
bool write_junit(const OutputDir& dir, const std::string& name, const JunitRun& run,
                 std::string& error);

}  // namespace zrun
