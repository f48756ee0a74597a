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
//
// Needs whatever privileges the programs need (root for most). Changes
// nothing in the machine itself; it stops programs that overrun (SIGTERM,
// so they can put back what they changed, then SIGKILL) and ends every
// process they leave behind.
#include <sys/utsname.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "fd/unique_fd.h"
#include "junit.h"
#include "live_run.h"
#include "options.h"
#include "process.h"
#include "program_list.h"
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

// Runs the chosen programs; all: every program of the list.
int run(const Options& options, const std::string& dir, const std::vector<Program>& all,
        const std::vector<Program>& programs) {
  if (std::string error;
      !options.results_dir.empty() && !prepare_results_dir(options.results_dir, all, error)) {
    complain("%s", error.c_str());
    return EXIT_USAGE;
  }
  int signal_fd = prepare_runner();
  if (signal_fd < 0) {
    complain("cannot set up: %s", strerror(errno));
    return EXIT_USAGE;
  }
  UniqueFd signals(signal_fd);

  RunInfo info = this_machine();
  auto run_clock = std::chrono::steady_clock::now();
  say("# zute-run: %zu %s from %s on kernel %s, started %s\n", programs.size(),
      programs.size() == 1 ? "program" : "programs", dir.c_str(), info.kernel.c_str(),
      utc_time(info.start, true).c_str());

  JunitRun junit{
      .name = "zute", .timestamp = utc_time(info.start, false), .seconds = 0, .suites = {}};
  std::vector<SummaryRow> rows;
  std::vector<std::string> file_errors;
  int stopped_by = 0;
  for (const Program& program : programs) {
    if (!stopped_by) stopped_by = pending_stop_signal(signals.get());
    if (stopped_by) {
      Verdict v = not_run(stopped_by);
      junit.suites.push_back(junit_not_run(program, v, info));
      rows.push_back({program.name, std::move(v)});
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
    junit.suites.push_back(junit_suite(live.record, v, info));
    rows.push_back({program.name, std::move(v)});
  }
  junit.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - run_clock).count();

  say("%s", format_summary(rows).c_str());
  if (!options.results_dir.empty()) {
    std::string error;
    if (!write_junit(options.results_dir + "/junit.xml", junit, error))
      file_errors.push_back(error);
  }
  for (const std::string& e : file_errors) complain("results incomplete: %s", e.c_str());
  if (!file_errors.empty()) return EXIT_USAGE;
  return stopped_by || any_failed(rows) ? EXIT_FAILED : EXIT_PASSED;
}

}  // namespace
}  // namespace zrun

int main(int argc, char** argv) {
  using namespace zrun;
  Options options;
  if (std::optional<int> status = parse_options(argc, argv, options)) return *status;
  std::string dir =
      std::filesystem::absolute(options.programs_dir.empty() ? default_programs_dir(argv[0])
                                                             : options.programs_dir)
          .lexically_normal();
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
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
  return run(options, dir, *all, *chosen);
}
