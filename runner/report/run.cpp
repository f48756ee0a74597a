#include "report/run.h"

#include <sys/utsname.h>

#include <algorithm>
#include <utility>

#include "base/output.h"
#include "judge/kconfig.h"

namespace zrun {
namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Why the programs after the end of a run did not run.
std::string why_not_run(const RunEnd& end) {
  switch (end.how) {
    case RunEnd::How::finished:
      return "the run passed it over";
    case RunEnd::How::stopped:
      return "zute-run received " + signal_name(end.stop_signal);
    case RunEnd::How::died:
    case RunEnd::How::not_booted:
    case RunEnd::How::no_suite:
    case RunEnd::How::not_set_up:
    case RunEnd::How::harness:
      break;
  }
  return end.message;
}

}  // namespace

std::vector<std::string> lacking_root(const std::vector<Program>& programs, bool root) {
  std::vector<std::string> names;
  if (root) return names;
  for (const Program& p : programs)
    if (p.needs_root) names.push_back(p.name);
  return names;
}

Run::Run(RunSetup setup, std::vector<Reporter*> reporters)
    : setup_(std::move(setup)), reporters_(std::move(reporters)) {
  // Until the run starts (a kernel that never boots never starts it), what
  // is known is the place it was set up for, on this host, at this moment.
  report_.info = setup_.place;
  report_.label = setup_.label;
  utsname uts;
  uname(&uts);
  if (report_.info.hostname.empty()) report_.info.hostname = uts.nodename;
  if (report_.info.start == std::chrono::system_clock::time_point{})
    report_.info.start = std::chrono::system_clock::now();
  if (setup_.expectations) {
    expect_ = std::make_shared<ExpectRun>(std::move(*setup_.expectations), setup_.expect_files);
    report_.expect = expect_;
  }
}

void Run::run_started(const RunInfo& info) {
  std::string banner = std::move(report_.info.banner);
  report_.info = info;
  if (report_.info.banner.empty()) report_.info.banner = std::move(banner);
  report_.started = true;
  if (expect_) expect_->set_kernel(info.kernel);
  for (Reporter* r : reporters_) r->run_started(info);
}

void Run::note(const std::string& text) {
  for (Reporter* r : reporters_) r->note(text);
}

void Run::program_started(const std::string& name) {
  const std::vector<Program>& programs = setup_.programs;
  auto it = std::find_if(programs.begin() + static_cast<long>(next_), programs.end(),
                         [&](const Program& p) { return p.name == name; });
  // A program that is not the run's, or one it already had: not a
  // program of this run (no source sends one).
  if (it == programs.end() || current_) return;
  not_run_until(static_cast<size_t>(it - programs.begin()), "the run passed it over");
  next_++;
  current_.emplace(ProgramReport{*it, RunRecord(*it), {}, {}, false});
  program_clock_ = std::chrono::steady_clock::now();
  for (Reporter* r : reporters_) r->program_started(*it);
}

void Run::program_output(std::string_view out, std::string_view err) {
  if (!current_) return;
  RunRecord& record = *current_->record;
  size_t had = record.cases().size();
  record.output(out, err);
  if (record.cases().size() == had) {
    for (Reporter* r : reporters_) r->program_output(current_->program, out, err);
    return;
  }
  // The reporters get the output up to the end of its last whole line, then
  // the results read from it, then the rest: what a reporter writes for a
  // result (LAVA's signal lines) starts a line of its own.
  size_t out_lines = out.rfind('\n') + 1;  // 0 without a line end
  size_t err_lines = err.rfind('\n') + 1;
  for (Reporter* r : reporters_)
    r->program_output(current_->program, out.substr(0, out_lines), err.substr(0, err_lines));
  report_cases(had);
  if (out_lines < out.size() || err_lines < err.size())
    for (Reporter* r : reporters_)
      r->program_output(current_->program, out.substr(out_lines), err.substr(err_lines));
}

void Run::report_cases(size_t from) {
  const std::vector<CaseRecord>& cases = current_->record->cases();
  for (size_t i = from; i < cases.size(); i++) {
    std::optional<Judged> judged;
    if (expect_)
      judged = expect_->classify(current_->program.name, test_name(cases[i].result),
                                 cases[i].result.outcome);
    for (Reporter* r : reporters_)
      r->result(current_->program, cases[i], judged ? &*judged : nullptr);
  }
}

void Run::program_ended(const ProgramEnd& end) {
  if (!current_) return;
  RunRecord& record = *current_->record;
  size_t had = record.cases().size();
  record.finish(end);
  // A last result line without its line end is read at the end.
  report_cases(had);
  end_program(*current_);
  current_.reset();
}

