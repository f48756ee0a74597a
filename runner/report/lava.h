// Reporting results to LAVA, the engine that runs test definitions on lab
// devices and records one test case per result.
//
// Inside a LAVA test shell the helpers lava-test-case and lava-test-set are
// on PATH; each writes one signal line on the serial console, which LAVA's
// dispatcher reads. LAVA takes a test case or test set name only as one word
// of the characters A-Z, a-z, 0-9, '.', '_' and '-' (it splits signals on
// white space and '='), a result of pass, fail, skip or unknown, and a
// measurement with its units.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "judge/expect.h"
#include "judge/tap_check.h"
#include "report/reporter.h"

namespace zrun {

// LAVA's word for an outcome's meaning (outcome.h): pass, fail, skip or
// unknown. The results a program marked itself (xfail, xpass) are passes,
// as in its verdict and every other report; what was not run, or was cut
// off before it said, is unknown.
const char* lava_result_word(Outcome outcome);

// LAVA's word for a result that expectations (--expect) classed: a failure
// they know is a skip (not a pass: the kernel did not do it; not a fail:
// nothing to act on), a regression a fail, a fixed result a pass (a fail
// with strict, which wants the expectations brought up to date), and every
// other result its own word.
const char* lava_judged_word(Outcome outcome, const Judged& judged, bool strict);

// text with each run of characters LAVA does not accept turned into one
// '_', without '_' at either end, and at most MAX_LAVA_NAME characters long
// (LAVA's server keeps no more). "result" when nothing is left.
constexpr size_t MAX_LAVA_NAME = 100;
std::string lava_name(std::string_view text);

struct LavaCase {
  std::string name;
  const char* result;             // pass, fail, skip or unknown
  std::optional<double> seconds;  // how long it took: its measurement, in seconds
};

// The case names of one program: PROGRAM.TEST for each result (a result
// without a description is "result N", as in junit.xml), and a name already
// taken gets "-2", "-3", ... so that every result is a case of its own.
struct LavaCaseNames {
  std::string program;
  std::vector<std::string> taken;
};

// The next case name of names.program for a test named test.
std::string take_case_name(LavaCaseNames& names, std::string_view test);

// LAVA's helpers, as found on PATH.
struct LavaTools {
  std::string test_case;
  std::string test_set;
};

// Finds lava-test-case and lava-test-set on PATH; nullopt, with a sentence
// for the user in error, when either is missing.
std::optional<LavaTools> find_lava_tools(std::string& error);

// Reports one case, opens the test set name or closes the open one. Each
// flushes stdout first, so that the helper's signal line follows what the
// runner printed. Returns what went wrong, or "" when it went through.
std::string lava_case(const LavaTools& tools, const LavaCase& c);
std::string lava_set_start(const LavaTools& tools, const std::string& name);
std::string lava_set_stop(const LavaTools& tools);

// Reports each program to LAVA as it runs, so that a job LAVA cuts off
// keeps every result read before the cut, one case per TAP result and no
// more: at its start a test set named after it; each result as soon as it
// is read, with its seconds as the measurement; at its end, only when the
// program as a whole came to more than its results, a case named after it
// (fail: it crashed, bailed out or broke its TAP; unknown: it was cut off
// by its time limit or a stop; skip: it skipped itself), a case unknown
// for each result its plan promised and it never reported, and the end of
// the set. A program that was not run gets a set with the case PROGRAM,
// unknown. With expectations, results are worded by lava_judged_word.
class LavaReport : public Reporter {
 public:
  LavaReport(LavaTools tools, bool strict) : tools_(std::move(tools)), strict_(strict) {}
  void program_started(const Program& program) override;
  void result(const Program& program, const CaseRecord& c, const Judged* judged) override;
  void program_ended(const ProgramReport& program) override;
  std::vector<std::string> errors() const override { return errors_; }
  bool errors_are_setup() const override { return true; }

 private:
  void keep(std::string error);

  LavaTools tools_;
  bool strict_;
  LavaCaseNames names_;  // of the running program
  std::vector<std::string> errors_;
};

}  // namespace zrun
