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
// in there instead (vm/vm_run.h). Either place is a source of the same run
// events (run/events.h), which one consumer judges and reports
// (report/run.h), so both runs are reported alike.
//
// With --lava each program's start, every result as soon as it is read,
// each program's verdict and the runner's own exit status are also reported
// to LAVA as test cases (lava.h).
//
// Needs whatever privileges the programs need (root for most). Changes
// nothing in the machine itself; it stops programs that overrun (SIGTERM,
// so they can put back what they changed, then SIGKILL) and ends every
// process they leave behind.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fd/unique_fd.h"
#include "judge/expect_run.h"
#include "options.h"
#include "process/process.h"
#include "report/console.h"
#include "report/console_report.h"
#include "report/lava.h"
#include "report/results_dir.h"
#include "report/results_files.h"
#include "report/run.h"
#include "run/local.h"
#include "run/program_list.h"
#include "vm/guest_part.h"
#include "vm/kernel_image.h"
#include "vm/vm_run.h"

namespace zrun {
namespace {

std::string programs_dir(const Options& options, const char* argv0) {
  std::string dir =
      std::filesystem::absolute(options.programs_dir.empty() ? default_programs_dir(argv0)
                                                             : options.programs_dir)
          .lexically_normal();
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Where the programs run, read once: this machine's program directory, or
// a kernel image with the guest part for its architecture.
struct Place {
  std::vector<Program> all;  // every program the place has
  std::optional<KernelImage> image;
  std::optional<GuestPart> part;
};

std::optional<Place> find_place(const Options& options, const std::string& dir,
                                std::string& error) {
  Place place;
  if (options.vm.image.empty()) {
    std::optional<std::vector<Program>> all = read_program_list(dir, error);
    if (!all) return std::nullopt;
    place.all = std::move(*all);
    return place;
  }
  place.image = read_kernel_image(options.vm.image, error);
  if (!place.image) return std::nullopt;
  Arch arch = options.vm.arch.value_or(place.image->arch);
  place.part = find_guest_part(options.vm.guest_dir, arch, dir, error);
  if (!place.part) return std::nullopt;
  place.all = place.part->programs;
  return place;
}

// Everything after the command line but --compare; returns the exit status.
int run_all(const Options& options, const char* argv0, const LavaTools* lava) {
  // Stop signals are taken before anything else, so that a stop at any
  // moment ends the run the same way.
  UniqueFd signals(prepare_runner());
  if (signals.get() < 0) {
    complain("cannot set up: %s", strerror(errno));
    return EXIT_USAGE;
  }
  std::string dir = programs_dir(options, argv0);
  std::string error;
  std::optional<Place> place = find_place(options, dir, error);
  if (!place) {
    complain("%s", error.c_str());
    return EXIT_USAGE;
  }
  if (options.list) {
    if (!options.names.empty()) {
      complain("--list takes no program names");
      return EXIT_USAGE;
    }
    say("%s", format_program_list(place->all).c_str());
    return EXIT_PASSED;
  }
  std::optional<std::vector<Program>> chosen = select_programs(place->all, options.names, error);
  if (!chosen) {
    complain("%s", error.c_str());
    return EXIT_USAGE;
  }
  // Every expectation is read and checked before anything runs.
  RunSetup setup{*chosen, geteuid() == 0, std::nullopt, options.expect_files, options.strict};
  if (!options.expect_files.empty()) {
    std::vector<std::string> names;
    for (const Program& p : place->all) names.push_back(p.name);
    setup.expectations.emplace();
    if (!load_expectations(options.expect_files, names, *setup.expectations, error)) {
      complain("%s", error.c_str());
      return EXIT_USAGE;
    }
  }
  std::optional<VmPlan> plan;
  if (place->image) {
    plan = plan_vm(options.vm, std::move(*place->image), std::move(*place->part), *chosen,
                   options.limits, error);
    if (!plan) {
      complain("%s", error.c_str());
      return EXIT_USAGE;
    }
    for (const std::string& note : plan->notes) complain("%s", note.c_str());
  }

  ConsoleReport console(*chosen, lacking_root(*chosen, setup.root), options.expect_files);
  std::vector<Reporter*> reporters = {&console};
  std::optional<ResultsFiles> files;
  if (!options.results_dir.empty()) {
    files.emplace(options.results_dir);
    if (!files->prepare(place->all, error)) {
      complain("%s", error.c_str());
      return EXIT_USAGE;
    }
    reporters.push_back(&*files);
  }
  std::optional<LavaReport> lava_report;
  if (lava) reporters.push_back(&lava_report.emplace(*lava));

  Run run(std::move(setup), reporters);
  if (plan) {
    complain("booting %s (%s %s) under %s with %s", options.vm.image.c_str(),
             arch_name(plan->machine.arch), plan->image.kind.c_str(), plan->machine.binary.c_str(),
             plan->machine.kvm ? "KVM" : "TCG (no usable KVM)");
    run_vm(*plan, options.vm, options.limits, signals.get(), run);
  } else {
    run_here(this_machine(dir), dir, *chosen, options.limits, signals.get(), run);
  }
  return run.exit_status();
}

}  // namespace
}  // namespace zrun

int main(int argc, char** argv) {
  using namespace zrun;
  Options options;
  if (std::optional<int> status = parse_options(argc, argv, options)) return *status;
  if (!options.compare_old.empty()) {
    std::string output, error;
    int status = compare_dirs(options.compare_old, options.names[0], options.json, output, error);
    if (status == EXIT_USAGE)
      complain("cannot compare: %s", error.c_str());
    else
      say("%s", output.c_str());
    return status;
  }
  if (!options.lava) return run_all(options, argv[0], nullptr);

  std::string error;
  std::optional<LavaTools> lava = find_lava_tools(error);
  if (!lava) {
    complain("%s", error.c_str());
    return EXIT_USAGE;
  }
  int status = run_all(options, argv[0], &*lava);
  // LAVA runs the test steps under "sh -e": the status goes to LAVA as a
  // case, and only a failure to report it ends the step.
  LavaCase exit_case{"zute-run", status == EXIT_PASSED ? Outcome::pass : Outcome::fail, status};
  error = lava_case(*lava, exit_case);
  if (!error.empty()) complain("could not report to LAVA: %s", error.c_str());
  return error.empty() ? EXIT_PASSED : status == EXIT_PASSED ? EXIT_USAGE : status;
}
