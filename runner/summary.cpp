/*
 * Turns the verdicts of a run into text: a table, then the reasons and notes under each program's
 * name, then the closing count. The rows are walked three times, because the width of the name
 * column must be known before the first table line is written. The closing count and any_failed
 * both go through failed(), so a program that was not run counts as failed in both.
 */
#include "summary.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace zrun {
namespace {

void add(std::string& text, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The first vsnprintf only measures and uses up ap, so the second needs the copy. It also writes a
// closing NUL, for which one byte is added and then cut off: "ab" grows text by 3, then leaves it
// 2 longer.
void add(std::string& text, const char* fmt, ...) {
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n > 0) {
    size_t at = text.size();
    text.resize(at + static_cast<size_t>(n) + 1);
    vsnprintf(text.data() + at, static_cast<size_t>(n) + 1, fmt, again);
    text.resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}

bool failed(const Verdict& v) { return v.result == Result::fail || v.result == Result::not_run; }

}  // namespace

std::string format_summary(const std::vector<SummaryRow>& rows) {
  std::string text;
  // The length of the heading "program", so that shorter names do not narrow the column.
  int width = 7;
  for (const SummaryRow& r : rows) width = std::max(width, static_cast<int>(r.name.size()));
  add(text, "# ==== summary\n");
  add(text, "# %-*s %-7s %5s %5s %5s %5s %5s %5s %6s %9s\n", width, "program", "result", "pass",
      "fail", "xfail", "xpass", "skip", "error", "exit", "seconds");
  for (const SummaryRow& r : rows) {
    const TapCounts& c = r.verdict.counts;
    add(text, "# %-*s %-7s %5u %5u %5u %5u %5u %5u %6s %9.2f\n", width, r.name.c_str(),
        result_word(r.verdict.result), c.pass, c.fail, c.xfail, c.xpass, c.skip, c.error,
        r.verdict.exit_text.c_str(), r.verdict.seconds);
  }
  unsigned passed = 0, failures = 0, skipped = 0;
  for (const SummaryRow& r : rows) {
    for (const std::string& p : r.verdict.problems)
      add(text, "# %s: %s\n", r.name.c_str(), p.c_str());
    if (r.verdict.result == Result::skip)
      add(text, "# %s: skipped: %s\n", r.name.c_str(), r.verdict.skip_reason.c_str());
    for (const std::string& n : r.verdict.notes) add(text, "# %s: %s\n", r.name.c_str(), n.c_str());
    passed += r.verdict.result == Result::pass;
    skipped += r.verdict.result == Result::skip;
    failures += failed(r.verdict);
  }
  add(text, "# ==== %zu %s: %u passed, %u failed, %u skipped\n", rows.size(),
      rows.size() == 1 ? "program" : "programs", passed, failures, skipped);
  return text;
}

bool any_failed(const std::vector<SummaryRow>& rows) {
  return std::any_of(rows.begin(), rows.end(),
                     [](const SummaryRow& r) { return failed(r.verdict); });
}

}  // namespace zrun
