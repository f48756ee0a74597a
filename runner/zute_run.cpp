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
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/output.h"
#include "base/program_list.h"
#include "base/time.h"
#include "fd/unique_fd.h"
#include "judge/expect_run.h"
#include "options.h"
#include "process/process.h"
#include "report/console_report.h"
#include "report/kcidb.h"
#include "report/lava.h"
#include "report/matrix.h"
#include "report/output_file.h"
#include "report/results_dir.h"
#include "report/results_files.h"
#include "report/run.h"
#include "run/local.h"
#include "run/machine_restore.h"
#include "run/several.h"
#include "vm/guest_part.h"
#include "vm/kernel_image.h"
#include "vm/qemu.h"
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

std::optional<Place> find_place(const VmOptions& vm, const std::string& dir, std::string& error) {
  Place place;
  if (vm.image.empty()) {
    std::optional<std::vector<Program>> all = read_program_list(dir, error);
    if (!all) return std::nullopt;
    place.all = std::move(*all);
    return place;
  }
  place.image = read_kernel_image(vm.image, error);
  if (!place.image) return std::nullopt;
  Arch arch = place.image->arch;
  if (vm.arch && *vm.arch != arch) {
    error = vm.image + " is an " + arch_name(arch) + " " + place.image->kind +
            ", not a kernel for " + arch_name(*vm.arch) + " (--arch)";
    return std::nullopt;
  }
  Arch programs = vm.guest_arch.value_or(arch);
  if (std::string problem = programs_problem(arch, programs); !problem.empty()) {
    error = "--guest-arch " + std::string(arch_name(programs)) + ": " + vm.image + ": " + problem;
    return std::nullopt;
  }
  place.part = find_guest_part(vm.guest_dir, programs, dir, error);
  if (!place.part) return std::nullopt;
  place.all = place.part->programs;
  return place;
}

// What a skip on the booted kernel leaves unsaid: the option behind a
// missing feature, or a guest too small for the huge-page programs (after
// the program's own cause when it said the pool could not grow; not when
// it named another holder of the pages).
std::string vm_skip_hint(const VmPlan& plan, const VmOptions& vm, const std::string& program,
                         const std::string& reason, const std::string& cause) {
  std::string hint =
      skip_hint(program, reason, cause, plan.config ? &*plan.config : nullptr, plan.modules_given);
  std::string shortage = shortage_cause(cause);
  const char* tcg_no_huge_pages = plan.machine.arch->tcg_no_huge_pages;
  if ((hint.empty() || !shortage.empty()) && program.starts_with("bigpage-") && !plan.machine.kvm &&
      tcg_no_huge_pages)
    return tcg_no_huge_pages;
  constexpr unsigned ENOUGH_MIB = 1024;
  bool memory_short = hint.empty() || shortage.starts_with("not enough free memory");
  if (memory_short && program.starts_with("bigpage-") && reason.starts_with("Not enough") &&
      vm.memory_mib < ENOUGH_MIB)
    hint = (hint.empty() ? "" : hint + "; ") + "the guest has " + std::to_string(vm.memory_mib) +
           " MiB (--memory); the huge-page programs need " + std::to_string(ENOUGH_MIB);
  return hint;
}

// The status of a run that could not be set up.
int setup_error(const Options& options) { return options.bisect ? EXIT_SETUP : EXIT_USAGE; }

utsname machine_names() {
  utsname uts;
  uname(&uts);
  return uts;
}

// The run's KCIDB identifier: --kcidb-id, else its start and host.
std::string kcidb_id(const Options& options) {
  if (!options.kcidb_id.empty()) return options.kcidb_id;
  return kcidb_default_id(std::chrono::system_clock::now(), machine_names().nodename);
}

// With --kcidb, the report of runs runs among reporters: its file is made
// (and so checked) now, before anything runs. False, having said why, when
// it cannot be.
bool add_kcidb_report(const Options& options, size_t runs, std::optional<KcidbReport>& report,
                      std::vector<Reporter*>& reporters) {
  if (options.kcidb_file.empty()) return true;
  std::string error;
  std::optional<OutputFile> file = open_output_file(options.kcidb_file, "--kcidb", error);
  if (!file) {
    complain("%s", error.c_str());
    return false;
  }
  reporters.push_back(
      &report.emplace(std::move(*file), options.kcidb_origin, kcidb_id(options), runs));
  return true;
}

// What is said on standard error before a kernel boots: what the run could
// not set up (modules), and what is booted how.
void announce_boot(const VmPlan& plan, const VmOptions& vm) {
  for (const std::string& note : plan.notes) complain("%s", note.c_str());
  std::string programs =
      vm.guest_arch ? std::string(", ") + arch_name(*vm.guest_arch) + " programs" : "";
  complain("booting %s (%s %s%s) under %s with %s", vm.image.c_str(), arch_name(plan.machine.arch),
           plan.image.kind.c_str(), programs.c_str(), plan.machine.binary.c_str(),
           plan.machine.kvm ? "KVM" : "TCG (no usable KVM)");
}

