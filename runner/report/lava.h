// Reporting results to LAVA, the engine that runs test definitions on lab
// devices and records one test case per result.
//
// Inside a LAVA test shell the helpers lava-test-case and lava-test-set are
// on PATH; each writes one signal line on the serial console, which LAVA's
// dispatcher reads. LAVA takes a test case or test set name only as one word
// of the characters A-Z, a-z, 0-9, '.', '_' and '-' (it splits signals on
// white space and '='), and a result of pass, fail or skip.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "judge/tap_check.h"
#include "report/reporter.h"

namespace zrun {

// LAVA's word for an outcome: pass, fail or skip. An expected failure is a
// pass and an unexpected pass a failure (LAVA has no words for them); a
// program that was not run has failed.
const char* lava_result_word(Outcome outcome);

// text with each run of characters LAVA does not accept turned into one
// '_', without '_' at either end, and at most MAX_LAVA_NAME characters long
// (LAVA's server keeps no more). "result" when nothing is left.
constexpr size_t MAX_LAVA_NAME = 100;
std::string lava_name(std::string_view text);

struct LavaCase {
  std::string name;
  Outcome result;
  std::optional<int> measurement;  // with no units
};

// The cases of one program's results, named PROGRAM.TEST. A result without
// a description is "result N", as in junit.xml; a name already taken gets
// "-2", "-3", ... so that every result is its own case.
std::vector<LavaCase> lava_result_cases(const std::string& program,
                                        const std::vector<TapResult>& results);

// LAVA's helpers, as found on PATH.
struct LavaTools {
  std::string test_case;
  std::string test_set;
};

// Finds lava-test-case and lava-test-set on PATH; nullopt, with a sentence
// for the user in error, when either is missing.
std::optional<LavaTools> find_lava_tools(std::string& error);

// Reports the cases; set non-empty: inside a test set of that name. Flushes
// stdout first, so the helpers' signal lines follow what the runner printed.
// Returns what went wrong, one sentence per failed helper; empty when all
// went through.
std::vector<std::string> lava_report(const LavaTools& tools, const std::string& set,
                                     const std::vector<LavaCase>& cases);

// Reports each program to LAVA as it ends: a test set named after it with
// a case per result, then its verdict.
class LavaReport : public Reporter {
 public:
  explicit LavaReport(LavaTools tools) : tools_(std::move(tools)) {}
  void program_ended(const ProgramReport& program) override;
  std::vector<std::string> errors() const override { return errors_; }
  bool errors_are_setup() const override { return true; }

 private:
  LavaTools tools_;
  std::vector<std::string> errors_;
};

}  // namespace zrun
