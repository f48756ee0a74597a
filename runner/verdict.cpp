/*
 * Judges a program by gathering everything that speaks against it and only then choosing the
 * result. judge() first copies the figures, then turns each sign of trouble in the process's end
 * and the TAP stream into a line in problems; a single such line, or a failed result, makes the
 * verdict a failure. Things that do not count against the program go to notes.
 */
#include "verdict.h"

#include <cstring>
#include <optional>

namespace zrun {

const char* result_word(Result result) {
  switch (result) {
    case Result::pass:
      return "PASS";
    case Result::fail:
      return "FAIL";
    case Result::skip:
      return "SKIP";
    case Result::not_run:
      return "NOTRUN";
  }
  return "?";
}

std::string signal_name(int signal) {
  const char* abbrev = sigabbrev_np(signal);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
}

Verdict judge(const RunRecord& record) {
  Verdict v;
  const TapChecker& tap = record.tap();
  const ProgramEnd& end = record.end();
  v.seconds = end.seconds;
  v.counts = tap.totals() ? *tap.totals() : tap.counted();
  // Without a process there is no more to judge: this returns early, and exit_text stays "-".
  if (!end.started) {
    v.result = Result::fail;
    v.problems.push_back("could not be started: " + end.start_error);
    return v;
  }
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
    // A time limit or a stop already explains the signal and has its own line above.
    if (!end.timed_out && !end.stop_signal)
      v.problems.push_back("killed by " + signal_name(end.signal) + " (" + strsignal(end.signal) +
                           ")");
  }
  if (code && *code != 0 && *code != 1 && *code != 4)
    v.problems.push_back("exited with status " + std::to_string(*code));
  if (tap.bail_out()) v.problems.push_back("bailed out: " + *tap.bail_out());
  for (const std::string& p : tap.problems()) v.problems.push_back("TAP: " + p);
  uint32_t failed = tap.counted().fail;
  if (code == 0 && failed)
    v.problems.push_back("exited with status 0 although " + std::to_string(failed) +
                         (failed == 1 ? " result" : " results") + " failed");
  // Status 1 is a contradiction only when nothing else explains it; a bail-out, say, is already in
  // problems. An empty code equals neither 0 nor 1.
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
  if (end.leftovers)
    v.notes.push_back("left " + std::to_string(end.leftovers) +
                      (end.leftovers == 1 ? " process" : " processes") +
                      " running after it ended; zute-run ended them");

  if (tap.skip_all())
    v.skip_reason = *tap.skip_all();
  else if (!tap.results().empty() && tap.results().back().outcome == Outcome::skip)
    v.skip_reason = tap.results().back().reason;
  // Uses the result lines, even where v.counts came from the totals line. With no problems and
  // status 0, three skipped results alone give SKIP, and one more that passed gives PASS.
  const TapCounts& c = tap.counted();
  if (!v.problems.empty() || failed)
    v.result = Result::fail;
  else if (code == 4 || tap.skip_all() || (c.pass + c.xfail + c.xpass == 0 && c.skip > 0))
    v.result = Result::skip;
  else
    v.result = Result::pass;
  return v;
}

Verdict not_run(int signal) {
  // The result keeps its default, Result::not_run.
  Verdict v;
  v.problems.push_back("not run: zute-run received " + signal_name(signal));
  return v;
}

}  // namespace zrun
