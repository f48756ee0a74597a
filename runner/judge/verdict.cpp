/*
 * Turns a finished run record into a verdict and words it for reports. judge() gathers problems
 * from how the program ended and from its TAP stream; one problem or one failed result makes the
 * program fail, and skip or pass is decided only after that. The record must have had its finish()
 * call first, since that sets the end read here and completes the TAP problems. The message
 * functions then draw on the verdict's problems and skip reason.
 */
#include "judge/verdict.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace zrun {

std::string signal_name(int signal) {
  const char* abbrev = sigabbrev_np(signal);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
}

namespace {

// A passing program that skipped some of its tests checked less than its
// verdict suggests: one line per reason, first, says what did not run.
void skip_notes(const std::vector<TapResult>& results, std::vector<std::string>& notes) {
  // Keeps the reasons in the order first seen: skips for A, B and A give "2 tests skipped: A",
  // then "1 test skipped: B".
  std::vector<std::pair<std::string, unsigned>> reasons;
  for (const TapResult& r : results) {
    if (r.outcome != Outcome::skip) continue;
    std::string reason = r.reason.empty() ? "no reason given" : r.reason;
    auto it = std::find_if(reasons.begin(), reasons.end(),
                           [&](const auto& seen) { return seen.first == reason; });
    if (it == reasons.end())
      reasons.emplace_back(reason, 1);
    else
      it->second++;
  }
  std::vector<std::string> lines;
  for (const auto& [reason, n] : reasons)
    lines.push_back(std::to_string(n) + (n == 1 ? " test" : " tests") + " skipped: " + reason);
  notes.insert(notes.begin(), lines.begin(), lines.end());
}

}  // namespace

Verdict judge(const RunRecord& record) {
  Verdict v;
  const TapChecker& tap = record.tap();
  const ProgramEnd& end = record.end();
  v.seconds = end.seconds;
  // The counts shown prefer the program's own totals line, but the decision below uses
  // tap.counted(), what the result lines add up to.
  v.counts = tap.totals() ? *tap.totals() : tap.counted();
  if (!end.started) {
    v.result = Outcome::fail;
    v.problems.push_back("could not be started: " + end.start_error);
    // Returns early because the checks below, such as a missing plan, would say nothing useful
    // about a program that never ran.
    return v;
  }
  // A kernel that goes down under a program has failed it, whatever the
  // program had reported so far.
  if (!end.kernel_down.empty())
    v.problems.push_back("the kernel went down while it ran: " + end.kernel_down.front());
  if (!end.start_error.empty()) v.problems.push_back("could not be watched: " + end.start_error);
  if (end.timed_out)
    v.problems.push_back("ran past the time limit of " + std::to_string(end.time_limit.count()) +
                         " s and was stopped");
  if (end.stop_signal)
    v.problems.push_back("stopped because zute-run received " + signal_name(end.stop_signal));

  const std::optional<int>& code = end.exit_code;
  if (code) {
    v.exit_text = std::to_string(*code);
  } else if (end.signal) {
    v.exit_text = signal_name(end.signal);
    // After a timeout or a stop request the signal is no news: the problem added above already
    // explains it.
    if (!end.timed_out && !end.stop_signal)
      v.problems.push_back("killed by " + signal_name(end.signal) + " (" + strsignal(end.signal) +
                           ")");
  }
  // Statuses 0, 1 and 4 are weighed against the results further down instead.
  if (code && *code != 0 && *code != 1 && *code != 4)
    v.problems.push_back("exited with status " + std::to_string(*code));
  if (tap.bail_out()) v.problems.push_back("bailed out: " + *tap.bail_out());
  for (const std::string& p : tap.problems()) v.problems.push_back("TAP: " + p);
  uint32_t failed = tap.counted().fail;
  if (code == 0 && failed)
    v.problems.push_back("exited with status 0 although " + std::to_string(failed) +
                         (failed == 1 ? " result" : " results") + " failed");
  // Reported only when nothing so far explains the status, so this has to follow the checks above.
  if (code == 1 && !failed && v.problems.empty())
    v.problems.push_back("exited with status 1 although no result failed");
  if (!end.unkillable.empty()) {
    std::string pids;
    for (pid_t pid : end.unkillable) {
      pids += ' ';
      pids += std::to_string(pid);
    }
    v.problems.push_back(std::to_string(end.unkillable.size()) +
                         " of its processes did not end even on SIGKILL:" + pids);
  }
  // A note, not a problem, so leftover processes alone do not fail the program.
  if (end.leftovers)
    v.notes.push_back("left " + std::to_string(end.leftovers) +
                      (end.leftovers == 1 ? " process" : " processes") +
                      " running after it ended; zute-run ended them");

  if (tap.skip_all())
    v.skip_reason = *tap.skip_all();
  else if (!tap.results().empty() && tap.results().back().outcome == Outcome::skip)
    v.skip_reason = tap.results().back().reason;
  const TapCounts& c = tap.counted();
  // Failure is tested first, so status 4 cannot hide a problem. Without one, three skips and no
  // pass are a skip even with status 0, while one pass and two skips are a pass with notes.
  if (!v.problems.empty() || failed)
    v.result = Outcome::fail;
  else if (code == 4 || tap.skip_all() || (c.pass + c.xfail + c.xpass == 0 && c.skip > 0))
    v.result = Outcome::skip;
  else
    v.result = Outcome::pass;
  if (v.result == Outcome::pass && c.skip > 0) skip_notes(tap.results(), v.notes);
  return v;
}

std::string result_message(const CaseRecord& r) {
  switch (r.result.outcome) {
    case Outcome::fail:
      if (!r.result.reason.empty()) return r.result.reason;
      // Without a reason, the first line of standard error stands in: "# open: EPERM" gives "open:
      // EPERM".
      if (!r.err.empty()) {
        std::string line = r.err.substr(0, r.err.find('\n'));
        return line.starts_with("# ") ? line.substr(2) : line;
      }
      return "not ok";
    case Outcome::skip:
      return r.result.reason;
    default:
      return "";
  }
}

std::string whole_program_message(const Verdict& v) {
  std::string text;
  for (const std::string& p : v.problems) text += (text.empty() ? "" : "; ") + p;
  // The skip reason can be set on a passing verdict too, when the last result was a skip.
  return v.problems.empty() ? v.skip_reason : text;
}

Verdict not_run(const std::string& why) {
  Verdict v;
  v.problems.push_back("not run: " + why);
  return v;
}

std::optional<Outcome> whole_program_outcome(const RunRecord* record, const Verdict& v) {
  if (!record) return Outcome::not_run;
  if (!v.problems.empty()) return Outcome::fail;
  if (record->tap().skip_all() && record->cases().empty()) return Outcome::skip;
  // No single outcome covers the program. Failed results without a problem also end here, although
  // judge() calls that run a failure.
  return std::nullopt;
}

}  // namespace zrun
