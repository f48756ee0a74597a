/*
 * Builds the whole summary as one string and prints nothing itself. The rows are walked twice:
 * first for the table, then for the lines that explain them and for the tallies, so the table
 * stays unbroken and the closing count comes last. Both passes append through one printf-style
 * helper.
 */
#include "report/summary.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace zrun {
namespace {

void add(std::string& text, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void add(std::string& text, const char* fmt, ...) {
  // The first vsnprintf only measures, and it uses up ap, so the second needs a copy made
  // beforehand.
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n > 0) {
    size_t at = text.size();
    // One byte more than n makes room for the terminating NUL, which the last resize cuts off
    // again: for "abc" the text grows by 4, then shrinks by 1.
    text.resize(at + static_cast<size_t>(n) + 1);
    vsnprintf(text.data() + at, static_cast<size_t>(n) + 1, fmt, again);
    text.resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}

}  // namespace

std::string format_summary(const std::vector<ProgramReport>& rows, bool expected) {
  std::string text;
  // Seven is the length of the heading "program", so the column is never narrower than its title.
  int width = 7;
  for (const ProgramReport& r : rows)
    width = std::max(width, static_cast<int>(r.program.name.size()));
  add(text, "# ==== summary\n");
  add(text, "# %-*s %-7s %5s %5s %5s %5s %5s %5s %6s %9s%s\n", width, "program", "result", "pass",
      "fail", "xfail", "xpass", "skip", "error", "exit", "seconds",
      expected ? " expect regress  fixed newskip" : "");
  for (const ProgramReport& r : rows) {
    const TapCounts& c = r.verdict.counts;
    add(text, "# %-*s %-7s %5u %5u %5u %5u %5u %5u %6s %9.2f", width, r.program.name.c_str(),
        verdict_word(r.verdict.result), c.pass, c.fail, c.xfail, c.xpass, c.skip, c.error,
        r.verdict.exit_text.c_str(), r.verdict.seconds);
    if (expected) {
      // A program without a judgement still gets four zeros, which keeps its row in line with the
      // headings.
      ClassCounts k = r.judged ? r.judged->counts : ClassCounts{};
      add(text, " %6u %7u %6u %7u", k[0], k[1], k[2], k[3]);
    }
    add(text, "\n");
  }
  unsigned passed = 0, failures = 0, skipped = 0, not_run = 0;
  for (const ProgramReport& r : rows) {
    if (r.lacks_root)
      add(text, "# %s: needs root; zute-run is not running as root\n", r.program.name.c_str());
    for (const std::string& p : r.verdict.problems)
      add(text, "# %s: %s\n", r.program.name.c_str(), p.c_str());
    if (r.verdict.result == Outcome::skip)
      add(text, "# %s: skipped: %s\n", r.program.name.c_str(), r.verdict.skip_reason.c_str());
    for (const std::string& n : r.verdict.notes)
      add(text, "# %s: %s\n", r.program.name.c_str(), n.c_str());
    passed += r.verdict.result == Outcome::pass;
    skipped += r.verdict.result == Outcome::skip;
    failures += r.verdict.result == Outcome::fail;
    not_run += r.verdict.result == Outcome::not_run;
  }
  add(text, "# ==== %zu %s: %u passed, %u failed, %u skipped", rows.size(),
      rows.size() == 1 ? "program" : "programs", passed, failures, skipped);
  if (not_run) add(text, ", %u not run", not_run);
  add(text, "\n");
  return text;
}

}  // namespace zrun
