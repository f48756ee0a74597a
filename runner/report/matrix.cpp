/*
 * Collects each kernel's run in a column as its events come in, shows them labelled at once, and
 * at the end formats all columns as one text. As a Reporter, KernelColumn takes the start, the
 * notes, each program's verdict and the end; every method both stores what the matrix needs and
 * passes finished lines to show_. format_matrix reads only the stored fields, so it belongs after
 * the runs. The status is not set by these methods: while it is -1, the matrix says the kernel was
 * not run.
 */
#include "report/matrix.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "report/run.h"

namespace zrun {
namespace {

// How the matrix's list of kernels names a run's end, after the image.
const char* shown_end(RunEnd::How how) {
  // There is no default case, so that compilers which check switches over enums can point out a
  // new kind of end. The return after the switch covers values outside the enum, which show
  // nothing, like finished.
  switch (how) {
    case RunEnd::How::finished:
      return "";
    case RunEnd::How::stopped:
      return "stopped";
    case RunEnd::How::died:
      return "ended early";
    case RunEnd::How::not_booted:
      return "did not boot";
    case RunEnd::How::no_suite:
      return "no suite";
    case RunEnd::How::not_set_up:
      return "not set up";
    case RunEnd::How::harness:
      return "harness failed";
  }
  return "";
}

std::string fixed(double value, int digits) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

std::string pad(const std::string& text, size_t width) {
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

}  // namespace

void KernelColumn::run_started(const RunInfo& info) {
  release = info.kernel;
  machine = info.machine;
  programs = info.programs_arch;
  std::string shown = "# [" + label + "] kernel " + release + " (" + machine;
  if (!info.qemu.empty())
    shown += ", " + info.qemu + " with " + (info.kvm ? "KVM" : "TCG") + ", booted in " +
             fixed(info.boot_seconds, 1) + " s";
  show_(shown + ")\n");
}

void KernelColumn::note(const std::string& text) { show_("# [" + label + "] " + text + "\n"); }

void KernelColumn::program_ended(const ProgramReport& p) {
  const std::string& name = p.program.name;
  if (p.record) {
    const std::vector<TapResult>& tap = p.record->tap().results();
    // One name per result, at the same index. format_matrix looks tests up by program and name, so
    // repeated names must be told apart here.
    std::vector<std::string> tests = unique_test_names(tap);
    for (size_t i = 0; i < tap.size(); i++) results.push_back({name, tests[i], tap[i].outcome});
  }
  // Filled by position, so the order must follow MatrixCell's members; the classes come in below
  // when the program was judged.
  MatrixCell cell{p.verdict.result, p.verdict.counts, p.verdict.exit_text, p.verdict.seconds,
                  std::nullopt};
  if (p.judged) cell.classes = p.judged->counts;
  // Stored before the return below, so that a program that did not run still has its cell in the
  // matrix although nothing is shown for it now.
  cells[name] = cell;
  // Why a program did not run is said once, with the run's end.
  if (cell.result == Outcome::not_run) return;
  const std::string head = "# [" + label + "] " + name + ": ";
  std::string shown = head + cell_text(cell) + ", exit status " + cell.exit + ", " +
                      fixed(cell.seconds, 2) + " s\n";
  if (p.lacks_root) shown += head + "needs root; zute-run is not running as root\n";
  for (const std::string& problem : p.verdict.problems) shown += head + problem + "\n";
  if (p.verdict.result == Outcome::skip) shown += head + "skipped: " + p.verdict.skip_reason + "\n";
  // The verdict and its problems go out in a single call, as one block of whole lines.
  show_(shown);
}

void KernelColumn::run_ended(const RunReport& report) {
  if (release.empty()) {
    // A run that never started still names what it was set up for.
    release = report.info.kernel;
    machine = report.info.machine;
    programs = report.info.programs_arch;
  }
  how = report.end.how;
  message = report.end.message;
  if (report.end.how == RunEnd::How::stopped && message.empty())
    message = "zute-run received " + signal_name(report.end.stop_signal);
  const std::string head = "# [" + label + "] ";
  std::string shown = message.empty() ? "" : head + message + "\n";
  // A kernel that went down shows why as it does in a run of its own.
  if (!report.end.kernel_lines.empty()) shown += head + "the kernel's own account:\n";
  for (const std::string& line : report.end.kernel_lines) shown += head + "  " + line + "\n";
  // Kept in the column as well as shown; the expectations' closing lines, in contrast, are only
  // kept, and appear with the matrix.
  last_lines = report.end.last_lines;
  if (!last_lines.empty()) shown += head + "the console's last lines:\n";
  for (const std::string& line : last_lines) shown += head + "  " + line + "\n";
  if (report.expect) expect_lines = report.expect->closing_lines();
  show_(shown);
}

bool same_cell(const MatrixCell& a, const MatrixCell& b) {
  return a.result == b.result && a.counts == b.counts && a.exit == b.exit && a.classes == b.classes;
}

std::string cell_text(const MatrixCell& cell) {
  if (cell.result == Outcome::not_run) return verdict_word(cell.result);
  const TapCounts& c = cell.counts;
  std::string text = verdict_word(cell.result);
  // A total of zero leaves the bare verdict word, so no "0/0" appears. Otherwise xfail and xpass
  // count on the passed side along with pass.
  if (c.total())
    text.append(" ")
        .append(std::to_string(c.pass + c.xfail + c.xpass))
        .append("/")
        .append(std::to_string(c.total()));
  if (cell.classes) {
    const ClassCounts& k = *cell.classes;
    constexpr std::array<const char*, 4> WORDS = {"", "regress", "fixed", "newskip"};
    // Starts at 1 because the as-expected count is not shown: counts of 5, 1, 0 and 2 add " 1
    // regress 2 newskip".
    for (size_t i = 1; i < k.size(); i++)
      if (k[i]) text.append(" ").append(std::to_string(k[i])).append(" ").append(WORDS[i]);
  }
  return text;
}

std::string format_matrix(const std::vector<std::string>& programs,
                          const std::vector<KernelColumn>& columns) {
  std::string text = "# ==== matrix: " + std::to_string(programs.size()) +
                     (programs.size() == 1 ? " program" : " programs") + " on " +
                     std::to_string(columns.size()) + " kernels (* where they differ)\n";
  for (const KernelColumn& k : columns) {
    text += "#   [" + k.label + "] " + k.image;
    // A kernel that never ran has only the release its image gives.
    std::string what = k.machine;
    // Gives "x86_64, i386 programs", or just "i386 programs" when the machine is not known; if
    // both are empty the brackets are left out too.
    if (!k.programs.empty()) what += (what.empty() ? "" : ", ") + k.programs + " programs";
    if (!k.release.empty())
      text += ": kernel " + k.release + (what.empty() ? "" : " (" + what + ")");
    if (k.how && *shown_end(*k.how)) text += std::string(": ") + shown_end(*k.how);
    if (!k.message.empty() && k.how != RunEnd::How::finished) text += ": " + k.message;
    text += "\n";
  }
  // The table: a column per kernel, as wide as its widest cell.
  const MatrixCell none;
  auto cell_of = [&](const KernelColumn& k, const std::string& program) -> const MatrixCell& {
    auto it = k.cells.find(program);
    return it == k.cells.end() ? none : it->second;
  };
  // 7 is the length of the heading "program", so the column is never narrower than its own title.
  size_t name_width = 7;
  for (const std::string& p : programs) name_width = std::max(name_width, p.size());
  std::vector<size_t> widths;
  for (const KernelColumn& k : columns) {
    // The 2 is for the brackets around the label in the heading.
    size_t w = k.label.size() + 2;
    for (const std::string& p : programs) w = std::max(w, cell_text(cell_of(k, p)).size());
    widths.push_back(w);
  }
  text += "#   " + pad("program", name_width);
  for (size_t i = 0; i < columns.size(); i++)
    text += "  " + pad("[" + columns[i].label + "]", widths[i]);
  while (text.back() == ' ') text.pop_back();
  text += "\n";
  for (const std::string& p : programs) {
    bool differs = false;
    for (const KernelColumn& k : columns)
      differs = differs || !same_cell(cell_of(k, p), cell_of(columns[0], p));
    std::string row = std::string("# ") + (differs ? "* " : "  ") + pad(p, name_width);
    for (size_t i = 0; i < columns.size(); i++)
      row += "  " + pad(cell_text(cell_of(columns[i], p)), widths[i]);
    while (row.back() == ' ') row.pop_back();
    text += row + "\n";
  }
  // The tests whose results differ between the kernels that ran their
  // program.
  std::vector<std::pair<std::string, std::string>> tests;
  // Gathers each pair of program and test once, in the order first met across the columns, so a
  // test that only a later kernel reported is compared too.
  for (const KernelColumn& k : columns)
    for (const TestResult& r : k.results)
      if (std::find(tests.begin(), tests.end(), std::pair(r.program, r.test)) == tests.end())
        tests.emplace_back(r.program, r.test);
  std::string differences;
  for (const auto& [program, test] : tests) {
    std::vector<std::string> seen;
    for (const KernelColumn& k : columns) {
      // A kernel that did not run the program has no say about its tests; one that ran it without
      // reporting this test counts as "absent", which is a difference.
      if (cell_of(k, program).result == Outcome::not_run) continue;
      auto it = std::find_if(k.results.begin(), k.results.end(), [&](const TestResult& r) {
        return r.program == program && r.test == test;
      });
      seen.push_back("[" + k.label + "] " +
                     (it == k.results.end() ? std::string("absent") : outcome_word(it->outcome)));
    }
    bool same = true;
    for (const std::string& s : seen)
      same = same && s.substr(s.find(' ')) == seen[0].substr(seen[0].find(' '));
    // With fewer than two kernels there is nothing to compare.
    if (seen.size() < 2 || same) continue;
    std::string line = "#   " + program + " " + test + ":";
    for (const std::string& s : seen) line += " " + s + (&s == &seen.back() ? "" : ",");
    differences += line + "\n";
  }
  if (!differences.empty()) text += "# tests that differ:\n" + differences;
  // A line's own "# " is taken off before the label goes in: "# 2 fixed" from kernel 1 becomes "#
  // [1] 2 fixed".
  for (const KernelColumn& k : columns)
    for (const std::string& line : k.expect_lines)
      text += "# [" + k.label + "] " + (line.starts_with("# ") ? line.substr(2) : line) + "\n";
  std::string statuses;
  for (const KernelColumn& k : columns)
    statuses += (statuses.empty() ? "" : ", ") + ("[" + k.label + "] ") +
                (k.status < 0 ? std::string("not run") : std::to_string(k.status));
  text += "# ==== exit status " + std::to_string(worst_status(columns)) + ", the highest of " +
          statuses + "\n";
  return text;
}

// Takes the numeric maximum, with a kernel that was not run counted as EXIT_FAILED; its -1 would
// otherwise vanish behind a kernel that passed.
int worst_status(const std::vector<KernelColumn>& columns) {
  int worst = EXIT_PASSED;
  for (const KernelColumn& k : columns)
    worst = std::max(worst, k.status < 0 ? EXIT_FAILED : k.status);
  return worst;
}

}  // namespace zrun
