/*
 * Loads expectations files and judges a run's results by them. An ExpectRun keeps the expectations
 * that for_kernel picks for the release; add() then judges one suite at a time, rewrites its cases
 * in place and gathers totals, deviations and the expectations used. closing_lines() and failed()
 * only read what was gathered, so they count just the suites added before the call.
 */
#include "expect_report.h"

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "file_reader.h"

namespace zrun {
namespace {

Seen seen_of(JunitCase::Kind kind) {
  switch (kind) {
    case JunitCase::Kind::failed:
      return Seen::fail;
    case JunitCase::Kind::skipped:
      return Seen::skip;
    case JunitCase::Kind::passed:
      break;
  }
  return Seen::pass;
}

bool read_file(const std::string& path, std::string& text, std::string& error) {
  std::string why;
  std::optional<std::string> read = read_regular_file(AT_FDCWD, path, EXPECTATIONS_MAX, why);
  if (!read) {
    error = "cannot read the expectations file " + printable(path) + ": " + why;
    return false;
  }
  text = std::move(*read);
  return true;
}

std::string plural(unsigned n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

bool load_expectations(const std::vector<std::string>& files,
                       const std::vector<std::string>& programs, std::vector<Expectation>& out,
                       std::string& error) {
  // Collected apart from out, so that an error in a later file or an unknown program leaves out as
  // it was.
  std::vector<Expectation> read;
  for (const std::string& file : files) {
    std::string text;
    if (!read_file(file, text, error)) return false;
    if (!parse_expectations(text, file, read, error)) return false;
  }
  for (const Expectation& e : read) {
    if (std::find(programs.begin(), programs.end(), e.program) != programs.end()) continue;
    std::string known;
    for (const std::string& p : programs) known += (known.empty() ? "" : ", ") + p;
    error = printable(e.file) + ":" + std::to_string(e.line) + ": no program named " +
            quote(e.program) + " (the programs are: " + known + ")";
    return false;
  }
  out.insert(out.end(), read.begin(), read.end());
  return true;
}

std::string where(const Expectation& e) {
  std::string text = e.file + ":" + std::to_string(e.line);
  return e.reason.empty() ? text : text + ": " + e.reason;
}

// here_ must not change after this: noted_ keeps pointers into it and used_ has one flag per
// element, by index. used_ takes its size from here_, so here_ has to stay declared before it.
ExpectRun::ExpectRun(const std::vector<Expectation>& all, std::vector<std::string> files,
                     const std::string& release)
    : here_(for_kernel(all, release)), files_(std::move(files)), used_(here_.size()) {}

// Call it once per suite: a known failure is turned into a skipped case here, so a second call
// would judge it as a skip, count everything twice and add the properties again.
ClassCounts ExpectRun::add(JunitSuite& suite, bool whole) {
  programs_.push_back(suite.name);
  for (const std::string& file : files_) suite.properties.emplace_back("expectations.file", file);
  ClassCounts counts{};
  for (size_t i = 0; i < suite.cases.size(); i++) {
    JunitCase& c = suite.cases[i];
    // An empty test name stands for the program itself. With whole set and three cases, cases 0
    // and 1 are judged by name and case 2 as the program.
    bool itself = whole && i + 1 == suite.cases.size();
    std::string test = itself ? "" : c.name;
    Seen seen = seen_of(c.kind);
    Judged j = judge_result(here_, suite.name, test, seen);
    // j.by points into here_, so the difference from its start is the index of the expectation's
    // flag.
    if (j.by) used_[static_cast<size_t>(j.by - here_.data())] = true;
    counts[static_cast<size_t>(j.kind)]++;
    if (j.kind != Class::as_expected)
      noted_.push_back({j.kind, suite.name, test, seen, c.message, j.by});
    if (seen == Seen::fail && j.kind == Class::as_expected) {
      // Known: Jenkins and GitLab count it as skipped, not as a failure.
      c.kind = JunitCase::Kind::skipped;
      // The message is changed only after noted_ has its copy, so the closing lines show a
      // result's own message without this prefix.
      c.message = "known failure (" + where(*j.by) + "): " + c.message;
    } else if (seen == Seen::fail && j.by) {
      c.message = std::string("regression (expected ") + expected_word(j.by->outcome) + ", " +
                  where(*j.by) + "): " + c.message;
    }
  }
  for (size_t k = 0; k < counts.size(); k++) total_[k] += counts[k];
  return counts;
}

std::vector<std::string> ExpectRun::closing_lines() const {
  std::string files;
  for (const std::string& f : files_) files += (files.empty() ? "" : ", ") + f;
  std::vector<std::string> lines = {printable(
      "# ==== expectations from " + files + ": " +
      std::to_string(total_[static_cast<size_t>(Class::as_expected)]) + " as expected, " +
      plural(total_[static_cast<size_t>(Class::regression)], "regression", "regressions") + ", " +
      std::to_string(total_[static_cast<size_t>(Class::fixed)]) + " fixed, " +
      plural(total_[static_cast<size_t>(Class::new_skip)], "new skip", "new skips"))};
  // One pass per class puts all regressions first, then the fixes, then the new skips, each group
  // in the order the results were added.
  for (Class kind : {Class::regression, Class::fixed, Class::new_skip}) {
    for (const Noted& n : noted_) {
      if (n.kind != kind) continue;
      std::string line = std::string("# ") + class_word(kind) + ": " + n.program +
                         (n.test.empty() ? "" : " " + n.test) + ": " + seen_word(n.seen);
      if (!n.message.empty() && n.seen != Seen::pass) line += " (" + n.message + ")";
      // A result that no expectation covers was expected to pass.
      line += std::string(", expected ") + (n.by ? expected_word(n.by->outcome) : "pass");
      if (n.by) line += " (" + where(*n.by) + ")";
      lines.push_back(printable(line));
    }
  }
  // An expectation is called unused only when its program was added; otherwise it had no result it
  // could have matched.
  for (size_t i = 0; i < here_.size(); i++)
    if (!used_[i] &&
        std::find(programs_.begin(), programs_.end(), here_[i].program) != programs_.end())
      lines.push_back(printable("# unused: " + here_[i].file + ":" + std::to_string(here_[i].line) +
                                ": " + here_[i].text + " (matched no result)"));
  return lines;
}

// New skips are listed but do not fail the run, strict or not.
bool ExpectRun::failed(bool strict) const {
  return total_[static_cast<size_t>(Class::regression)] > 0 ||
         (strict && total_[static_cast<size_t>(Class::fixed)] > 0);
}

}  // namespace zrun
