// The huge-page programs on a kernel without huge pages (built without
// CONFIG_HUGETLBFS, or on a processor without them), made through the
// shim: a fake /sys and /proc tree whose /sys/kernel/mm has no hugepages
// directory and whose /proc/meminfo has no Hugepagesize line. Every program
// says why on a line of its own before its skip, and the runner names the
// option. Everything the programs would touch is in the fake tree, so
// nothing in the machine changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runner_helpers.h"
#include "support/mm_tree.h"
#include "support/streams.h"
#include "support/support.h"

namespace {

const std::string NO_HUGE_PAGES =
    "# This kernel has no huge pages: /sys/kernel/mm/hugepages does not exist "
    "(CONFIG_HUGETLBFS is off, or the processor has none)\n";

// A kernel with sysfs mounted and no huge pages: /sys/kernel/mm without
// hugepages, and meminfo without their lines.
struct NoHugePagesTree {
  zt::FakeMmTree tree;
  NoHugePagesTree() {
    tree.meminfo(0);
    std::filesystem::create_directories(tree.path("/sys/kernel/mm"));
  }
};

TEST(BigpageNoHugePages, EveryProgramSaysWhyBeforeItsSkip) {
  const std::string skipped = zt::skipped_note(1) + zt::totals_line({.skip = 1});
  struct Case {
    const char* program;
    std::string out;
  };
  const Case cases[] = {
      {"bigpage-basic", "TAP version 13\n" + NO_HUGE_PAGES +
                            "1..0 # SKIP Could not detect default hugetlb page size.\n"},
      {"bigpage-move", "TAP version 13\n1..1\n" + NO_HUGE_PAGES +
                           "ok 1 # SKIP Could not detect default hugetlb page size\n" + skipped},
      {"bigpage-flags", "TAP version 13\n1..1\n" + NO_HUGE_PAGES +
                            "ok 1 # SKIP Not enough free huge pages\n" + skipped},
      {"bigpage-sysv", "TAP version 13\n1..1\n" + NO_HUGE_PAGES +
                           "ok 1 # SKIP Unable to determine huge page size\n" + skipped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    NoHugePagesTree kernel;
    zt::RunOptions options;
    options.shim = kernel.tree.shim();
    zt::RunResult r = zt::run({zt::program(c.program)}, options);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(4, r.exit_code()) << r.err;
  }
}

// Without /sys/kernel/mm sysfs is not there to ask: the programs skip with
// their own texts and claim nothing of the kernel.
TEST(BigpageNoHugePages, NoSysfsIsNoClaim) {
  zt::FakeMmTree tree;
  tree.meminfo(0);
  zt::RunOptions options;
  options.shim = tree.shim();
  zt::RunResult r = zt::run({zt::program("bigpage-flags")}, options);
  EXPECT_EQ("TAP version 13\n1..1\nok 1 # SKIP Not enough free huge pages\n" + zt::skipped_note(1) +
                zt::totals_line({.skip = 1}),
            r.out);
  EXPECT_EQ(4, r.exit_code()) << r.err;
}

// The runner reads the programs' line: the summary names the option for
// every one of them, although no kernel configuration is known here.
TEST(BigpageNoHugePages, TheRunnersSummaryNamesTheOption) {
  NoHugePagesTree kernel;
  zt::RunOptions options;
  options.shim = kernel.tree.shim();
  zt::RunResult r = zt::run(
      {zrt::runner(), "bigpage-basic", "bigpage-move", "bigpage-flags", "bigpage-sysv"}, options);
  EXPECT_EQ(0, r.exit_code()) << r.out << r.err;
  zrt::Summary s = zrt::parse_summary(r.out);
  for (const auto& [program, reason] : zt::NO_HUGE_PAGE_SKIPS) {
    EXPECT_EQ("SKIP", s.rows[program].result) << program;
    EXPECT_EQ(
        (std::vector<std::string>{"skipped: " + std::string(reason) + " (needs CONFIG_HUGETLBFS)"}),
        s.notes[program]);
  }
  EXPECT_EQ("# ==== 4 programs: 0 passed, 0 failed, 4 skipped", s.last_line);
}

}  // namespace
