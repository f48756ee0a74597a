// Several kernels: each kernel's run (scripted events judged by Run) says
// what happened in lines (LinesReport), the lines are read back into its
// column as the zute-run above it does, and the columns make the matrix
// and the exit status. No process, no machine.
#include "report/lines.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "report/run.h"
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
  std::string shown;  // what the zute-run above showed as the lines came
};

// The kernel's run, with the expectations (none when null), through its
// lines into a column.
Played played(const Script& script, const std::string& label,
              const char* expectations = EXPECTATIONS) {
  zrun::RunSetup setup{zrt::scripted_programs(PROGRAMS), true, std::nullopt, {}, false};
  std::string error;
  if (expectations) {
    setup.expectations.emplace();
    setup.expect_files = {"known"};
    EXPECT_TRUE(zrun::parse_expectations(expectations, "known", *setup.expectations, error));
  }
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  zrun::LinesReport lines(out, std::nullopt);
  zrun::Run run(std::move(setup), {&lines});
  zrt::play(script, run);
  fclose(out);
  std::string text(buffer, size);
  free(buffer);

  Played p;
  p.column.label = label;
  p.column.image = "/k/vmlinuz-" + label;
  for (const std::string& line : zt::lines(text))
    if (!line.empty()) p.shown += p.column.feed(line);
  p.column.ended(run.exit_status(),
                 "its run ended with status " + std::to_string(run.exit_status()));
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
      columns.emplace_back();
      columns.back().status = s;
    }
    EXPECT_EQ(worst, zrun::worst_status(columns)) << statuses[0] << " " << statuses[1];
  }
}

// A kernel's run that was killed said no end: its column says why; a line
// that is not one of the kinds is shown, not taken.
TEST(Matrix, ARunThatDiedOrSaidNonsense) {
  zrun::KernelColumn column;
  column.label = "4";
  EXPECT_EQ("# [4] unreadable line from its run: hello\\x1B\n", column.feed("hello\x1b"));
  column.ended(2, "its run ended with signal Killed");
  EXPECT_EQ(2, column.status);
  EXPECT_EQ(RunEnd::How::died, column.how);
  EXPECT_EQ("its run ended with signal Killed", column.message);
  std::string matrix = zrun::format_matrix(PROGRAMS, {column});
  EXPECT_NE(std::string::npos,
            matrix.find("#   [4] : ended early: its run ended with signal Killed\n"))
      << matrix;
  EXPECT_NE(std::string::npos, matrix.find("#   p1       NOTRUN\n")) << matrix;
}

// A kernel's run that ended with the set-up status before its kernel
// started was not set up, for the reason it gave last; one that said
// nothing, or ended otherwise, died.
TEST(Matrix, ARunThatCouldNotBeSetUp) {
  struct Case {
    std::vector<std::string> said;
    int status;
    RunEnd::How how;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"zute-run: module vsock: not in /m",
        "zute-run: --modules /m holds modules for kernel 6.2.0, but k is kernel 6.1.0"},
       2,
       RunEnd::How::not_set_up,
       "--modules /m holds modules for kernel 6.2.0, but k is kernel 6.1.0"},
      {{}, 2, RunEnd::How::died, "its run ended with status 2"},
      {{"zute-run: something"}, 1, RunEnd::How::died, "its run ended with status 1"},
  };
  for (const Case& c : cases) {
    zrun::KernelColumn column;
    column.label = "2";
    column.said = c.said;
    column.ended(c.status, "its run ended with status " + std::to_string(c.status));
    EXPECT_EQ(c.how, column.how) << c.message;
    EXPECT_EQ(c.message, column.message);
  }
  zrun::KernelColumn column;
  column.label = "2";
  column.image = "k";
  column.said = cases[0].said;
  column.ended(2, "its run ended with status 2");
  std::string matrix = zrun::format_matrix(PROGRAMS, {column});
  EXPECT_NE(std::string::npos,
            matrix.find("#   [2] k: not set up: --modules /m holds modules for kernel 6.2.0, but k "
                        "is kernel 6.1.0\n"))
      << matrix;
}

}  // namespace
