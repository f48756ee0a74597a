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
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fd/unique_fd.h"
#include "judge/expect_run.h"
#include "options.h"
#include "process/process.h"
#include "report/console.h"
#include "report/console_report.h"
#include "report/kcidb.h"
#include "report/lava.h"
#include "report/lines.h"
#include "report/output_file.h"
#include "report/results_dir.h"
#include "report/results_files.h"
#include "report/run.h"
#include "run/local.h"
#include "run/machine_restore.h"
#include "run/program_list.h"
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
  Arch arch = place.image->arch;
  if (options.vm.arch && *options.vm.arch != arch) {
    error = options.vm.image + " is an " + arch_name(arch) + " " + place.image->kind +
            ", not a kernel for " + arch_name(*options.vm.arch) + " (--arch)";
    return std::nullopt;
  }
  Arch programs = options.vm.guest_arch.value_or(arch);
  if (std::string problem = programs_problem(arch, programs); !problem.empty()) {
    error = "--guest-arch " + std::string(arch_name(programs)) + ": " + options.vm.image + ": " +
            problem;
    return std::nullopt;
  }
  place.part = find_guest_part(options.vm.guest_dir, programs, dir, error);
  if (!place.part) return std::nullopt;
  place.all = place.part->programs;
  return place;
}

// What a skip on the booted kernel leaves unsaid: the option behind a
// missing feature, or a guest too small for the huge-page programs.
std::string vm_skip_hint(const VmPlan& plan, const VmOptions& vm, const std::string& program,
                         const std::string& reason) {
  std::string hint =
      skip_hint(program, reason, plan.config ? &*plan.config : nullptr, plan.modules_given);
  const char* tcg_no_huge_pages = plan.machine.arch->tcg_no_huge_pages;
  if (hint.empty() && program.starts_with("bigpage-") && !plan.machine.kvm && tcg_no_huge_pages)
    return tcg_no_huge_pages;
  constexpr unsigned ENOUGH_MIB = 1024;
  if (hint.empty() && program.starts_with("bigpage-") && reason.starts_with("Not enough") &&
      vm.memory_mib < ENOUGH_MIB)
    hint = "the guest has " + std::to_string(vm.memory_mib) +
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

// What the KCIDB report says of the place: this machine, or a kernel image
// booted under qemu for arch (machine: the one planned for it, if any).
KcidbSetup kcidb_setup(const Options& options, const std::string& id, const KcidbSource& source,
                       const std::string& image, std::optional<Arch> arch,
                       const std::string& programs_arch, const QemuMachine* machine = nullptr) {
  utsname uts = machine_names();
  KcidbSetup setup;
  setup.origin = options.kcidb_origin;
  setup.id = id;
  setup.source = source;
  setup.hostname = uts.nodename;
  setup.arch = arch ? (*arch)->kcidb : kcidb_arch(uts.machine);
  setup.programs_arch = programs_arch;
  if (arch) {
    setup.image = image;
    setup.qemu = machine ? machine->binary : find_on_path((*arch)->qemu);
    setup.kvm = machine ? machine->kvm : kvm_usable(*arch);
    setup.cpus = options.vm.cpus;
    setup.memory_mib = options.vm.memory_mib;
  }
  return setup;
}

// With --kcidb, the report of the run among reporters: its file is made
// (and so checked) now, before anything runs. False, having said why, when
// it cannot be.
bool add_kcidb_report(const Options& options, const KcidbSetup& kcidb,
                      std::optional<KcidbReport>& report, std::vector<Reporter*>& reporters) {
  if (options.kcidb_file.empty()) return true;
  std::string error;
  std::optional<OutputFile> file = open_output_file(options.kcidb_file, "--kcidb", error);
  if (!file) {
    complain("%s", error.c_str());
    return false;
  }
  reporters.push_back(&report.emplace(std::move(*file), kcidb));
  return true;
}

// Several kernels: each one's run is this program again for that kernel
// alone (run/several.h); the matrix at the end.
int run_several(const Options& options, const std::string& dir, int signal_fd) {
  // Everything that can be found wrong is found before anything runs.
  std::vector<Program> rows, all;
  std::vector<Arch> arches;
  std::string error;
  for (const KernelChoice& k : options.kernels) {
    std::optional<KernelImage> image = read_kernel_image(k.image, error);
    if (!image) {
      complain("%s", error.c_str());
      return EXIT_USAGE;
    }
    arches.push_back(options.vm.arch.value_or(image->arch));
    Arch programs = k.guest_arch.empty() ? arches.back() : *parse_arch(k.guest_arch);
    if (std::string problem = programs_problem(arches.back(), programs); !problem.empty()) {
      complain("--guest-arch %s: %s: %s", arch_name(programs), k.image.c_str(), problem.c_str());
      return EXIT_USAGE;
    }
    std::optional<GuestPart> part = find_guest_part(k.guest_dir, programs, dir, error);
    std::optional<std::vector<Program>> chosen;
    if (part) chosen = select_programs(part->programs, options.names, error);
    if (!chosen) {
      complain("%s", error.c_str());
      return EXIT_USAGE;
    }
    if (rows.empty()) {
      rows = *chosen;
      all = part->programs;
    }
  }
  std::vector<std::string> names;
  for (const Program& p : all) names.push_back(p.name);
  if (!options.expect_files.empty()) {
    std::vector<Expectation> lines;
    if (!load_expectations(options.expect_files, names, lines, error)) {
      complain("%s", error.c_str());
      return EXIT_USAGE;
    }
  }
  // The results directory holds a subdirectory per kernel, and none of a
  // single run's files from before.
  if (!options.results_dir.empty() && !ResultsFiles(options.results_dir).prepare(all, error)) {
    complain("%s", error.c_str());
    return EXIT_USAGE;
  }
  std::vector<std::string> subdirs;
  for (const KernelChoice& k : options.kernels) {
    if (options.results_dir.empty()) break;
    subdirs.push_back(options.results_dir + "/" + std::to_string(subdirs.size() + 1) + "-" +
                      std::filesystem::path(k.image).filename().string());
    // Each kernel's run checks its own again; a wrong one is found now.
    if (!open_results_dir(subdirs.back(), "--results", error)) {
      complain("%s", error.c_str());
      return EXIT_USAGE;
    }
  }
  const bool kcidb = !options.kcidb_file.empty();
  std::optional<OutputFile> kcidb_file;
  if (kcidb && !(kcidb_file = open_output_file(options.kcidb_file, "--kcidb", error))) {
    complain("%s", error.c_str());
    return EXIT_USAGE;
  }
  const std::string id = kcidb_id(options);
  const unsigned jobs =
      options.jobs ? options.jobs
                   : default_jobs(options.kernels.size(), options.vm.cpus, options.vm.memory_mib);
  std::vector<KernelColumn> columns;
  std::vector<std::vector<std::string>> commands;
  say("# zute-run: %zu %s on %zu kernels, %u at a time, started %s\n", rows.size(),
      rows.size() == 1 ? "program" : "programs", options.kernels.size(), jobs,
      utc_time(std::chrono::system_clock::now(), true).c_str());
  for (size_t i = 0; i < options.kernels.size(); i++) {
    const KernelChoice& k = options.kernels[i];
    KernelColumn column;
    column.label = std::to_string(i + 1);
    column.image = k.image;
    column.programs = k.guest_arch;
    std::string sub = subdirs.empty() ? "" : subdirs[i];
    std::string programs = k.guest_arch.empty() ? "" : ", " + k.guest_arch + " programs";
    say("#   [%s] %s%s%s%s%s%s\n", column.label.c_str(), k.image.c_str(), programs.c_str(),
        k.modules_dir.empty() ? "" : ", modules ", k.modules_dir.c_str(),
        sub.empty() ? "" : ", results in ", sub.c_str());
    commands.push_back(kernel_command(options, i, sub, kcidb ? id + "-" + column.label : ""));
    columns.push_back(std::move(column));
  }
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec);
  run_kernels(self, commands, jobs, signal_fd, columns);
  for (KernelColumn& c : columns) {
    if (c.status >= 0) continue;
    c.how = RunEnd::How::stopped;
    c.message = "not begun: zute-run was asked to stop";
  }
  std::vector<std::string> row_names;
  for (const Program& p : rows) row_names.push_back(p.name);
  say("%s", format_matrix(row_names, columns).c_str());
  int status = worst_status(columns);
  if (!kcidb) return status;

  // A kernel whose run said nothing for KCIDB (it could not be started,
  // or was killed) is still in the report: a boot that failed or was
  // missed, and programs not run.
  std::vector<KcidbObjects> runs;
  for (size_t i = 0; i < columns.size(); i++) {
    KernelColumn& c = columns[i];
    if (c.kcidb.builds.empty()) {
      RunReport report;
      report.end = {c.how.value_or(RunEnd::How::died), 0, c.message, c.last_lines};
      for (const Program& p : rows)
        report.programs.push_back({p, std::nullopt, not_run(c.message), {}, false});
      c.kcidb = kcidb_objects(
          report, kcidb_setup(options, id + "-" + c.label, options.kernels[i].source,
                              options.kernels[i].image, arches[i], options.kernels[i].guest_arch));
    }
    runs.push_back(c.kcidb);
  }
  if (!write_whole_file(*kcidb_file, kcidb_document(runs), error)) {
    complain("results incomplete: %s", error.c_str());
    return EXIT_USAGE;
  }
  return status;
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
  std::optional<Place> place = find_place(options, dir, error);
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
  if (!options.expect_files.empty()) {
    std::vector<std::string> names;
    for (const Program& p : place->all) names.push_back(p.name);
    setup.expectations.emplace();
    if (!load_expectations(options.expect_files, names, *setup.expectations, error)) {
      complain("%s", error.c_str());
      return setup_error(options);
    }
  }
  std::optional<VmPlan> plan;
  if (place->image) {
    const Arch arch = options.vm.arch.value_or(place->image->arch);
    plan = plan_vm(options.vm, std::move(*place->image), std::move(*place->part), *chosen,
                   options.limits, error);
    if (!plan) {
      complain("%s", error.c_str());
      // The KCIDB report and the lines for several kernels still tell of
      // the kernel: not booted, because the run could not be set up.
      const std::string id = kcidb_id(options);
      KcidbSetup kcidb =
          kcidb_setup(options, id, options.source, options.vm.image, arch,
                      options.vm.guest_arch ? arch_name(*options.vm.guest_arch) : "");
      std::optional<LinesReport> lines;
      std::optional<KcidbReport> kcidb_report;
      std::vector<Reporter*> reporters;
      if (options.report_lines)
        reporters.push_back(&lines.emplace(
            stdout, options.kcidb_id.empty() ? std::nullopt : std::optional<KcidbSetup>(kcidb)));
      add_kcidb_report(options, kcidb, kcidb_report, reporters);
      if (!reporters.empty()) {
        Run run(std::move(setup), reporters);
        run.run_ended({RunEnd::How::not_set_up, 0, error, {}});
      }
      return setup_error(options);
    }
    for (const std::string& note : plan->notes) complain("%s", note.c_str());
    setup.skip_hint = [&plan, &options](const std::string& program, const std::string& reason) {
      return vm_skip_hint(*plan, options.vm, program, reason);
    };
  }

  // The console report, or with --report-lines the lines for the zute-run
  // that runs several kernels.
  std::optional<Arch> arch;
  if (plan) arch = plan->machine.arch;
  const std::string id = kcidb_id(options);
  KcidbSetup kcidb = kcidb_setup(options, id, options.source, options.vm.image, arch,
                                 options.vm.guest_arch ? arch_name(*options.vm.guest_arch) : "",
                                 plan ? &plan->machine : nullptr);
  if (plan && plan->config) kcidb.config = plan->config->source;
  std::optional<ConsoleReport> console;
  std::optional<LinesReport> lines;
  std::vector<Reporter*> reporters;
  if (options.report_lines)
    reporters.push_back(&lines.emplace(
        stdout, options.kcidb_id.empty() ? std::nullopt : std::optional<KcidbSetup>(kcidb)));
  else
    reporters.push_back(
        &console.emplace(*chosen, lacking_root(*chosen, setup.root), options.expect_files));
  // Output files are checked before anything runs, the way a run here
  // finds a results directory it cannot write before a program starts.
  std::optional<KcidbReport> kcidb_report;
  if (!add_kcidb_report(options, kcidb, kcidb_report, reporters)) return setup_error(options);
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

  Run run(std::move(setup), reporters);
  if (plan) {
    std::string programs = options.vm.guest_arch
                               ? std::string(", ") + arch_name(*options.vm.guest_arch) + " programs"
                               : "";
    complain("booting %s (%s %s%s) under %s with %s", options.vm.image.c_str(),
             arch_name(plan->machine.arch), plan->image.kind.c_str(), programs.c_str(),
             plan->machine.binary.c_str(), plan->machine.kvm ? "KVM" : "TCG (no usable KVM)");
    run_vm(*plan, options.vm, options.limits, signals.get(), run);
  } else {
    run_here(this_machine(dir), dir, *chosen, options.limits, signals.get(), run);
  }
  int status = run.exit_status();
  if (!options.bisect) return status;
  switch (run.report().end.how) {
    case RunEnd::How::not_booted:
    case RunEnd::How::no_suite:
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
