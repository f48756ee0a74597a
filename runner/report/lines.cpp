/*
 * Carries one kernel's run to another process as tab-separated lines, and lays several such runs
 * side by side. LinesReport writes the lines for each event; KernelColumn::feed takes the same
 * lines apart, stores what the matrix needs and returns the text to show at once.
 * KernelColumn::ended supplies an end when no end line was read, and format_matrix then works from
 * the filled columns alone. Writer and reader share only the words and the order of the fields, so
 * a change to a line has to be made on both sides.
 */
#include "report/lines.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "report/run.h"

namespace zrun {
namespace {

// The word has to survive a round trip, written through how_of and read back through how_named,
// while the shown text is only for people. An empty shown text, as for finished, adds nothing to
// the matrix.
struct HowWord {
  RunEnd::How how;
  const char* word;
  const char* shown;  // in the matrix's list of kernels, after the image
};
constexpr std::array<HowWord, 6> HOWS = {{
    {RunEnd::How::finished, "finished", ""},
    {RunEnd::How::stopped, "stopped", "stopped"},
    {RunEnd::How::died, "died", "ended early"},
    {RunEnd::How::not_booted, "not-booted", "did not boot"},
    {RunEnd::How::no_suite, "no-suite", "no suite"},
    {RunEnd::How::not_set_up, "not-set-up", "not set up"},
}};

const HowWord* how_of(RunEnd::How how) {
  for (const HowWord& h : HOWS)
    if (h.how == how) return &h;
  return nullptr;
}

// An unknown word gives nullopt, which leaves the column without an end, so that ended() settles
// it as for a run that sent no end line.
std::optional<RunEnd::How> how_named(std::string_view word) {
  for (const HowWord& h : HOWS)
    if (word == h.word) return h.how;
  return std::nullopt;
}

// Asks name for the word of each outcome and compares, so reading follows the writer's wording:
// outcome_word for tests, verdict_word for programs. An outcome left off this list could be
// written but not read back.
std::optional<Outcome> outcome_named(std::string_view word, const char* (*name)(Outcome)) {
  for (Outcome o : {Outcome::pass, Outcome::fail, Outcome::skip, Outcome::xfail, Outcome::xpass,
                    Outcome::not_run})
    if (word == name(o)) return o;
  return std::nullopt;
}

// Keeps empty fields: a, tab, tab, b gives three, the middle one empty. An empty line still gives
// one empty field, so f[0] in feed exists. The views point into line, so what has to outlive it
// must be copied.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0, tab;
  while ((tab = line.find('\t', start)) != std::string_view::npos) {
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

// strtoul needs a terminated string, which a view into the middle of a line is not, hence the
// copy. Text that does not start with a number gives 0.
unsigned number(std::string_view text) {
  return static_cast<unsigned>(strtoul(std::string(text).c_str(), nullptr, 10));
}

std::string fixed(double value, int digits) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Text wider than the column is left whole; without the test, a width of 7 less a size of 9 would
// wrap round to a huge unsigned count.
std::string pad(const std::string& text, size_t width) {
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

}  // namespace

void LinesReport::line(const std::vector<std::string>& fields) {
  std::string text;
  for (const std::string& f : fields) {
    if (&f != &fields.front()) text += '\t';
    text += printable(f);
  }
  text += '\n';
  // A reader that went away makes the writes fail; the run goes on.
  fwrite(text.data(), 1, text.size(), out_);
  // Without the flush, stdio could hold lines back when out_ is a pipe, and the reader would not
  // see verdicts as they arrive.
  fflush(out_);
}

void LinesReport::run_started(const RunInfo& info) {
  // The accelerator is empty when there is no QEMU, but its field is still written: feed accepts a
  // run line only with six fields.
  line({"run", info.kernel, info.machine, info.qemu,
        info.qemu.empty() ? ""
        : info.kvm        ? "KVM"
                          : "TCG",
        fixed(info.boot_seconds, 1)});
}

void LinesReport::note(const std::string& text) { line({"note", text}); }

void LinesReport::program_ended(const ProgramReport& p) {
  const std::string& name = p.program.name;
  if (p.record) {
    const std::vector<TapResult>& results = p.record->tap().results();
    // The names run parallel to results, one per index. They have to be unique because
    // format_matrix finds a test by program and name, and would take two results of one name for a
    // single test.
    std::vector<std::string> tests = unique_test_names(results);
    for (size_t i = 0; i < results.size(); i++)
      line({"result", name, tests[i], outcome_word(results[i].outcome)});
  }
  const TapCounts& c = p.verdict.counts;
  std::string classes = "-";
  if (p.judged) {
    const ClassCounts& k = p.judged->counts;
    classes = std::to_string(k[0]) + " " + std::to_string(k[1]) + " " + std::to_string(k[2]) + " " +
              std::to_string(k[3]);
  }
  // Goes out before the problem lines, since feed looks up the program's cell to decide whether to
  // show them.
  line({"program", name, verdict_word(p.verdict.result), std::to_string(c.pass),
        std::to_string(c.fail), std::to_string(c.xfail), std::to_string(c.xpass),
        std::to_string(c.skip), std::to_string(c.error), p.verdict.exit_text,
        fixed(p.verdict.seconds, 2), classes});
  if (p.lacks_root) line({"problem", name, "needs root; zute-run is not running as root"});
  for (const std::string& problem : p.verdict.problems) line({"problem", name, problem});
  if (p.verdict.result == Outcome::skip)
    line({"problem", name, "skipped: " + p.verdict.skip_reason});
}

void LinesReport::run_ended(const RunReport& report) {
  std::string message = report.end.message;
  if (report.end.how == RunEnd::How::stopped && message.empty())
    message = "zute-run received " + signal_name(report.end.stop_signal);
  line({"end", how_of(report.end.how)->word, message});
  for (const std::string& l : report.end.last_lines) line({"last", l});
  if (report.expect)
    for (const std::string& l : report.expect->closing_lines()) line({"expect", l});
  if (!kcidb_) return;
  KcidbObjects objects = kcidb_objects(report, *kcidb_);
  for (const std::string& o : objects.checkouts) line({"kcidb", "checkout", o});
  for (const std::string& o : objects.builds) line({"kcidb", "build", o});
  for (const std::string& o : objects.tests) line({"kcidb", "test", o});
}

std::string KernelColumn::feed(std::string_view text) {
  std::vector<std::string_view> f = fields_of(text);
  const std::string head = "# [" + label + "] ";
  const std::string_view kind = f[0];
  if (kind == "run" && f.size() == 6) {
    started = true;
    release = f[1];
    machine = f[2];
    accel = f[4];
    std::string shown = head + "kernel " + release + " (" + machine;
    if (!f[3].empty()) shown += ", " + std::string(f[3]) + " with " + accel;
    if (!f[3].empty()) shown += ", booted in " + std::string(f[5]) + " s";
    return shown + ")\n";
  }
  if (kind == "note" && f.size() == 2) return head + std::string(f[1]) + "\n";
  if (kind == "result" && f.size() == 4) {
    if (std::optional<Outcome> o = outcome_named(f[3], outcome_word))
      results.push_back({std::string(f[1]), std::string(f[2]), *o});
    return "";
  }
  if (kind == "program" && f.size() == 12) {
    MatrixCell cell;
    // A result word that is not known counts as a failure, not as the cell's default of not run,
    // which would keep the program's lines from being shown.
    cell.result = outcome_named(f[2], verdict_word).value_or(Outcome::fail);
    // Filled by position, in the order in which program_ended writes the counts.
    cell.counts = {number(f[3]), number(f[4]), number(f[5]),
                   number(f[6]), number(f[7]), number(f[8])};
    cell.exit = f[9];
    cell.seconds = strtod(std::string(f[10]).c_str(), nullptr);
    if (f[11] != "-") {
      ClassCounts k{};
      std::string words(f[11]);
      // The words "14 1 0 1" become 14 as expected, 1 regression, none fixed and 1 new skip; k
      // starts at zero, so a word that is not there counts as 0.
      sscanf(words.c_str(), "%u %u %u %u", &k[0], &k[1], &k[2], &k[3]);
      cell.classes = k;
    }
    cells[std::string(f[1])] = cell;
    if (cell.result == Outcome::not_run) return "";
    return head + std::string(f[1]) + ": " + cell_text(cell) + ", exit status " + cell.exit + ", " +
           std::string(f[10]) + " s\n";
  }
  if (kind == "problem" && f.size() == 3) {
    // Why a program did not run is said once, with the run's end.
    auto cell = cells.find(std::string(f[1]));
    if (cell != cells.end() && cell->second.result == Outcome::not_run) return "";
    return head + std::string(f[1]) + ": " + std::string(f[2]) + "\n";
  }
  if (kind == "end" && f.size() == 3) {
    how = how_named(f[1]);
    message = f[2];
    return message.empty() ? "" : head + message + "\n";
  }
  if (kind == "last" && f.size() == 2) {
    // A kernel that went down shows why as it does in a run of its own.
    last_lines.emplace_back(f[1]);
    // The line has just been stored, so a size of 1 marks the first one and the heading appears
    // once.
    return (last_lines.size() == 1 ? head + "the console's last lines:\n" : "") + head + "  " +
           std::string(f[1]) + "\n";
  }
  if (kind == "expect" && f.size() == 2) {
    expect_lines.emplace_back(f[1]);
    return "";
  }
  if (kind == "kcidb" && f.size() == 3) {
    auto& objects = f[1] == "checkout" ? kcidb.checkouts
                    : f[1] == "build"  ? kcidb.builds
                                       : kcidb.tests;
    objects.emplace_back(f[2]);
    return "";
  }
  // Reached by an unknown kind, and also by a known kind with the wrong number of fields.
  return head + "unreadable line from its run: " + printable(text) + "\n";
}

void KernelColumn::ended(int exit_status, const std::string& why) {
  status = exit_status;
  // An end line has already told how the run ended, and that account stands; only the status is
  // added.
  if (how) return;
  if (!started && exit_status == EXIT_USAGE && !said.empty()) {
    how = RunEnd::How::not_set_up;
    constexpr std::string_view SELF = "zute-run: ";
    // "zute-run: no image" becomes "no image", since the matrix puts its own label in front.
    message = said.back().starts_with(SELF) ? said.back().substr(SELF.size()) : said.back();
    return;
  }
  how = RunEnd::How::died;
  message = why;
}

// The classes are compared as optionals, so a cell judged against expectations differs from one
// that was not, even when everything else agrees.
bool same_cell(const MatrixCell& a, const MatrixCell& b) {
  return a.result == b.result && a.counts == b.counts && a.exit == b.exit && a.classes == b.classes;
}

std::string cell_text(const MatrixCell& cell) {
  if (cell.result == Outcome::not_run) return verdict_word(cell.result);
  const TapCounts& c = cell.counts;
  std::string text = verdict_word(cell.result);
  // Expected failures and unexpected passes count as passed: 13 pass, 1 xfail and 1 xpass with a
  // total of 16 give "15/16". Without results there is no fraction at all.
  if (c.total())
    text += " " + std::to_string(c.pass + c.xfail + c.xpass) + "/" + std::to_string(c.total());
  if (cell.classes) {
    const ClassCounts& k = *cell.classes;
    constexpr std::array<const char*, 4> WORDS = {"", "regress", "fixed", "newskip"};
    for (size_t i = 1; i < k.size(); i++)
      if (k[i]) text += " " + std::to_string(k[i]) + " " + WORDS[i];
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
    if (!k.release.empty())
      text += ": kernel " + k.release + " (" + k.machine +
              (k.programs.empty() ? "" : ", " + k.programs + " programs") + ")";
    const HowWord* h = k.how ? how_of(*k.how) : nullptr;
    if (h && *h->shown) text += std::string(": ") + h->shown;
    if (!k.message.empty() && k.how != RunEnd::How::finished) text += ": " + k.message;
    text += "\n";
  }
  // The table: a column per kernel, as wide as its widest cell.
  const MatrixCell none;
  // A program the column has no cell for reads as not run. The result is a reference, so none must
  // live as long as the lambda is used.
  auto cell_of = [&](const KernelColumn& k, const std::string& program) -> const MatrixCell& {
    auto it = k.cells.find(program);
    return it == k.cells.end() ? none : it->second;
  };
  size_t name_width = 7;
  for (const std::string& p : programs) name_width = std::max(name_width, p.size());
  std::vector<size_t> widths;
  for (const KernelColumn& k : columns) {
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
    // Comparing with the first column is enough: if no cell differs from that one, no two differ
    // from each other.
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
  for (const KernelColumn& k : columns)
    for (const TestResult& r : k.results)
      if (std::find(tests.begin(), tests.end(), std::pair(r.program, r.test)) == tests.end())
        tests.emplace_back(r.program, r.test);
  std::string differences;
  for (const auto& [program, test] : tests) {
    std::vector<std::string> seen;
    for (const KernelColumn& k : columns) {
      if (cell_of(k, program).result == Outcome::not_run) continue;
      auto it = std::find_if(k.results.begin(), k.results.end(), [&](const TestResult& r) {
        return r.program == program && r.test == test;
      });
      seen.push_back("[" + k.label + "] " +
                     (it == k.results.end() ? std::string("absent") : outcome_word(it->outcome)));
    }
    // Compares only what follows the label: "[1] pass" and "[2] pass" both leave " pass". This
    // relies on labels without spaces.
    bool same = true;
    for (const std::string& s : seen)
      same = same && s.substr(s.find(' ')) == seen[0].substr(seen[0].find(' '));
    if (seen.size() < 2 || same) continue;
    std::string line = "#   " + program + " " + test + ":";
    for (const std::string& s : seen) line += " " + s + (&s == &seen.back() ? "" : ",");
    differences += line + "\n";
  }
  if (!differences.empty()) text += "# tests that differ:\n" + differences;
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

// A kernel without a status holds -1, which would lose to every other status, so it counts as
// failed instead. With no columns the answer is EXIT_PASSED.
int worst_status(const std::vector<KernelColumn>& columns) {
  int worst = EXIT_PASSED;
  for (const KernelColumn& k : columns)
    worst = std::max(worst, k.status < 0 ? EXIT_FAILED : k.status);
  return worst;
}

}  // namespace zrun
