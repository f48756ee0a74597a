// The JUnit XML report of a run, in the form Jenkins and GitLab read:
// testsuites > testsuite (one per program) > properties, testcase
// (one per TAP result line) > failure | skipped, system-out, system-err.
// Written with libxml2, which escapes markup; text that is not valid XML
// 1.0 (control characters, bytes that are not UTF-8) is first turned into
// visible "\xNN" escapes.
//
// junit_suite maps a program's record and verdict to its testsuite: one
// testcase per TAP result line, and one named after the program for what
// the program as a whole did wrong or its whole-program skip.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run_record.h"
#include "verdict.h"

namespace zrun {

struct JunitCase {
  enum class Kind { passed, failed, skipped };
  std::string name;
  std::string classname;
  double seconds = 0;
  Kind kind = Kind::passed;
  std::string message;  // failure or skip message
  std::string text;     // failure details
  std::string out;      // system-out
  std::string err;      // system-err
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

// The testsuite of a program that ran.
JunitSuite junit_suite(const RunRecord& record, const Verdict& verdict, const RunInfo& run);

// The testsuite of a program the run did not reach: one failed case saying why.
JunitSuite junit_not_run(const Program& program, const Verdict& verdict, const RunInfo& run);

// Any bytes as text XML 1.0 can carry: valid UTF-8 characters allowed in
// XML pass unchanged, every other byte becomes "\xNN".
std::string xml_text(std::string_view bytes);

// Writes the report to path (through a temporary file renamed into place).
// On failure returns false and says why in error.
bool write_junit(const std::string& path, const JunitRun& run, std::string& error);

}  // namespace zrun
