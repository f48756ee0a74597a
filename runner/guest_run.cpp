/*
 * Boots a kernel image in a virtual machine, has the chosen programs run there and reports on
 * them. run_in_kernel settles the image, the programs and the machine's plan, opens the results,
 * then gives run_vm a GuestReport to call back. Each program goes through started, output and
 * ended, which turn it into a record, a verdict, a summary row and a JUnit suite. How the machine
 * ended decides whether the programs left over are added as not run and finish() writes the
 * report, or the run ends without one.
 */
#include "guest_run.h"

#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "console.h"
#include "junit.h"
#include "live_run.h"
#include "program_list.h"
#include "run_record.h"
#include "summary.h"
#include "verdict.h"
#include "vm.h"

namespace zrun {
namespace {

using Clock = std::chrono::steady_clock;

// Turns what the guest reports into records, verdicts and the report.
class GuestReport : public GuestEvents {
 public:
  // Only references to the three arguments are kept, so they must outlive the report. The host
  // name is that of the machine the runner is on, while the kernel release waits for booted(), as
  // it is the guest's. Without a results directory console_ stays a default ResultFile.
  GuestReport(const Options& options, const std::vector<Program>& programs, const VmPlan& plan)
      : options_(options), programs_(programs), plan_(plan) {
    utsname uts;
    uname(&uts);
    info_.hostname = uts.nodename;
    info_.start = std::chrono::system_clock::now();
    if (!options.results_dir.empty()) console_ = ResultFile(options.results_dir + "/console.log");
  }

  // The boot time counts from the construction of this object, where clock_ starts, so the report
  // has to be made right before the machine is started.
  void booted(const std::string& release, const std::string& machine) override {
    booted_ = true;
    info_.kernel = release;
    double seconds = std::chrono::duration<double>(Clock::now() - clock_).count();
    say("# zute-run: %zu %s from %s on kernel %s (%s, %s with %s, booted in %.1f s), started %s\n",
        programs_.size(), programs_.size() == 1 ? "program" : "programs", plan_.guest_dir.c_str(),
        release.c_str(), machine.c_str(), plan_.qemu.c_str(), plan_.kvm ? "KVM" : "TCG", seconds,
        utc_time(info_.start, true).c_str());
  }

  void note(const std::string& text) override { complain("guest: %s", text.c_str()); }

  void started(const std::string& name) override {
    // next_ is the first program not yet accounted for. Searching from there ignores a name that
    // is unknown or was already dealt with, so no program gets a second row. With next_ at 1 of a,
    // b, c, d, a start of d marks b and c as not run and leaves next_ at 4.
    auto it = std::find_if(programs_.begin() + static_cast<long>(next_), programs_.end(),
                           [&](const Program& p) { return p.name == name; });
    if (it == programs_.end()) return;
    // Programs the guest passed over (it never does) count as not run.
    for (; next_ < static_cast<size_t>(it - programs_.begin()); next_++)
      not_run(programs_[next_], "the guest passed it over");
    next_++;
    say("# ---- %s%s%s\n", it->name.c_str(), it->description.empty() ? "" : ": ",
        it->description.c_str());
    // The recorder is built on the record, so the record is made first and, in ended(), dropped
    // last.
    record_.emplace(*it);
    recorder_.emplace(*record_, options_.results_dir);
  }

  // Output that arrives while no program is open belongs to no record and is dropped.
  void output(std::string_view out, std::string_view err) override {
    if (recorder_) recorder_->output(out, err);
  }

  // Closes the open program; an end without a start is ignored. Rows and suites are added here and
  // in not_run() in step, so both follow the order of the programs.
  void ended(const ProcessEnd& end) override {
    if (!record_) return;
    record_->finish(program_end(end, options_.limits));
    Verdict v = judge(*record_);
    const std::string& name = record_->program().name;
    say("# ---- %s: %s, exit status %s, %.2f s\n", name.c_str(), result_word(v.result),
        v.exit_text.c_str(), v.seconds);
    // A file error is kept for finish(), so one program's lost output does not stop the others.
    if (std::string e = recorder_->file_error(); !e.empty()) file_errors_.push_back(e);
    // The suite has to be made before the row takes v by move, and the record must last until both
    // are done, since name refers into it.
    junit_.suites.push_back(junit_suite(*record_, v, info_));
    rows_.push_back({name, std::move(v)});
    recorder_.reset();
    record_.reset();
  }

  void console(std::string_view bytes) override { console_.write(bytes); }

  bool booted_yet() const { return booted_; }
  const std::string& console_error() const { return console_.error(); }

  // Every program the guest did not start.
  void rest_not_run(const std::string& why) {
    for (; next_ < programs_.size(); next_++) not_run(programs_[next_], why);
  }

  // The summary and junit.xml; returns the exit status.
  int finish(bool stopped) {
    // Call it last and once, when the leftover programs have been added: the summary and junit.xml
    // hold just what is in rows_ and junit_ by now. The seconds include the boot.
    junit_.timestamp = utc_time(info_.start, false);
    junit_.seconds = std::chrono::duration<double>(Clock::now() - clock_).count();
    say("%s", format_summary(rows_).c_str());
    if (!options_.results_dir.empty()) {
      std::string error;
      if (!write_junit(options_.results_dir + "/junit.xml", junit_, error))
        file_errors_.push_back(error);
    }
    // Read only now, so that a failed write at any point of the console's log is counted.
    if (!console_.error().empty()) file_errors_.push_back(console_.error());
    for (const std::string& e : file_errors_) complain("results incomplete: %s", e.c_str());
    // Results that could not be written are lost output, as for a program.
    if (!file_errors_.empty()) return EXIT_FAILED;
    // A stopped run fails even if each program that ran had passed.
    return stopped || any_failed(rows_) ? EXIT_FAILED : EXIT_PASSED;
  }