// Reads expectations files against the programs all; nothing, having said
// why, when one cannot be read.
std::optional<std::vector<Expectation>> expectations_for(const Options& options,
                                                         const std::vector<Program>& all) {
  std::vector<std::string> names;
  for (const Program& p : all) names.push_back(p.name);
  std::vector<Expectation> lines;
  std::string error;
  if (!load_expectations(options.expect_files, names, lines, error)) {
    complain("%s", error.c_str());
    return std::nullopt;
  }
  return lines;
}

// One kernel of several: what it is, read once before anything runs, and
// its run's consumer and reporters.
struct SeveralKernel {
  std::string label;
  VmOptions vm;  // the options every kernel shares, with its own image, modules, guest and source
  Arch arch{};
  std::optional<Place> place;
  std::vector<Program> chosen;
  std::optional<KernelColumn> column;
  std::optional<ResultsFiles> files;
  std::optional<VmPlan> plan;
  std::optional<Run> run;
};

// Several kernels: each one's run goes on in a process of its own
// (run/several.h) and is reported here, kernel by kernel, as a run alone
// would be; the matrix at the end.
int run_several(const Options& options, const std::string& dir, int signal_fd) {
  // Everything that can be found wrong is found before anything runs.
  std::string error;
  std::deque<SeveralKernel> kernels;
  for (const KernelChoice& choice : options.kernels) {
    SeveralKernel& k = kernels.emplace_back();
    k.label = std::to_string(kernels.size());
    k.vm = options.vm;
    k.vm.image = choice.image;
    k.vm.modules_dir = choice.modules_dir;
    k.vm.guest_dir = choice.guest_dir;
    k.vm.guest_arch = parse_arch(choice.guest_arch);
    k.vm.source = choice.source;
    k.place = find_place(k.vm, dir, error);
    std::optional<std::vector<Program>> chosen;
    if (k.place) chosen = select_programs(k.place->all, options.names, error);
    if (!chosen) {
      complain("%s", error.c_str());
      return EXIT_USAGE;
    }
    k.arch = options.vm.arch.value_or(k.place->image->arch);
    k.chosen = std::move(*chosen);
  }
  const std::vector<Program>& rows = kernels.front().chosen;
  const std::vector<Program>& all = kernels.front().place->all;
  std::optional<std::vector<Expectation>> expectations;
  if (!options.expect_files.empty() && !(expectations = expectations_for(options, all)))
    return EXIT_USAGE;
  // The results directory holds a subdirectory per kernel, and none of a
  // single run's files from before.
  if (!options.results_dir.empty() && !ResultsFiles(options.results_dir).prepare(all, error)) {
    complain("%s", error.c_str());
    return EXIT_USAGE;
  }
  std::optional<KcidbReport> kcidb;
  std::vector<Reporter*> shared;
  if (!add_kcidb_report(options, kernels.size(), kcidb, shared)) return EXIT_USAGE;
  const unsigned jobs =
      options.jobs ? options.jobs
                   : default_jobs(options.kernels.size(), options.vm.cpus, options.vm.memory_mib);
  for (SeveralKernel& k : kernels) {
    if (options.results_dir.empty()) break;
    const std::string sub = options.results_dir + "/" + k.label + "-" +
                            std::filesystem::path(k.vm.image).filename().string();
    if (!k.files.emplace(sub).prepare(k.place->all, error)) {
      complain("%s", error.c_str());
      return EXIT_USAGE;
    }
  }
  say("# zute-run: %zu %s on %zu kernels, %u at a time, started %s\n", rows.size(),
      rows.size() == 1 ? "program" : "programs", options.kernels.size(), jobs,
      utc_time(std::chrono::system_clock::now(), true).c_str());
  for (SeveralKernel& k : kernels) {
    std::string programs =
        k.vm.guest_arch ? std::string(", ") + arch_name(*k.vm.guest_arch) + " programs" : "";
    say("#   [%s] %s%s%s%s%s%s\n", k.label.c_str(), k.vm.image.c_str(), programs.c_str(),
        k.vm.modules_dir.empty() ? "" : ", modules ", k.vm.modules_dir.c_str(),
        k.files ? ", results in " : "", k.files ? k.files->path().c_str() : "");
    k.column.emplace(k.label, k.vm.image);
  }

  // A kernel's run is set up in this process when its turn comes (the
  // image is read already), and runs in a copy of it.
  auto set_up = [&](SeveralKernel& k, const VmPlan* plan, const std::string& release,
                    const std::string& banner) -> Run& {
    RunSetup setup{k.chosen, geteuid() == 0, expectations, options.expect_files, options.strict};
    setup.place = vm_place(k.vm, k.arch, plan);
    // What the image says of itself, also for a kernel whose run cannot be
    // set up.
    setup.place.kernel = release;
    setup.place.banner = banner;
    setup.label = k.label;
    if (plan)
      setup.skip_hint = [&k](const std::string& program, const std::string& reason,
                             const std::string& cause) {
        return vm_skip_hint(*k.plan, k.vm, program, reason, cause);
      };
    std::vector<Reporter*> reporters = {&*k.column};
    if (k.files) reporters.push_back(&*k.files);
    reporters.insert(reporters.end(), shared.begin(), shared.end());
    return k.run.emplace(std::move(setup), reporters);
  };
  std::vector<KernelRun> runs;
  for (SeveralKernel& k : kernels) {
    KernelRun run;
    run.label = k.label;
    run.begin = [&options, &set_up, signal_fd, kp = &k]() -> std::pair<RunEvents*, RunSource> {
      std::string why;
      Place& place = *kp->place;
      const std::string release = place.image->release, banner = place.image->banner;
      kp->plan = plan_vm(kp->vm, std::move(*place.image), std::move(*place.part), kp->chosen,
                         options.limits, why);
      Run& consumer = set_up(*kp, kp->plan ? &*kp->plan : nullptr, release, banner);
      if (!kp->plan) {
        fprintf(stderr, "[%s] zute-run: %s\n", kp->label.c_str(), why.c_str());
        consumer.run_ended({RunEnd::How::not_set_up, 0, why, {}});
        return {&consumer, {}};
      }
      return {&consumer, [&options, signal_fd, kp](RunEvents& events) {
                announce_boot(*kp->plan, kp->vm);
                run_vm(*kp->plan, kp->vm, options.limits, signal_fd, events);
              }};
    };
    runs.push_back(std::move(run));
  }
  run_kernels(runs, jobs, signal_fd);

  std::vector<KernelColumn> columns;
  for (size_t i = 0; i < runs.size(); i++) {
    SeveralKernel& k = kernels[i];
    if (!runs[i].begun)
      set_up(k, nullptr, k.place->image ? k.place->image->release : "",
             k.place->image ? k.place->image->banner : "")
          .run_ended({RunEnd::How::stopped, 0, "not begun: zute-run was asked to stop", {}});
    else
      k.column->status = runs[i].lost ? EXIT_USAGE : k.run->exit_status();
    columns.push_back(*k.column);
  }
  std::vector<std::string> row_names;
  for (const Program& p : rows) row_names.push_back(p.name);
  say("%s", format_matrix(row_names, columns).c_str());
  return worst_status(columns);
}

