// A run judged against expectations: each program's results classified
// when it ends, the closing lines of the summary, and whether the run
// failed by them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "judge/expect.h"
#include "judge/run_record.h"
#include "judge/verdict.h"

namespace zrun {

// One program's results by class: one per result line of its record, and
// the program itself when it came to something beyond them
// (whole_program_outcome).
struct ProgramJudgement {
  std::vector<Judged> results;
  std::optional<Judged> itself;
  ClassCounts counts{};
};

class ExpectRun {
 public:
  // all: every file's lines, in order; files: their names.
  ExpectRun(std::vector<Expectation> all, std::vector<std::string> files);
  ExpectRun(const ExpectRun&) = delete;
  ExpectRun& operator=(const ExpectRun&) = delete;

  // The kernel the run is on: only the lines whose condition holds there
  // apply from now on. Until it is known (a kernel that did not boot) only
  // lines without a condition apply.
  void set_kernel(const std::string& release);

  // How one result of a running program will be classed, before its
  // program is judged (and without counting it).
  Judged classify(const std::string& program, const std::string& test, Outcome seen) const {
    return judge_result(here_, program, test, seen);
  }

  // Classifies a program's results; record is null for a program not run.
  ProgramJudgement judge(const std::string& program, const RunRecord* record,
                         const Verdict& verdict);

  // "# ==== expectations ...", then a line per regression, fix and new
  // skip, and per line about a program of the run that applied to no
  // result (a line about a program not judged is not stale).
  std::vector<std::string> closing_lines() const;

  // Whether the run failed by its expectations: a regression, or with
  // strict a fix.
  bool failed(bool strict) const;

  const std::vector<std::string>& files() const { return files_; }

 private:
  struct Noted {
    Class kind;
    std::string program, test;  // test empty: the program itself
    Outcome seen;
    std::string message;
    const Expectation* by;
  };
  Judged note(const std::string& program, const std::string& test, Outcome seen,
              const std::string& message, ClassCounts& counts);

  std::vector<Expectation> all_;
  std::vector<Expectation> here_;
  std::vector<std::string> files_;
  std::vector<bool> used_;
  std::vector<std::string> programs_;  // those judged
  std::vector<Noted> noted_;
  ClassCounts total_{};
};

// Reads and parses each file in turn, and checks that every line names one
// of programs. On an error returns false and says why, with the file and
// line, in error.
bool load_expectations(const std::vector<std::string>& files,
                       const std::vector<std::string>& programs, std::vector<Expectation>& out,
                       std::string& error);

// "known:3: no pidns mount option", or "known:3" without a reason.
std::string where(const Expectation& e);

}  // namespace zrun
