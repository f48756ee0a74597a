// zute-run: runs the suite's conformance programs one after another against
// the running kernel and reports on them.
//
// Each program's TAP stream is shown as it runs (its standard error goes to
// the runner's), read by a checking TAP parser, and summed up at the end in
// one line per program. A program fails when it exits with a status other
// than 0 or 4, reports a failed result, bails out, dies, runs past its time
// limit, or writes a stream that is not sound TAP (verdict.h). With
// --results DIR each program's standard output and standard error are kept
// in DIR/NAME.tap and DIR/NAME.log, and the whole run in DIR/junit.xml.
// With --expect FILE the results are judged against what is known about
// the kernel (expect.h), and only a regression fails the run. --compare OLD
// NEW compares two results directories instead of running (compare.h).
//
// With --kernel IMAGE it boots the image under qemu and runs the programs
// in there instead (guest_run.h).
//
// With --lava every result, each program's verdict and the runner's own
// exit status are also reported to LAVA as test cases (lava.h).
//
// Needs whatever privileges the programs need (root for most). Changes
// nothing in the machine itself; it stops programs that overrun (SIGTERM,
// so they can put back what they changed, then SIGKILL) and ends every
// process they leave behind.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "expect_report.h"
#include "fd/unique_fd.h"
#include "guest_run.h"
#include "junit.h"
#include "lava.h"
#include "live_run.h"
#include "machine_restore.h"
#include "options.h"
#include "process.h"
#include "program_list.h"
#include "results_dir.h"
#include "run_record.h"
#include "summary.h"
#include "verdict.h"

namespace zrun {
namespace {

RunInfo this_machine() {
  utsname uts;
  uname(&uts);
  return {uts.release, uts.nodename, std::chrono::system_clock::now()};
}

std::string join(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : ", ") + p;
  return text;
}

// The programs that need root when the runner is not root: without it they
// fail for that reason alone, which the run says first.
std::vector<std::string> lacking_root(const std::vector<Program>& programs) {
  std::vector<std::string> names;
  if (geteuid() == 0) return names;
  for (const Program& p : programs)
    if (p.needs_root) names.push_back(p.name);
  return names;
}

void say_privileges(const std::vector<std::string>& rootless) {
  if (geteuid() == 0) return;
  if (rootless.empty())
    say("# zute-run: not running as root; none of these programs needs root\n");
  else
    say("# zute-run: not running as root; %s %s root and will fail without it\n",
        join(rootless).c_str(), rootless.size() == 1 ? "needs" : "need");
}

// One LAVA test set per program: a case per result, then its verdict.
void report_to_lava(const LavaTools& lava, const Program& program,
                    const std::vector<TapResult>& results, Result verdict,
                    std::vector<std::string>& errors) {
  std::vector<LavaCase> cases = lava_result_cases(program.name, results);
  cases.push_back({lava_name(program.name), lava_result(verdict), std::nullopt});
  for (std::string& e : lava_report(lava, lava_name(program.name), cases))
    errors.push_back(std::move(e));
}

// Runs the chosen programs; all: every program of the list. lava: report
// to LAVA as well (null: do not).
int run(const Options& options, const std::string& dir, const std::vector<Program>& all,
        const std::vector<Program>& programs, const std::vector<Expectation>& expectations,
        const LavaTools* lava) {
  std::string error;
  std::optional<UniqueFd> started = start_run(options.results_dir, all, error);
  if (!started) {
    complain("%s", error.c_str());
    return EXIT_USAGE;
  }
  UniqueFd signals = std::move(*started);

  RunInfo info = this_machine();
  auto run_clock = std::chrono::steady_clock::now();
  say("# zute-run: %zu %s from %s on kernel %s, started %s\n", programs.size(),
      programs.size() == 1 ? "program" : "programs", dir.c_str(), info.kernel.c_str(),
      utc_time(info.start, true).c_str());
  std::vector<std::string> rootless = lacking_root(programs);
  say_privileges(rootless);
  std::optional<ExpectRun> expect;
  if (!options.expect_files.empty()) {
    expect.emplace(expectations, options.expect_files, info.kernel);
    say("# zute-run: expectations from %s\n", printable(join(options.expect_files)).c_str());
  }

  JunitRun junit{
      .name = "zute", .timestamp = utc_time(info.start, false), .seconds = 0, .suites = {}};
  std::vector<SummaryRow> rows;
  std::vector<std::string> file_errors, lava_errors;
  int stopped_by = 0;
  for (const Program& program : programs) {
    if (!stopped_by) stopped_by = pending_stop_signal(signals.get());
    if (stopped_by) {
      Verdict v = not_run(stopped_by);
      JunitSuite suite = junit_not_run(program, v, info);
      ClassCounts classes{};
      if (expect) classes = expect->add(suite, true);
      junit.suites.push_back(std::move(suite));
      if (lava) report_to_lava(*lava, program, {}, v.result, lava_errors);
      rows.push_back({program.name, std::move(v), false, classes});
      continue;
    }
    say("# ---- %s%s%s\n", program.name.c_str(), program.description.empty() ? "" : ": ",
        program.description.c_str());
    LiveRun live = run_here(program, dir, options.limits, signals.get(), options.results_dir);
    Verdict v = judge(live.record);
    if (live.record.end().stop_signal) stopped_by = live.record.end().stop_signal;
    say("# ---- %s: %s, exit status %s, %.2f s\n", program.name.c_str(), result_word(v.result),
        v.exit_text.c_str(), v.seconds);
    if (!live.file_error.empty()) file_errors.push_back(live.file_error);
    JunitSuite suite = junit_suite(live.record, v, info);
    ClassCounts classes{};
    // A case beyond the result lines is the program itself.
    if (expect) classes = expect->add(suite, suite.cases.size() > live.record.cases().size());
    junit.suites.push_back(std::move(suite));
    if (lava) report_to_lava(*lava, program, live.record.tap().results(), v.result, lava_errors);
    bool lacks_root = v.result != Result::pass &&
                      std::find(rootless.begin(), rootless.end(), program.name) != rootless.end();
    rows.push_back({program.name, std::move(v), lacks_root, classes});
  }
  junit.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - run_clock).count();