// Everything after the command line but --compare; returns the exit status
// (with --bisect, in git bisect's terms).
int run_all(const Options& options, const char* argv0, const LavaTools* lava) {
  // Stop signals are taken before anything else, so that a stop at any
  // moment ends the run the same way.
  UniqueFd signals(prepare_runner());
  if (signals.get() < 0) {
    complain("cannot set up: %s", strerror(errno));
    return setup_error(options);
  }
  // The descriptors a run may hold at once, with room to spare: a
  // program's pipes and pidfd, its results files, a look into /proc and a
  // pidfd for each process a program leaves behind, a booted kernel's
  // console and image files, and the probes of a sanitized build (which
  // take a pipe to check an address). Below this the runner could fail in
  // the middle of a program, and leave it running.
  constexpr rlim_t DESCRIPTORS_NEEDED = 64;
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < DESCRIPTORS_NEEDED) {
    complain(
        "too few descriptors: the limit is %llu (ulimit -n), and zute-run needs %llu to "
        "watch, record and stop every program it starts",
        static_cast<unsigned long long>(limit.rlim_cur),
        static_cast<unsigned long long>(DESCRIPTORS_NEEDED));
    return setup_error(options);
  }
  std::string dir = programs_dir(options, argv0);
  if (options.kernels.size() > 1) return run_several(options, dir, signals.get());
  std::string error;
  std::optional<Place> place = find_place(options.vm, dir, error);
  if (!place) {
    complain("%s", error.c_str());
    return setup_error(options);
  }
  if (options.list) {
    if (!options.names.empty()) {
      complain("--list takes no program names");
      return setup_error(options);
    }
    say("%s", format_program_list(place->all).c_str());
    return EXIT_PASSED;
  }
  std::optional<std::vector<Program>> chosen = select_programs(place->all, options.names, error);
  if (!chosen) {
    complain("%s", error.c_str());
    return setup_error(options);
  }
  // Every expectation is read and checked before anything runs.
  RunSetup setup{*chosen, geteuid() == 0, std::nullopt, options.expect_files, options.strict};
  if (!options.expect_files.empty() &&
      !(setup.expectations = expectations_for(options, place->all)))
    return setup_error(options);
  std::optional<VmPlan> plan;
  if (place->image) {
    const Arch arch = options.vm.arch.value_or(place->image->arch);
    const KernelImage& image = *place->image;
    const std::string release = image.release, banner = image.banner;
    plan = plan_vm(options.vm, std::move(*place->image), std::move(*place->part), *chosen,
                   options.limits, error);
    setup.place = vm_place(options.vm, arch, plan ? &*plan : nullptr);
    setup.place.kernel = release;
    setup.place.banner = banner;
    if (!plan) {
      complain("%s", error.c_str());
      // The KCIDB report still tells of the kernel: not booted, because
      // the run could not be set up.
      std::optional<KcidbReport> kcidb_report;
      std::vector<Reporter*> reporters;
      if (add_kcidb_report(options, 1, kcidb_report, reporters))
        Run(std::move(setup), reporters).run_ended({RunEnd::How::not_set_up, 0, error, {}});
      return setup_error(options);
    }
    setup.skip_hint = [&plan, &options](const std::string& program, const std::string& reason,
                                        const std::string& cause) {
      return vm_skip_hint(*plan, options.vm, program, reason, cause);
    };
  } else {
    setup.place = this_machine(dir);
    setup.place.source = options.source;
  }

  std::optional<ConsoleReport> console;
  std::vector<Reporter*> reporters = {
      &console.emplace(*chosen, lacking_root(*chosen, setup.root), options.expect_files)};
  // Output files are checked before anything runs, the way a run here
  // finds a results directory it cannot write before a program starts.
  std::optional<KcidbReport> kcidb_report;
  if (!add_kcidb_report(options, 1, kcidb_report, reporters)) return setup_error(options);
  std::optional<ResultsFiles> files;
  if (!options.results_dir.empty()) {
    files.emplace(options.results_dir);
    if (!files->prepare(place->all, error)) {
      complain("%s", error.c_str());
      return setup_error(options);
    }
    reporters.push_back(&*files);
  }
  std::optional<LavaReport> lava_report;
  if (lava) reporters.push_back(&lava_report.emplace(*lava, options.strict));

  const RunInfo here = setup.place;
  Run run(std::move(setup), reporters);
  if (plan) {
    announce_boot(*plan, options.vm);
    run_vm(*plan, options.vm, options.limits, signals.get(), run);
  } else {
    run_here(here, dir, *chosen, options.limits, signals.get(), run);
  }
  int status = run.exit_status();
  if (!options.bisect) return status;
  switch (run.report().end.how) {
    case RunEnd::How::not_booted:
    case RunEnd::How::no_suite:
    case RunEnd::How::harness:  // qemu failed, or the host was too slow: try another
      return EXIT_UNTESTABLE;
    case RunEnd::How::not_set_up:
      return EXIT_SETUP;
    case RunEnd::How::stopped:
      return EXIT_SETUP;  // stopped by hand: the bisection stops too
    default:
      return status == EXIT_USAGE ? EXIT_SETUP : status;
  }
}

}  // namespace
}  // namespace zrun

