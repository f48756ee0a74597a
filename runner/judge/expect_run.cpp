/*
 * Loads expectations files and keeps the tally of a run judged against them. load_expectations
 * parses the files and checks the program names; an ExpectRun then holds all the lines in all_ and
 * those that apply to the current kernel in here_. judge sends each result through note, which
 * counts it, marks the line used and remembers deviations for closing_lines and failed to report.
 * Judged and Noted records point into here_, so set_kernel must be called before judging starts,
 * as it replaces those elements.
 */
#include "judge/expect_run.h"

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/file_reader.h"
#include "base/text.h"

namespace zrun {
namespace {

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
  std::vector<Expectation> read;
  for (const std::string& file : files) {
    std::string text;
    if (!read_file(file, text, error)) return false;
    if (!parse_expectations(text, file, read, error)) return false;
  }
  // Names are checked once all the files have parsed, so a syntax error in a later file is
  // reported before an unknown program in an earlier one. A misspelt name would otherwise match no
  // result.
  for (const Expectation& e : read) {
    if (std::find(programs.begin(), programs.end(), e.program) != programs.end()) continue;
    std::string known;
    for (const std::string& p : programs) known += (known.empty() ? "" : ", ") + p;
    error = printable(e.file) + ":" + std::to_string(e.line) +
            ": no program of that name (the programs are: " + known + ")";
    return false;
  }
  out.insert(out.end(), read.begin(), read.end());
  return true;
}

std::string where(const Expectation& e) {
  std::string text = e.file + ":" + std::to_string(e.line);
  return e.reason.empty() ? text : text + ": " + e.reason;
}

ExpectRun::ExpectRun(std::vector<Expectation> all, std::vector<std::string> files)
    : all_(std::move(all)), files_(std::move(files)) {
  // An empty release satisfies no kernel condition, so here_ starts with just the unconditional
  // lines.
  set_kernel("");
}

void ExpectRun::set_kernel(const std::string& release) {
  here_ = for_kernel(all_, release);
  // used_ runs parallel to here_, index for index, so the two must be replaced together.
  used_.assign(here_.size(), false);
}

// Updates the program's counts and the run's total_ together, so each result must pass through
// here once; classify gives the same answer without counting.
Judged ExpectRun::note(const std::string& program, const std::string& test, Outcome seen,
                       const std::string& message, ClassCounts& counts) {
  Judged j = judge_result(here_, program, test, seen);
  // by points to an element of here_, the vector judge_result was given, so the difference is its
  // index in used_.
  if (j.by) used_[static_cast<size_t>(j.by - here_.data())] = true;
  counts[static_cast<size_t>(j.kind)]++;
  total_[static_cast<size_t>(j.kind)]++;
  if (j.kind != Class::as_expected) noted_.push_back({j.kind, program, test, seen, message, j.by});
  return j;
}

// Without a record there are no case results, and just the verdict can yield one. The program's
// own result is noted with an empty test, which makes judge_result look only at lines without a
// test.
ProgramJudgement ExpectRun::judge(const std::string& program, const RunRecord* record,
                                  const Verdict& verdict) {
  programs_.push_back(program);
  ProgramJudgement pj;
  if (record)
    for (const CaseRecord& c : record->cases())
      pj.results.push_back(
          note(program, test_name(c.result), c.result.outcome, result_message(c), pj.counts));
  if (std::optional<Outcome> whole = whole_program_outcome(record, verdict))
    pj.itself = note(program, "", *whole, whole_program_message(verdict), pj.counts);
  return pj;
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
  // Going over noted_ once per class groups the lines by class and keeps the run's order within
  // each.
  for (Class kind : {Class::regression, Class::fixed, Class::new_skip}) {
    for (const Noted& n : noted_) {
      if (n.kind != kind) continue;
      std::string line = std::string("# ") + class_word(kind) + ": " + n.program +
                         (n.test.empty() ? "" : " " + n.test) + ": " + outcome_word(plain(n.seen));
      if (!n.message.empty() && plain(n.seen) != Outcome::pass) line += " (" + n.message + ")";
      line += std::string(", expected ") + (n.by ? expected_word(*n.by) : "pass");
      if (n.by) line += " (" + where(*n.by) + ")";
      lines.push_back(printable(line));
    }
  }
  // Only the line that decided a result was marked, so one hidden behind an earlier matching glob
  // is listed as unused too.
  for (size_t i = 0; i < here_.size(); i++)
    if (!used_[i] &&
        std::find(programs_.begin(), programs_.end(), here_[i].program) != programs_.end())
      lines.push_back(printable("# unused: " + here_[i].file + ":" + std::to_string(here_[i].line) +
                                ": " + here_[i].text + " (matched no result)"));
  return lines;
}

// New skips do not fail the run, even with strict.
bool ExpectRun::failed(bool strict) const {
  return total_[static_cast<size_t>(Class::regression)] > 0 ||
         (strict && total_[static_cast<size_t>(Class::fixed)] > 0);
}

}  // namespace zrun