 private:
  // A program that did not run still gets a suite and a row, with the reason as its verdict's
  // problem, so it does not vanish from the report.
  void not_run(const Program& program, const std::string& why) {
    Verdict v;
    v.problems.push_back("not run: " + why);
    junit_.suites.push_back(junit_not_run(program, v, info_));
    rows_.push_back({program.name, std::move(v)});
  }

  const Options& options_;
  const std::vector<Program>& programs_;
  const VmPlan& plan_;
  RunInfo info_;
  Clock::time_point clock_ = Clock::now();
  JunitRun junit_{.name = "zute", .timestamp = {}, .seconds = 0, .suites = {}};
  std::vector<SummaryRow> rows_;
  std::vector<std::string> file_errors_;
  ResultFile console_;
  std::optional<RunRecord> record_;
  std::optional<Recorder> recorder_;
  size_t next_ = 0;
  bool booted_ = false;
};

// These lines go to standard error indented and without the runner's prefix, which sets them apart
// from its own complaints.
void show_last_lines(const VmEnd& end) {
  if (end.last_lines.empty()) return;
  complain("the console's last lines:");
  for (const std::string& line : end.last_lines) fprintf(stderr, "  %s\n", line.c_str());
}

// The programs named, from the guest part's own list.
std::optional<std::vector<Program>> guest_programs(const Options& options, Arch arch,
                                                   const std::string& program_dir,
                                                   std::string& guest_dir, std::string& error) {
  // guest_dir is set for the caller too, which needs it to plan the machine and to read the full
  // list again.
  guest_dir = find_guest_dir(options.vm, arch, program_dir, error);
  if (guest_dir.empty()) return std::nullopt;
  std::optional<std::vector<Program>> all = read_program_list(guest_dir, error);
  if (!all) return std::nullopt;
  return select_programs(*all, options.names, error);
}

}  // namespace

// Whatever fails before the machine starts is complained of and gives EXIT_USAGE, with no summary.
int run_in_kernel(const Options& options, const std::string& program_dir) {
  std::string error;
  std::optional<KernelImage> image = read_kernel_image(options.vm.image, error);
  if (!image) {
    complain("%s", error.c_str());
    return EXIT_USAGE;
  }
  // An architecture named in the options wins over the one read from the image.
  Arch arch = options.vm.arch.value_or(image->arch);
  // A copy, because guest_programs fills in its guest_dir; plan_vm and run_vm must get this one
  // and not options.vm.
  VmOptions vm = options.vm;
  std::optional<std::vector<Program>> programs =
      guest_programs(options, arch, program_dir, vm.guest_dir, error);
  std::vector<std::string> names;
  if (programs)
    for (const Program& p : *programs) names.push_back(p.name);
  // Without programs the plan is skipped and error still holds the reason from guest_programs, so
  // one check covers both steps.
  std::optional<VmPlan> plan =
      programs ? plan_vm(vm, program_dir, names, options.limits, error) : std::nullopt;
  if (!plan) {
    complain("%s", error.c_str());
    return EXIT_USAGE;
  }
  for (const std::string& note : plan->notes) complain("%s", note.c_str());
  // The files of every program the guest part has, as a run here does.
  std::optional<std::vector<Program>> all = read_program_list(vm.guest_dir, error);
  std::optional<UniqueFd> started;
  // The full list matters only for the results directory. If it cannot be read, a run with such a
  // directory ends here with that error, while one without goes on with an empty list.
  if (all || options.results_dir.empty())
    started = start_run(options.results_dir, all.value_or(std::vector<Program>{}), error);
  if (!started) {
    complain("%s", error.c_str());
    return EXIT_USAGE;
  }
  // Kept in a local until the function returns, since run_vm is given only the bare descriptor.
  UniqueFd signals = std::move(*started);
  complain("booting %s (%s %s) under %s with %s", options.vm.image.c_str(), arch_name(arch),
           plan->image.kind.c_str(), plan->qemu.c_str(), plan->kvm ? "KVM" : "TCG (no usable KVM)");

  GuestReport report(options, *programs, *plan);
  VmEnd end = run_vm(*plan, vm, options.limits, signals.get(), report);
  switch (end.how) {
    case VmEnd::How::finished:
      report.rest_not_run("the guest did not run it");
      break;
    case VmEnd::How::stopped:
      // Stopped before the boot was done, there is nothing to report: no summary and no junit.xml,
      // just the failed status.
      if (!report.booted_yet()) {
        complain("stopped by %s while the kernel booted", signal_name(end.stop_signal).c_str());
        return EXIT_FAILED;
      }
      report.rest_not_run("zute-run received " + signal_name(end.stop_signal));
      break;
    case VmEnd::How::died:
      complain("%s", end.message.c_str());
      show_last_lines(end);
      // Programs that ended before the machine died keep their verdicts; those not started get its
      // message as their reason.
      report.rest_not_run(end.message);
      break;
    // In these three cases the run counts as a set-up error: the leftover programs are not marked
    // and finish() is not called.
    case VmEnd::How::qemu_failed:
    case VmEnd::How::no_suite:
    case VmEnd::How::guest_failed:
      complain("%s", end.message.c_str());
      show_last_lines(end);
      return EXIT_USAGE;
  }
  return report.finish(end.how == VmEnd::How::stopped);
}

}  // namespace zrun
