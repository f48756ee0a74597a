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

// The case names of one program: PROGRAM.TEST for each result (a result
// without a description is "result N", as in junit.xml), and a name already
// taken gets "-2", "-3", ... so that every result is a case of its own.
struct LavaCaseNames {
  std::string program;
  std::vector<std::string> taken;
};

// The next case name of names.program for a test named test.
std::string take_case_name(LavaCaseNames& names, std::string_view test);

// The test of the case that says a program started: PROGRAM.started.
constexpr std::string_view LAVA_STARTED = "started";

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
// keeps every result read before the cut: at its start a test set named
// after it and a case PROGRAM.started (pass), which names the program that
// was running should the job end before the program does; each result as
// soon as it is read; at its end its verdict, a case named after the
// program, and the end of the set. A program that was not run gets a set
// with its verdict only.
class LavaReport : public Reporter {
 public:
  explicit LavaReport(LavaTools tools) : tools_(std::move(tools)) {}
  void program_started(const Program& program) override;
  void result(const Program& program, const CaseRecord& c) override;
  void program_ended(const ProgramReport& program) override;
  std::vector<std::string> errors() const override { return errors_; }
  bool errors_are_setup() const override { return true; }

 private:
  void keep(std::string error);

  LavaTools tools_;
  LavaCaseNames names_;  // of the running program
  std::vector<std::string> errors_;
};

}  // namespace zrun
