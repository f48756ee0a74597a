// A run judged against expectations: each program's results classified as
// they are recorded for JUnit, the counts for its summary row, the closing
// lines of the summary, and whether the run failed.
#pragma once

#include <string>
#include <vector>

#include "expect.h"
#include "junit.h"

namespace zrun {

class ExpectRun {
 public:
  // all: every file's lines, in order; files: their names; release: the
  // running kernel's.
  ExpectRun(const std::vector<Expectation>& all, std::vector<std::string> files,
            const std::string& release);
  ExpectRun(const ExpectRun&) = delete;
  ExpectRun& operator=(const ExpectRun&) = delete;

  // Classifies the program's results: its test cases, and when whole is
  // set its last case, which is the program itself. Marks the suite: a
  // known failure becomes a skipped case whose message gives the
  // expectation and the failure's message, and which keeps the failure's
  // text; a regression's message names the expectation it broke; the
  // properties name the expectations files.
  ClassCounts add(JunitSuite& suite, bool whole);

  // "# ==== expectations ...", then a line per regression, fix and new
  // skip, and per line about a program of the run that applied to no
  // result (a line about a program not run is not stale).
  std::vector<std::string> closing_lines() const;

  // Whether the run failed by its expectations: a regression, or with
  // strict a fix.
  bool failed(bool strict) const;

 private:
  struct Noted {
    Class kind;
    std::string program, test;  // test empty: the program itself
    Seen seen;
    std::string message;
    const Expectation* by;
  };
  std::vector<Expectation> here_;
  std::vector<std::string> files_;
  std::vector<bool> used_;
  std::vector<std::string> programs_;  // those added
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
