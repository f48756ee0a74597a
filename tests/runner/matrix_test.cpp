// Several kernels: each kernel's run (scripted events, sent through the
// event stream a kernel's process writes and read back, judged by Run) is
// reported to its column, as the zute-run above the kernels does, and the
// columns make the matrix and the exit status. No process, no machine.
#include "report/matrix.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "fd/unique_fd.h"
#include "report/kcidb.h"
#include "report/run.h"
#include "run/event_stream.h"
#include "run/several.h"
#include "runner/runner_helpers.h"
#include "runner/scripted.h"
#include "support/support.h"

namespace {

using zrt::exited;
using zrt::Script;
using zrun::RunEnd;

const std::vector<std::string> PROGRAMS = {"p1", "p2"};
const char* const EXPECTATIONS = "p2 y fail kernel < 6.12 # needs the fix\n";

struct Played {
  zrun::KernelColumn column;
  std::string shown;  // what the zute-run above showed as the events came
};

// Writes the script as a kernel's process does, into a string.
std::string streamed(const Script& script) {
  UniqueFd fd(memfd_create("events", MFD_CLOEXEC));
  zrun::EventWriter writer(fd.get());
  zrt::play(script, writer);
  std::string bytes;
  char buffer[4096];
  ssize_t n;
  for (off_t at = 0; (n = pread(fd.get(), buffer, sizeof buffer, at)) > 0; at += n)
    bytes.append(buffer, static_cast<size_t>(n));
  return bytes;
}

// The kernel's run, with the expectations (none when null), through the
// event stream into its column.
Played played(const Script& script, const std::string& label,
              const char* expectations = EXPECTATIONS) {
  zrun::RunSetup setup{zrt::scripted_programs(PROGRAMS), true, std::nullopt, {}, false};
  setup.label = label;
  std::string error;
  if (expectations) {
    setup.expectations.emplace();
    setup.expect_files = {"known"};
    EXPECT_TRUE(zrun::parse_expectations(expectations, "known", *setup.expectations, error));
  }
  Played p{zrun::KernelColumn(label, "/k/vmlinuz-" + label), ""};
  std::string* shown = &p.shown;
  p.column = zrun::KernelColumn(label, "/k/vmlinuz-" + label,
                                [shown](std::string_view lines) { shown->append(lines); });
  zrun::Run run(std::move(setup), {&p.column});
  zrun::EventReader reader(run);
  // A byte at a time: frames split anywhere are read whole.
  for (char c : streamed(script)) reader.feed(std::string_view(&c, 1));
  reader.finish();
  EXPECT_TRUE(reader.ended());
  p.column.status = run.exit_status();
  return p;
}

Script kernel_61() {
  return {.kernel = "6.1.0-1-amd64",
          .steps = {{"p1", "1..2\nok 1 a\nok 2 b\n", exited(0)},
                    {"p2", "1..2\nok 1 x\nnot ok 2 y\n", exited(1)}}};
}

Script kernel_612() {
  return {.kernel = "6.12.0-1-amd64",
          .steps = {{"p1", "1..2\nok 1 a\nok 2 b\n", exited(0)},
                    {"p2", "1..2\nok 1 x\nok 2 y\n", exited(0)}}};
}

Script not_booted() {
  return {.booted = false,
          .steps = {},
          .end = {RunEnd::How::not_booted,
                  0,
                  "the kernel did not reach the suite within 120 s (--boot-timeout)",
                  {"Kernel panic - not syncing: VFS: Unable to mount root fs"}}};
}

TEST(Matrix, ProgramsByKernelsWithTheDifferencesMarked) {
  std::vector<Played> runs = {played(kernel_61(), "1"), played(kernel_612(), "2"),
                              played(not_booted(), "3")};
  // A line per program per kernel as its verdict arrives.
  EXPECT_EQ(
      "# [1] kernel 6.1.0-1-amd64 (x86_64, /usr/bin/qemu-system-x86_64 with TCG, booted in 4.5 s)\n"
      "# [1] p1: PASS 2/2, exit status 0, 0.25 s\n"
      "# [1] p2: FAIL 1/2, exit status 1, 0.25 s\n",
      runs[0].shown);
  // A kernel that went down shows the console's last lines.
  EXPECT_EQ(
      "# [3] the kernel did not reach the suite within 120 s (--boot-timeout)\n"
      "# [3] the console's last lines:\n"
      "# [3]   Kernel panic - not syncing: VFS: Unable to mount root fs\n",
      runs[2].shown);

  std::vector<zrun::KernelColumn> columns;
  for (Played& p : runs) columns.push_back(p.column);
  EXPECT_EQ(
      "# ==== matrix: 2 programs on 3 kernels (* where they differ)\n"
      "#   [1] /k/vmlinuz-1: kernel 6.1.0-1-amd64 (x86_64)\n"
      "#   [2] /k/vmlinuz-2: kernel 6.12.0-1-amd64 (x86_64)\n"
      "#   [3] /k/vmlinuz-3: did not boot: the kernel did not reach the suite within 120 s "
      "(--boot-timeout)\n"
      "#   program  [1]       [2]       [3]\n"
      "# * p1       PASS 2/2  PASS 2/2  NOTRUN\n"
      "# * p2       FAIL 1/2  PASS 2/2  NOTRUN\n"
      "# tests that differ:\n"
      "#   p2 y: [1] fail, [2] pass\n"
      "# [1] ==== expectations from known: 4 as expected, 0 regressions, 0 fixed, 0 new skips\n"
      "# [2] ==== expectations from known: 4 as expected, 0 regressions, 0 fixed, 0 new skips\n"
      "# [3] ==== expectations from known: 0 as expected, 2 regressions, 0 fixed, 0 new skips\n"
      "# [3] regression: p1: fail (not run: the kernel did not reach the suite within 120 s "
      "(--boot-timeout)), expected pass\n"
      "# [3] regression: p2: fail (not run: the kernel did not reach the suite within 120 s "
      "(--boot-timeout)), expected pass\n"
      "# ==== exit status 2, the highest of [1] 0, [2] 0, [3] 2\n",
      zrun::format_matrix(PROGRAMS, columns));
  EXPECT_EQ(2, zrun::worst_status(columns));
}

// The same kernel with its own programs and with 32-bit ones through its
// compat layer: the pair is named.
TEST(Matrix, NamesTheProgramsArchitectureBesideTheKernel) {
  std::vector<zrun::KernelColumn> columns = {played(kernel_61(), "1").column,
                                             played(kernel_61(), "2").column};
  columns[1].programs = "i386";
  std::vector<std::string> lines = zt::lines(zrun::format_matrix(PROGRAMS, columns));
  ASSERT_LT(2u, lines.size());
  EXPECT_EQ("#   [1] /k/vmlinuz-1: kernel 6.1.0-1-amd64 (x86_64)", lines[1]);
  EXPECT_EQ("#   [2] /k/vmlinuz-2: kernel 6.1.0-1-amd64 (x86_64, i386 programs)", lines[2]);
}

// Kernels that agree: no row marked, no tests listed; a regression shows
// in its cell.
TEST(Matrix, AgreeingKernelsAndARegression) {
  Script regressed = kernel_612();
  regressed.kernel = "6.12.1-1-amd64";
  regressed.steps[0] = {"p1", "1..2\nok 1 a\nnot ok 2 b\n", exited(1)};
  std::vector<zrun::KernelColumn> columns = {played(kernel_612(), "1").column,
                                             played(kernel_612(), "2").column};
  std::string matrix = zrun::format_matrix(PROGRAMS, columns);
  EXPECT_NE(std::string::npos, matrix.find("\n#   p1       PASS 2/2  PASS 2/2\n")) << matrix;
  EXPECT_NE(std::string::npos, matrix.find("\n#   p2       PASS 2/2  PASS 2/2\n")) << matrix;
  EXPECT_EQ(std::string::npos, matrix.find("tests that differ")) << matrix;
  EXPECT_EQ(0, zrun::worst_status(columns));

  columns.push_back(played(regressed, "3").column);
  matrix = zrun::format_matrix(PROGRAMS, columns);
  EXPECT_NE(std::string::npos,
            matrix.find("\n# * p1       PASS 2/2  PASS 2/2  FAIL 1/2 1 regress\n"))
      << matrix;
  EXPECT_NE(std::string::npos, matrix.find("#   p1 b: [1] pass, [2] pass, [3] fail\n")) << matrix;
  EXPECT_EQ(1, zrun::worst_status(columns));
}

// Kernels whose counts and exit status agree but whose verdicts do not (a
// stream that is not sound TAP, processes that would not die): the row is
// marked all the same, with no expectations to tell them apart.
TEST(Matrix, AVerdictAloneMakesARowDiffer) {
  zrun::ProgramEnd unkillable = exited(0);
  unkillable.unkillable = {4242};
  const std::vector<std::pair<const char*, zrt::Step>> cases = {
      {"a plan its results do not meet", {"p1", "1..3\nok 1 a\nok 2 b\n", exited(0)}},
      {"a process SIGKILL could not end", {"p1", "1..2\nok 1 a\nok 2 b\n", unkillable}},
  };
  for (const auto& [what, step] : cases) {
    SCOPED_TRACE(what);
    Script odd = kernel_612();
    odd.steps[0] = step;
    std::vector<zrun::KernelColumn> columns = {played(kernel_612(), "1", nullptr).column,
                                               played(odd, "2", nullptr).column};
    std::string matrix = zrun::format_matrix(PROGRAMS, columns);
    EXPECT_NE(std::string::npos, matrix.find("\n# * p1       PASS 2/2  FAIL 2/2\n")) << matrix;
    EXPECT_NE(std::string::npos, matrix.find("\n#   p2       PASS 2/2  PASS 2/2\n")) << matrix;
    EXPECT_NE(std::string::npos, matrix.find("# ==== exit status 1, the highest of [1] 0, [2] 1\n"))
        << matrix;
  }
}

// The exit status of several kernels is the highest of theirs; a kernel
// whose run never began (the run was stopped first) counts as stopped.
TEST(Matrix, ExitStatusIsTheWorstOfTheKernels) {
  const std::vector<std::pair<std::vector<int>, int>> cases = {
      {{0, 0}, 0}, {{0, 1}, 1}, {{2, 1}, 2}, {{0, -1}, 1}, {{125, 2}, 125}};
  for (const auto& [statuses, worst] : cases) {
    std::vector<zrun::KernelColumn> columns;
    for (int s : statuses) {
      columns.emplace_back("", "");
      columns.back().status = s;
    }
    EXPECT_EQ(worst, zrun::worst_status(columns)) << statuses[0] << " " << statuses[1];
  }
}

// A kernel's process that was killed sent no end: its run is ended as
// the harness's failure, and its column says why; a line that is not an event is shown, not
// taken.
TEST(Matrix, ARunThatDiedOrSaidNonsense) {
  std::string shown;
  zrun::KernelColumn column("4", "", [&](std::string_view lines) { shown.append(lines); });
  zrun::Run run({zrt::scripted_programs(PROGRAMS), true, std::nullopt, {}, false}, {&column});
  zrun::EventReader reader(run);
  reader.feed("hello\x1b\n");
  EXPECT_EQ("# [4] unreadable line from its run: hello\\x1B\n", shown);
  reader.finish();
  EXPECT_FALSE(reader.ended());
  run.run_ended({RunEnd::How::harness, 0, "its run ended with signal Killed", {}});
  column.status = 2;
  EXPECT_EQ(RunEnd::How::harness, column.how);
  EXPECT_EQ("its run ended with signal Killed", column.message);
  std::string matrix = zrun::format_matrix(PROGRAMS, {column});
  EXPECT_NE(std::string::npos,
            matrix.find("#   [4] : harness failed: its run ended with signal Killed\n"))
      << matrix;
  EXPECT_NE(std::string::npos, matrix.find("#   p1       NOTRUN\n")) << matrix;
}

// What went wrong with a program in one kernel (killed, bailed out, a
// stream that is not TAP) is said in that kernel's lines as the run goes,
// as a run of its own says it; and two kernels whose program ends alike
// but for its exit status differ in that row.
TEST(Matrix, EachKernelsProgramProblemsAreSaidAndExitStatusesCompared) {
  const Script troubled = {
      .kernel = "6.1.0-1-amd64",
      .steps = {{"p1", "1..2\nok 1 a\n", zrt::killed(SIGSEGV)},
                {"p2", "1..2\nok 1 x\nnot ok 2 y\nBail out! no more\n", exited(1)}}};
  Played p = played(troubled, "1", nullptr);
  EXPECT_NE(std::string::npos, p.shown.find("# [1] p1: FAIL 1/1, exit status SIGSEGV, 0.25 s\n"
                                            "# [1] p1: killed by SIGSEGV (Segmentation fault)\n"
                                            "# [1] p1: TAP: plan 1..2 but 1 result\n"))
      << p.shown;
  EXPECT_NE(std::string::npos, p.shown.find("# [1] p2: bailed out: no more\n")) << p.shown;

  const Script exit_1 = {.kernel = "6.1.0-1-amd64",
                         .steps = {{"p1", "1..2\nok 1 a\nnot ok 2 b\n", exited(1)},
                                   {"p2", "1..1\nok 1 x\n", exited(0)}}};
  Script exit_2 = exit_1;
  exit_2.kernel = "6.12.0-1-amd64";
  exit_2.steps[0].end = exited(2);
  std::string matrix = zrun::format_matrix(
      PROGRAMS, {played(exit_1, "1", nullptr).column, played(exit_2, "2", nullptr).column});
  EXPECT_NE(std::string::npos, matrix.find("# * p1       FAIL 1/2  FAIL 1/2\n")) << matrix;
  EXPECT_NE(std::string::npos, matrix.find("#   p2       PASS 1/1  PASS 1/1\n")) << matrix;
}

// Without --jobs: as many guests as the processors and the memory hold,
// never none, and never more than there are kernels.
TEST(Matrix, DefaultJobsAreAtLeastOneAndAtMostOnePerKernel) {
  EXPECT_EQ(1u, zrun::default_jobs(4, 1u << 16, 512));  // processors for less than one
  EXPECT_EQ(1u, zrun::default_jobs(4, 1, 1u << 30));    // memory for less than one
  EXPECT_EQ(1u, zrun::default_jobs(1, 1, 64));          // one kernel
  EXPECT_LE(zrun::default_jobs(2, 1, 64), 2u);
  EXPECT_GE(zrun::default_jobs(2, 1, 64), 1u);
}

// run_kernels keeps jobs runs going at a time, no more: each run's process
// counts itself in a shared counter while it lasts, and waits for the
// others it may run beside.
TEST(Matrix, NoMoreKernelsAtATimeThanJobs) {
  constexpr unsigned JOBS = 2;
  auto* counts = static_cast<std::atomic<int>*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, static_cast<void*>(counts));
  std::atomic<int>& now = *new (counts) std::atomic<int>(0);
  std::atomic<int>& most = *new (counts + 1) std::atomic<int>(0);
  std::deque<zrun::KernelColumn> columns;
  std::deque<zrun::Run> runs;
  std::vector<zrun::KernelRun> kernels;
  const Script script = kernel_612();
  for (int i = 0; i < 5; i++) {
    const std::string label = std::to_string(i + 1);
    zrun::KernelColumn& column = columns.emplace_back(label, "k", [](std::string_view) {});
    zrun::Run& run = runs.emplace_back(
        zrun::RunSetup{zrt::scripted_programs(PROGRAMS), true, std::nullopt, {}, false},
        std::vector<zrun::Reporter*>{&column});
    kernels.push_back(
        {label, [&run, &script, &now, &most]() {
           return std::pair<zrun::RunEvents*, zrun::RunSource>(
               &run, [&script, &now, &most](zrun::RunEvents& events) {
                 int here = ++now;
                 for (int m = most; here > m && !most.compare_exchange_weak(m, here);) {
                 }
                 // Held until the others that may run beside
                 // it have started (two seconds at most).
                 for (int tick = 0; tick < 200 && now < static_cast<int>(JOBS); tick++)
                   usleep(10000);
                 usleep(50000);
                 --now;
                 zrt::play(script, events);
               });
         }});
  }
  int never[2];
  ASSERT_EQ(0, pipe(never));
  zrun::run_kernels(kernels, JOBS, never[0]);
  close(never[0]);
  close(never[1]);
  for (const zrun::KernelRun& k : kernels) EXPECT_TRUE(k.begun && !k.lost) << k.label;
  EXPECT_EQ(static_cast<int>(JOBS), most.load());
  munmap(counts, 4096);
}