  say("%s", format_summary(rows, expect.has_value()).c_str());
  if (expect)
    for (const std::string& line : expect->closing_lines()) say("%s\n", line.c_str());
  if (!options.results_dir.empty()) {
    if (!write_junit(options.results_dir + "/junit.xml", junit, error))
      file_errors.push_back(error);
  }
  for (const std::string& e : file_errors) complain("results incomplete: %s", e.c_str());
  for (const std::string& e : lava_errors) complain("results incomplete: %s", e.c_str());
  if (!lava_errors.empty()) return EXIT_USAGE;
  // Results that could not be written are lost output, as for a program.
  if (!file_errors.empty()) return EXIT_FAILED;
  if (expect) return stopped_by || expect->failed(options.strict) ? EXIT_FAILED : EXIT_PASSED;
  return stopped_by || any_failed(rows) ? EXIT_FAILED : EXIT_PASSED;
}

// Everything after the command line but --compare; returns the exit status.
int run_all(const Options& options, const char* argv0, const LavaTools* lava) {
  std::string dir =
      std::filesystem::absolute(options.programs_dir.empty() ? default_programs_dir(argv0)
                                                             : options.programs_dir)
          .lexically_normal();
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!options.vm.image.empty()) return run_in_kernel(options, dir);
  std::string error;
  std::optional<std::vector<Program>> all = read_program_list(dir, error);
  if (!all) {
    complain("%s", error.c_str());
    return EXIT_USAGE;
  }
  if (options.list) {
    if (!options.names.empty()) {
      complain("--list takes no program names");
      return EXIT_USAGE;
    }
    say("%s", format_program_list(*all).c_str());
    return EXIT_PASSED;
  }
  std::optional<std::vector<Program>> chosen = select_programs(*all, options.names, error);
  if (!chosen) {
    complain("%s", error.c_str());
    return EXIT_USAGE;
  }
  // Every expectation is read and checked before anything runs.
  std::vector<std::string> names;
  for (const Program& p : *all) names.push_back(p.name);
  std::vector<Expectation> expectations;
  if (!load_expectations(options.expect_files, names, expectations, error)) {
    complain("%s", error.c_str());
    return EXIT_USAGE;
  }
  return run(options, dir, *all, *chosen, expectations, lava);
}

}  // namespace
}  // namespace zrun

int main(int argc, char** argv) {
  using namespace zrun;
  if (!output_usable()) return EXIT_FAILED;
  Options options;
  if (std::optional<int> status = parse_options(argc, argv, options)) return exit_status(*status);
  if (options.restore) return exit_status(restore_machine());
  if (!options.compare_old.empty()) {
    std::string output, error;
    int status = compare_dirs(options.compare_old, options.names[0], options.json, output, error);
    if (status == EXIT_USAGE)
      complain("cannot compare: %s", error.c_str());
    else
      say("%s", output.c_str());
    return exit_status(status);
  }
  if (!options.lava) return exit_status(run_all(options, argv[0], nullptr));

  std::string error;
  std::optional<LavaTools> lava = find_lava_tools(error);
  if (!lava) {
    complain("%s", error.c_str());
    return EXIT_USAGE;
  }
  int status = exit_status(run_all(options, argv[0], &*lava));
  // LAVA runs the test steps under "sh -e": the status goes to LAVA as a
  // case, and only a failure to report it ends the step.
  LavaCase exit_case{"zute-run", status == EXIT_PASSED ? LavaResult::pass : LavaResult::fail,
                     status};
  std::vector<std::string> errors = lava_report(*lava, "", {exit_case});
  for (const std::string& e : errors) complain("could not report to LAVA: %s", e.c_str());
  return errors.empty() ? EXIT_PASSED : status == EXIT_PASSED ? EXIT_USAGE : status;
}
