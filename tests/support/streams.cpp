/*
 * Builds, as strings, the text expected from a harness run. Each line carries its own newline, so
 * the pieces are joined by plain concatenation. harness_stdout makes a whole standard output: it
 * takes the outcomes in order, adds the lines of each test and counts its verdict, then closes
 * with the summary, the skip note if there is one, and the totals. The builders for standard error
 * give single reports, and assertion_failure joins two of them.
 */
#include "support/streams.h"

namespace zt {

std::string totals_line(const Totals& t) {
  return "# Totals: pass:" + std::to_string(t.pass) + " fail:" + std::to_string(t.fail) +
         " xfail:" + std::to_string(t.xfail) + " xpass:" + std::to_string(t.xpass) +
         " skip:" + std::to_string(t.skip) + " error:" + std::to_string(t.error) + "\n";
}

std::string skipped_note(unsigned skipped) {
  if (!skipped) return "";
  return "# " + std::to_string(skipped) +
         " skipped test(s) detected. Consider enabling relevant config options to improve "
         "coverage.\n";
}

std::string run_line(const std::string& full_name) {
  return "#  RUN           " + full_name + " ...\n";
}

std::string end_line(const std::string& full_name, Verdict verdict) {
  return (verdict == Verdict::fail ? "#          FAIL  " : "#            OK  ") + full_name + "\n";
}

// Only a failure gives "not ok". A skip is an "ok" line with its reason after the directive:
// number 2, skipped for "no device", reads "ok 2 a.b # SKIP no device".
std::string result_line(unsigned number, const TestOutcome& test) {
  std::string line = (test.verdict == Verdict::fail ? "not ok " : "ok ") + std::to_string(number) +
                     " " + test.name;
  if (test.verdict == Verdict::skip) line += " # SKIP " + test.reason;
  return line + "\n";
}

std::string harness_stdout(const std::vector<TestOutcome>& tests, unsigned cases) {
  const std::string count = std::to_string(tests.size());
  std::string out = "TAP version 13\n1.." + count + "\n# Starting " + count + " tests from " +
                    std::to_string(cases) + " test cases.\n";
  // xfail, xpass and error stay 0, as Verdict has no value for them.
  Totals totals;
  unsigned number = 0;
  for (const TestOutcome& t : tests) {
    out += run_line(t.name) + end_line(t.name, t.verdict) + result_line(++number, t);
    switch (t.verdict) {
      case Verdict::pass:
        totals.pass++;
        break;
      case Verdict::fail:
        totals.fail++;
        break;
      case Verdict::skip:
        totals.skip++;
        break;
    }
  }
  // A skip counts as passed and does not turn the heading to FAILED: one pass, one skip and one
  // fail give "# FAILED: 2 / 3 tests passed."
  out += std::string(totals.fail ? "# FAILED: " : "# PASSED: ") +
         std::to_string(totals.pass + totals.skip) + " / " + count + " tests passed.\n";
  return out + skipped_note(totals.skip) + totals_line(totals);
}

std::string check_report(const std::string& program, const std::string& test,
                         const std::string& comparison) {
  return "# " + program + ":N:" + test + ":" + comparison + "\n";
}

std::string ended_by_assertion(const std::string& test) {
  return "# " + test + ": Test terminated by assertion\n";
}

std::string ended_failed(const std::string& test) { return "# " + test + ": Test failed\n"; }

std::string ended_by_signal(const std::string& test, int signal) {
  return "# " + test + ": Test terminated unexpectedly by signal " + std::to_string(signal) + "\n";
}

std::string skip_report(const std::string& reason) { return "#      SKIP      " + reason + "\n"; }

std::string assertion_failure(const std::string& program, const std::string& test,
                              const std::string& comparison) {
  return check_report(program, test, comparison) + ended_by_assertion(test);
}

}  // namespace zt