// A kernel's run that could not be set up before its kernel started (its
// modules are another release's) says why in its column.
TEST(Matrix, ARunThatCouldNotBeSetUp) {
  zrun::KernelColumn column("2", "k", [](std::string_view) {});
  zrun::Run run({zrt::scripted_programs(PROGRAMS), true, std::nullopt, {}, false}, {&column});
  run.run_ended({RunEnd::How::not_set_up,
                 0,
                 "--modules /m holds modules for kernel 6.2.0, but k is kernel 6.1.0",
                 {}});
  column.status = run.exit_status();
  EXPECT_EQ(2, column.status);
  EXPECT_EQ(RunEnd::How::not_set_up, column.how);
  std::string matrix = zrun::format_matrix(PROGRAMS, {column});
  EXPECT_NE(std::string::npos,
            matrix.find("#   [2] k: not set up: --modules /m holds modules for kernel 6.2.0, but k "
                        "is kernel 6.1.0\n"))
      << matrix;
}

// Kernels whose runs go on in processes of their own, as zute-run runs
// them side by side: one runs to its end, one's process is killed in the
// middle of a program, one's kernel does not boot. Each run is fed to its
// column and to the one KCIDB report as its events come; the matrix, the
// exit status and the KCIDB file come out of them.
TEST(Matrix, KernelsInProcessesOfTheirOwn) {
  const std::vector<Script> scripts = {kernel_61(), kernel_612(), not_booted()};
  zt::TempDir dir;
  std::string error;
  std::optional<zrun::OutputFile> file =
      zrun::open_output_file(dir.path() + "/kcidb.json", "--kcidb", error);
  ASSERT_TRUE(file) << error;
  zrun::KcidbReport kcidb(std::move(*file), "zute", "job", scripts.size());
  std::deque<zrun::KernelColumn> columns;
  std::deque<zrun::Run> runs;
  std::vector<zrun::KernelRun> kernels;
  for (size_t i = 0; i < scripts.size(); i++) {
    const std::string label = std::to_string(i + 1);
    zrun::KernelColumn& column =
        columns.emplace_back(label, "/k/vmlinuz-" + label, [](std::string_view) {});
    zrun::RunSetup setup{zrt::scripted_programs(PROGRAMS), true, std::nullopt, {}, false};
    setup.label = label;
    setup.place.image = "/k/vmlinuz-" + label;
    setup.place.arch = "x86_64";
    setup.place.qemu = "/usr/bin/qemu-system-x86_64";
    zrun::Run& run =
        runs.emplace_back(std::move(setup), std::vector<zrun::Reporter*>{&column, &kcidb});
    const Script& script = scripts[i];
    const bool dies = i == 1;
    kernels.push_back({label, [&run, &script, dies, place = run.report().info]() {
                         return std::pair<zrun::RunEvents*, zrun::RunSource>(
                             &run, [&script, dies, place](zrun::RunEvents& events) {
                               if (!dies) return zrt::play(script, events, place);
                               // Killed in the middle of its first program.
                               events.run_started(zrt::script_info(script, place));
                               events.program_started("p1");
                               events.program_output("1..2\nok 1 a\n", "");
                               raise(SIGKILL);
                             });
                       }});
  }
  int never[2];
  ASSERT_EQ(0, pipe(never));  // no stop signal comes
  zrun::run_kernels(kernels, 3, never[0]);
  close(never[0]);
  close(never[1]);
  for (size_t i = 0; i < kernels.size(); i++) {
    EXPECT_TRUE(kernels[i].begun);
    EXPECT_EQ(i == 1, kernels[i].lost) << i;
    columns[i].status = kernels[i].lost ? zrun::EXIT_USAGE : runs[i].exit_status();
  }
  EXPECT_EQ(
      "# ==== matrix: 2 programs on 3 kernels (* where they differ)\n"
      "#   [1] /k/vmlinuz-1: kernel 6.1.0-1-amd64 (x86_64)\n"
      "#   [2] /k/vmlinuz-2: kernel 6.12.0-1-amd64 (x86_64): harness failed: its run ended with "
      "signal Killed\n"
      "#   [3] /k/vmlinuz-3: did not boot: the kernel did not reach the suite within 120 s "
      "(--boot-timeout)\n"
      "#   program  [1]       [2]       [3]\n"
      "# * p1       PASS 2/2  FAIL 1/1  NOTRUN\n"
      "# * p2       FAIL 1/2  NOTRUN    NOTRUN\n"
      "# tests that differ:\n"
      "#   p1 b: [1] pass, [2] absent\n"
      "# ==== exit status 2, the highest of [1] 1, [2] 2, [3] 2\n",
      zrun::format_matrix(PROGRAMS,
                          std::vector<zrun::KernelColumn>(columns.begin(), columns.end())));
  zrt::KcidbCheck c = zrt::check_kcidb(dir.path() + "/kcidb.json");
  EXPECT_EQ("", c.problems);
  EXPECT_EQ((std::vector<std::string>{
                "boot PASS", "zute.p1 PASS", "zute.p1.a PASS", "zute.p1.b PASS", "zute.p2 FAIL",
                "zute.p2.x PASS", "zute.p2.y FAIL",  // [1]
                "boot PASS", "zute.p1 ERROR", "zute.p1.a PASS", "zute.p1.result_2 MISS",
                "zute.p2 MISS",                                 // [2]
                "boot FAIL", "zute.p1 MISS", "zute.p2 MISS"}),  // [3]
            c.tests);
  std::string text = zt::read_file(dir.path() + "/kcidb.json");
  for (const char* id : {R"("id": "zute:job-1")", R"("id": "zute:job-2")", R"("id": "zute:job-3")"})
    EXPECT_NE(std::string::npos, text.find(id)) << id;
}

}  // namespace
