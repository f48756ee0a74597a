/*
 * Turns the events of a run into terminal text: the report goes to standard output through say and
 * show, trouble to standard error through complain. The constructor keeps the number of programs
 * and two lists, which run_started prints before any program's output. The later events change no
 * state and print just what they are handed, so the order on the terminal is the order of the
 * calls.
 */
#include "report/console_report.h"

#include <unistd.h>

#include <cstdio>

#include "base/output.h"
#include "base/text.h"
#include "base/time.h"
#include "judge/expect.h"
#include "report/summary.h"

namespace zrun {
namespace {

std::string join(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : ", ") + p;
  return text;
}

}  // namespace

std::string first_line(const RunInfo& info, size_t programs) {
  std::string line = "# zute-run: " + std::to_string(programs) +
                     (programs == 1 ? " program" : " programs") + " from " + info.programs_from +
                     " on kernel " + info.kernel;
  // A non-empty qemu is the sign of a booted kernel; without it machine, kvm and boot_seconds are
  // not looked at.
  if (!info.qemu.empty()) {
    char boot[64];
    snprintf(boot, sizeof boot, "booted in %.1f s", info.boot_seconds);
    line += " (" + info.machine + ", " + info.qemu + " with " + (info.kvm ? "KVM" : "TCG") + ", " +
            boot + ")";
  }
  return line + ", started " + utc_time(info.start, true) + "\n";
}

ConsoleReport::ConsoleReport(const std::vector<Program>& programs,
                             std::vector<std::string> rootless,
                             std::vector<std::string> expect_files)
    : count_(programs.size()),
      rootless_(std::move(rootless)),
      expect_files_(std::move(expect_files)) {}

void ConsoleReport::run_started(const RunInfo& info) {
  say("%s", first_line(info, count_).c_str());
  // The effective user counts here, not the one who logged in.
  if (geteuid() != 0) {
    if (rootless_.empty())
      say("# zute-run: not running as root; none of these programs needs root\n");
    else
      say("# zute-run: not running as root; %s %s root and will fail without it\n",
          join(rootless_).c_str(), rootless_.size() == 1 ? "needs" : "need");
  }
  if (!expect_files_.empty())
    say("# zute-run: expectations from %s\n", printable(join(expect_files_)).c_str());
}

// The text goes in as an argument and not as the format, so a percent sign in it is printed as it
// is.
void ConsoleReport::note(const std::string& text) { complain("%s", text.c_str()); }

void ConsoleReport::program_started(const Program& program) {
  say("# ---- %s%s%s\n", program.name.c_str(), program.description.empty() ? "" : ": ",
      program.description.c_str());
}

void ConsoleReport::program_output(const Program&, std::string_view out, std::string_view err) {
  show(out);
  // Written by length, since the bytes need not end in NUL and may hold one.
  fwrite(err.data(), 1, err.size(), stderr);
}

void ConsoleReport::program_ended(const ProgramReport& p) {
  // No record means there is no run to sum up, so no end line is printed.
  if (!p.record) return;
  say("# ---- %s: %s, exit status %s, %.2f s\n", p.program.name.c_str(),
      verdict_word(p.verdict.result), p.verdict.exit_text.c_str(), p.verdict.seconds);
}

void ConsoleReport::run_ended(const RunReport& report) {
  const RunEnd& end = report.end;
  // A stop after the start gets no line of its own here; it shows only through end.message, if
  // that is set.
  if (end.how == RunEnd::How::stopped && !report.started)
    complain("stopped by %s while the kernel booted", signal_name(end.stop_signal).c_str());
  if (!end.message.empty()) complain("%s", end.message.c_str());
  if (!end.kernel_lines.empty()) {
    complain("the kernel's own account:");
    for (const std::string& line : end.kernel_lines) fprintf(stderr, "  %s\n", line.c_str());
  }
  if (!end.last_lines.empty()) {
    complain("the console's last lines:");
    for (const std::string& line : end.last_lines) fprintf(stderr, "  %s\n", line.c_str());
  }
  // The causes above come before the summary, so the results are read with them in mind.
  say("%s", format_summary(report.programs, report.expect != nullptr).c_str());
  if (report.expect)
    for (const std::string& line : report.expect->closing_lines()) say("%s\n", line.c_str());
}

}  // namespace zrun
