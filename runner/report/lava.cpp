/*
 * Reports results to LAVA by running one helper process per signal and waiting for it to end,
 * which keeps the signals in order. LavaReport opens a set when a program starts, sends a case as
 * each result arrives, and at the end adds what the results alone do not tell before it closes the
 * set. names_ holds the case names used in the running program and starts afresh with the next.
 * Helper failures are collected in errors_ and do not stop the reporting.
 */
#include "report/lava.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace zrun {
namespace {

bool lava_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Walks the entries in order and returns the first match: "/a::/b" tries /a, the current
// directory, then /b. Directories can pass the X_OK test too, hence the check for a regular file.
std::string find_on_path(const std::string& name) {
  const char* path = getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    size_t colon = rest.find(':');
    // An empty entry is the current directory.
    std::string candidate(colon == 0 || rest.empty() ? std::string_view(".")
                                                     : rest.substr(0, colon));
    candidate.append("/").append(name);
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

// Runs argv with the runner's standard streams and an empty signal mask
// (the runner blocks the stop signals to read them from a descriptor).
// Returns "" or what went wrong.
std::string run_helper(const std::vector<std::string>& argv) {
  // These pointers lead into argv's strings, which must stay unchanged until the helper is
  // spawned. The list ends with a null pointer, as posix_spawn requires.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without this flag the mask set above is ignored and the helper would inherit the blocked
  // signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  fflush(stdout);
  fflush(stderr);
  pid_t pid;
  // posix_spawn returns the error number itself, so err and not errno goes to strerror.
  int err = posix_spawn(&pid, argv[0].c_str(), nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  std::string what = argv[0] + " " + argv[1];
  if (err) return what + ": " + strerror(err);
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal handled during the wait is no failure: the helper still runs, so the wait starts
    // again.
    if (errno != EINTR) return what + ": " + strerror(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return what + " " + describe_status(status);
}

}  // namespace

const char* lava_result_word(Outcome outcome) {
  return word_for(outcome, {"pass", "fail", "skip", "unknown"});
}

const char* lava_judged_word(Outcome outcome, const Judged& judged, bool strict) {
  switch (judged.kind) {
    case Class::as_expected:
      // As the expectations see it: the program's own marks count as passes.
      return plain(outcome) == Outcome::fail ? "skip" : lava_result_word(plain(outcome));
    case Class::regression:
      return "fail";
    case Class::fixed:
      return strict ? "fail" : "pass";
    case Class::new_skip:
      break;
  }
  return lava_result_word(outcome);
}

std::string lava_name(std::string_view text) {
  std::string name;
  // gap remembers refused characters and is written as one '_' only before the next kept one. So "
  // a (b)" gives "a_b", and a run at either end leaves nothing.
  bool gap = false;
  for (char c : text) {
    if (!lava_char(c)) {
      gap = true;
      continue;
    }
    if (gap && !name.empty()) name += '_';
    gap = false;
    name += c;
  }
  // Kept characters are single bytes, so the cut cannot split one.
  if (name.size() > MAX_LAVA_NAME) name.resize(MAX_LAVA_NAME);
  return name.empty() ? "result" : name;
}

std::string take_case_name(LavaCaseNames& names, std::string_view test) {
  std::string name = lava_name(std::string(names.program).append(".").append(test));
  std::string unique = name;
  for (unsigned n = 2;
       std::find(names.taken.begin(), names.taken.end(), unique) != names.taken.end(); n++) {
    std::string suffix = std::to_string(n);
    suffix.insert(suffix.begin(), '-');
    // The suffix goes on the first name, not on the last try, so "-2" is followed by "-3" and not
    // by "-2-3". A name of 100 characters gives up its last two for "-2" and stays within the
    // limit.
    unique = name.substr(0, MAX_LAVA_NAME - suffix.size()) + suffix;
  }
  names.taken.push_back(unique);
  return unique;
}

std::optional<LavaTools> find_lava_tools(std::string& error) {
  LavaTools tools{find_on_path("lava-test-case"), find_on_path("lava-test-set")};
  if (tools.test_case.empty() || tools.test_set.empty()) {
    error = std::string(tools.test_case.empty() ? "lava-test-case" : "lava-test-set") +
            " is not on PATH: --lava reports to LAVA and works inside a LAVA test definition";
    return std::nullopt;
  }
  return tools;
}

std::string lava_case(const LavaTools& tools, const LavaCase& c) {
  std::vector<std::string> argv = {tools.test_case, c.name, "--result", c.result};
  if (c.seconds) {
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.3f", *c.seconds);
    argv.insert(argv.end(), {"--measurement", seconds, "--units", "seconds"});
  }
  return run_helper(argv);
}

std::string lava_set_start(const LavaTools& tools, const std::string& name) {
  return run_helper({tools.test_set, "start", name});
}

std::string lava_set_stop(const LavaTools& tools) { return run_helper({tools.test_set, "stop"}); }

void LavaReport::keep(std::string error) {
  if (!error.empty()) errors_.push_back(std::move(error));
}

void LavaReport::program_started(const Program& program) {
  // Names need to differ only within a set, so the taken ones are dropped here. This must come
  // before the program's first result.
  names_ = {program.name, {}};
  keep(lava_set_start(tools_, lava_name(program.name)));
}

void LavaReport::result(const Program& program, const CaseRecord& c, const Judged* judged) {
  const char* word = judged ? lava_judged_word(c.result.outcome, *judged, strict_)
                            : lava_result_word(c.result.outcome);
  keep(lava_case(
      tools_, {take_case_name(names_, test_under_program(program.name, test_name(c.result))), word,
               c.seconds}));
}

void LavaReport::program_ended(const ProgramReport& p) {
  const std::string name = lava_name(p.program.name);
  if (!p.record) {
    // A program that was not run has no set open yet.
    keep(lava_set_start(tools_, name));
    keep(lava_case(tools_, {name, "unknown", std::nullopt}));
    keep(lava_set_stop(tools_));
    return;
  }
  const RunRecord& record = *p.record;
  const ProgramEnd& end = record.end();
  const bool cut_off = end.timed_out || end.stop_signal;
  // No value means that the results already tell the whole story, and no case for the program is
  // sent.
  if (std::optional<Outcome> whole = whole_program_outcome(&record, p.verdict)) {
    const char* word = cut_off ? "unknown" : lava_result_word(*whole);
    // Expectations are not asked about a program that was cut off: it stays unknown.
    if (!cut_off && p.judged && p.judged->itself)
      word = lava_judged_word(*whole, *p.judged->itself, strict_);
    keep(lava_case(tools_, {name, word, p.verdict.seconds}));
  }
  // What the plan promised and never came is unknown, as for a program
  // that did not run.
  constexpr uint32_t MISSING_MAX = 1000;  // a plan is the program's word
  const auto reported = static_cast<uint32_t>(record.cases().size());
  // With 3 reported and 2 missing, n is 4 and then 5, named like "PROGRAM.result_4". These cases
  // must go out before the set is closed below.
  for (uint32_t n = reported + 1; n <= reported + record.never_reported(MISSING_MAX); n++)
    keep(lava_case(
        tools_, {take_case_name(names_, "result " + std::to_string(n)), "unknown", std::nullopt}));
  keep(lava_set_stop(tools_));
}

}  // namespace zrun