void Run::console(std::string_view bytes) {
  // The kernel's banner, from a booted kernel's console: also a kernel that
  // never reaches the suite says what built it.
  constexpr size_t BANNER_LINE_MAX = 4096;
  std::string_view rest = bytes;
  while (report_.info.banner.empty() && !rest.empty()) {
    size_t nl = rest.find('\n');
    console_line_.append(rest.substr(0, std::min(nl, BANNER_LINE_MAX)));
    if (nl == std::string_view::npos) {
      if (console_line_.size() > BANNER_LINE_MAX) console_line_.clear();
      break;
    }
    rest.remove_prefix(nl + 1);
    if (size_t at = console_line_.find("Linux version "); at != std::string::npos) {
      report_.info.banner = console_line_.substr(at);
      while (!report_.info.banner.empty() && report_.info.banner.back() == '\r')
        report_.info.banner.pop_back();
    }
    console_line_.clear();
  }
  for (Reporter* r : reporters_) r->console(bytes);
}

void Run::run_ended(const RunEnd& end) {
  report_.end = end;
  if (current_) {
    // The program running when the run ended never reported its end.
    ProgramEnd abandoned;
    abandoned.stop_signal = end.how == RunEnd::How::stopped ? end.stop_signal : 0;
    if (end.how == RunEnd::How::died)
      abandoned.kernel_down =
          end.kernel_lines.empty() ? std::vector<std::string>{end.message} : end.kernel_lines;
    else if (end.how != RunEnd::How::stopped)
      abandoned.start_error = end.message;
    abandoned.seconds = seconds_since(program_clock_);
    program_ended(abandoned);
  }
  not_run_until(setup_.programs.size(), why_not_run(end));
  report_.seconds = seconds_since(clock_);
  for (Reporter* r : reporters_) r->run_ended(report_);
  for (Reporter* r : reporters_)
    for (std::string& e : r->errors()) {
      errors_.push_back(std::move(e));
      setup_errors_ = setup_errors_ || r->errors_are_setup();
    }
  for (const std::string& e : errors_) complain("results incomplete: %s", e.c_str());
}

// "N tests skipped: REASON" and the whole program's skip reason gain what
// the run knows of the missing feature.
void Run::add_skip_hints(ProgramReport& p) const {
  const std::string cause = p.record ? skip_cause(*p.record) : "";
  if (!setup_.skip_hint && cause.empty()) return;
  auto hinted = [&](const std::string& reason) {
    std::string hint = setup_.skip_hint ? setup_.skip_hint(p.program.name, reason, cause)
                                        : skip_hint(p.program.name, reason, cause, nullptr, false);
    return hint.empty() ? reason : reason + " (" + hint + ")";
  };
  if (p.verdict.result == Outcome::skip) p.verdict.skip_reason = hinted(p.verdict.skip_reason);
  for (std::string& note : p.verdict.notes) {
    size_t at = note.find(" skipped: ");
    if (at != std::string::npos && note.find_first_not_of("0123456789") == note.find(' '))
      note = note.substr(0, at + 10) + hinted(note.substr(at + 10));
  }
}

void Run::end_program(ProgramReport& p) {
  p.verdict = p.record ? judge(*p.record) : p.verdict;
  add_skip_hints(p);
  std::vector<std::string> rootless = lacking_root(setup_.programs, setup_.root);
  p.lacks_root = p.verdict.result != Outcome::pass &&
                 std::find(rootless.begin(), rootless.end(), p.program.name) != rootless.end();
  if (expect_)
    p.judged = expect_->judge(p.program.name, p.record ? &*p.record : nullptr, p.verdict);
  for (Reporter* r : reporters_) r->program_ended(p);
  report_.programs.push_back(std::move(p));
}

void Run::not_run_until(size_t index, const std::string& why) {
  for (; next_ < index; next_++) {
    ProgramReport p{setup_.programs[next_], std::nullopt, not_run(why), {}, false};
    end_program(p);
  }
}

int Run::exit_status() const {
  if (setup_errors_) return EXIT_USAGE;
  // Results that could not be written are lost output, as for a program.
  if (!errors_.empty()) return EXIT_FAILED;
  const RunEnd::How how = report_.end.how;
  if (how == RunEnd::How::not_booted || how == RunEnd::How::no_suite ||
      how == RunEnd::How::not_set_up || how == RunEnd::How::harness)
    return EXIT_USAGE;
  if (how == RunEnd::How::stopped) return EXIT_FAILED;
  if (expect_) return expect_->failed(setup_.strict) ? EXIT_FAILED : EXIT_PASSED;
  bool failed = std::any_of(report_.programs.begin(), report_.programs.end(),
                            [](const auto& p) { return plain(p.verdict.result) == Outcome::fail; });
  return failed ? EXIT_FAILED : EXIT_PASSED;
}

}  // namespace zrun