int main(int argc, char** argv) {
  using namespace zrun;
  if (!output_usable()) return EXIT_FAILED;
  Options options;
  if (std::optional<int> status = parse_options(argc, argv, options)) {
    // A bisection stops at a command line that cannot work.
    bool bisect = false;
    for (int i = 1; i < argc; i++) bisect = bisect || std::string_view(argv[i]) == "--bisect";
    return exit_status(bisect && *status == EXIT_USAGE ? EXIT_SETUP : *status);
  }
  if (options.restore) return exit_status(restore_machine());
  if (options.arches) {
    say("%s", format_arch_rows().c_str());
    return EXIT_PASSED;
  }
  if (!options.image_arch.empty()) {
    std::string error;
    std::optional<KernelImage> image = read_kernel_image(options.image_arch, error);
    if (!image) {
      complain("%s", error.c_str());
      return EXIT_USAGE;
    }
    say("%s\n", arch_name(image->arch));
    return EXIT_PASSED;
  }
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
  auto start = std::chrono::steady_clock::now();
  int status = exit_status(run_all(options, argv[0], &*lava));
  // LAVA runs the test steps under "sh -e": the status goes to LAVA as a
  // case (pass 0, fail 1, unknown 2: the run could not be set up or
  // recorded), with the run's seconds, and only a failure to report it
  // ends the step.
  say("# zute-run: exit status %d\n", status);
  LavaCase exit_case{
      "zute-run",
      status == EXIT_PASSED   ? "pass"
      : status == EXIT_FAILED ? "fail"
                              : "unknown",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
  error = lava_case(*lava, exit_case);
  if (!error.empty()) complain("could not report to LAVA: %s", error.c_str());
  return error.empty() ? EXIT_PASSED : status == EXIT_PASSED ? EXIT_USAGE : status;
}
