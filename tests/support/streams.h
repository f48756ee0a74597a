// The lines the reporter and the harness write, built from their parts, so
// that the tests of the programs say what a run must print without writing
// the format out again. Each form is written here once; the harness's and
// the reporter's own golden tests (tests/harness, tests/tap) hold the
// literal text, so a change of wording shows there first.
#pragma once

#include <string>
#include <vector>

namespace zt {

// The counters of the reporter's totals line.
struct Totals {
  unsigned pass = 0;
  unsigned fail = 0;
  unsigned xfail = 0;
  unsigned xpass = 0;
  unsigned skip = 0;
  unsigned error = 0;
};

// "# Totals: pass:P fail:F xfail:0 xpass:0 skip:S error:0\n"
std::string totals_line(const Totals& totals);
// The reporter's note before the totals when tests were skipped; empty when
// none were.
std::string skipped_note(unsigned skipped);

// A harness program's run, test by test.
enum class Verdict { pass, fail, skip };

struct TestOutcome {
  std::string name = {};  // fixture.test
  Verdict verdict = Verdict::pass;
  std::string reason = {};  // a skip's reason
};

// The harness's lines for one test, around and on its result.
std::string run_line(const std::string& full_name);
std::string end_line(const std::string& full_name, Verdict verdict);
std::string result_line(unsigned number, const TestOutcome& test);

// A harness program's whole standard output: version, plan, the tests in
// order, its summary and the totals. cases: the (fixture, variant) pairs
// that had a test.
std::string harness_stdout(const std::vector<TestOutcome>& tests, unsigned cases);

// The harness's reports on standard error, for the short test name (the
// part after the fixture). A check report carries the line number as "N",
// as zt::mask_line_numbers leaves it.
std::string check_report(const std::string& program, const std::string& test,
                         const std::string& comparison);
std::string ended_by_assertion(const std::string& test);
std::string ended_failed(const std::string& test);
std::string ended_by_signal(const std::string& test, int signal);
std::string skip_report(const std::string& reason);

// A failed ASSERT: its report, then the ending it causes.
std::string assertion_failure(const std::string& program, const std::string& test,
                              const std::string& comparison);

// Each huge-page program's own skip text on a kernel without huge pages,
// as the runner's summary quotes it.
struct ProgramSkip {
  const char* program;
  const char* reason;
};
inline constexpr ProgramSkip NO_HUGE_PAGE_SKIPS[] = {
    {"bigpage-basic", "Could not detect default hugetlb page size."},
    {"bigpage-move", "Could not detect default hugetlb page size"},
    {"bigpage-flags", "Not enough free huge pages"},
    {"bigpage-sysv", "Unable to determine huge page size"},
};

}  // namespace zt
