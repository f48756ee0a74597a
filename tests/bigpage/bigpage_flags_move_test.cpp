// bigpage-flags and bigpage-move: real runs on this kernel, and their
// failure and skip paths with the kernel made to misbehave through the shim.
// Every run may grow the default huge page pool; the guard checks that it
// is back afterwards.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "capture_lines.h"
#include "support/streams.h"
#include "support/support.h"

namespace {

using bigpage_test::info_lines;

zt::RunOptions with_shim(const std::string& faults) {
  zt::RunOptions options;
  options.shim = faults;
  return options;
}

const std::string TOTALS_PASS = zt::totals_line({.pass = 1});
const std::string TOTALS_FAIL = zt::totals_line({.fail = 1});
const std::string BAILED_OUT = "# Planned tests != run tests (1 != 0)\n" + zt::totals_line({});

std::vector<std::string> no_problems() { return {}; }
// A bail-out after the plan line leaves the plan unmet; that is all a TAP
// parser may object to.
std::vector<std::string> unmet_plan() { return {"Bad plan.  You planned 1 tests but ran 0."}; }

// ---- bigpage-flags ----

std::string flags_program() { return zt::program("bigpage-flags"); }

// The address and frame number vary from run to run.
std::string mask_frame(const std::string& out) {
  static const std::regex frame("Returned address is 0x[0-9a-f]+ whose pfn is [0-9a-f]+");
  return std::regex_replace(out, frame, "Returned address is ADDR whose pfn is PFN");
}

std::string flags_head() {
  return "TAP version 13\n1..1\n" + info_lines() + "# Returned address is ADDR whose pfn is PFN\n";
}

TEST(BigpageFlags, HeadAndTailFramesOfAHugePage) {
  zt::MachineUnchanged machine;
  zt::RunResult r = zt::run({flags_program()});
  EXPECT_EQ(mask_frame(r.out), flags_head() + "ok 1 bigpage-flags page flags\n" + TOTALS_PASS);
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(zt::tap_problems(r.out), no_problems());
}

// The head bit faked onto the Nth word read: the 2nd is the first tail and
// the 512th the last of a 2 MiB page's 511 tails; a 513th word is never
// read, so the check passes.
TEST(BigpageFlags, EveryTailFrameIsChecked) {
  if (zt::read_file("/proc/meminfo").find("Hugepagesize:       2048 kB") == std::string::npos)
    GTEST_SKIP() << "the default huge page size is not 2 MiB";
  struct Case {
    int word;
    bool invalid;
  };
  constexpr Case cases[] = {{.word = 2, .invalid = true},
                            {.word = 512, .invalid = true},
                            {.word = 513, .invalid = false}};
  static const std::regex tail("# Tail page flags \\(([0-9a-f]+)\\) is invalid\n");
  for (const Case& c : cases) {
    zt::MachineUnchanged machine;
    zt::RunResult r =
        zt::run({flags_program()}, with_shim("kpageflags_tail_head=" + std::to_string(c.word)));
    std::string out = mask_frame(r.out);
    std::smatch m;
    if (!c.invalid) {
      EXPECT_EQ(out, flags_head() + "ok 1 bigpage-flags page flags\n" + TOTALS_PASS) << c.word;
      EXPECT_EQ(r.exit_code(), 0) << c.word;
      continue;
    }
    ASSERT_TRUE(std::regex_search(out, m, tail)) << c.word << "\n" << out;
    // The whole word is printed: tail, huge and the faked head bit.
    unsigned long flags = std::stoul(m[1].str(), nullptr, 16);
    EXPECT_EQ(flags & 0x38000, 0x38000u) << m[1].str();
    EXPECT_EQ(out, flags_head() + m[0].str() + "not ok 1 bigpage-flags page flags\n" + TOTALS_FAIL)
        << c.word;
    EXPECT_EQ(r.exit_code(), 1) << c.word;
    EXPECT_EQ(zt::tap_problems(r.out), no_problems()) << c.word;
  }
}

struct FlagsFailure {
  const char* shim;
  const char* diagnostic;  // between the frame line and the result
};

// Nothing read from kpageflags, or only part of a word: the check fails,
// and never on a word the kernel did not fill.
constexpr FlagsFailure flags_failures[] = {
    {.shim = "kpageflags_unopenable", .diagnostic = ""},
    {.shim = "kpageflags_short",
     .diagnostic = "# verify_compound_flags: short read, 4 of 8 bytes\n"},
};

TEST(BigpageFlags, KpageflagsUnreadable) {
  for (const FlagsFailure& c : flags_failures) {
    zt::MachineUnchanged machine;
    zt::RunResult r = zt::run({flags_program()}, with_shim(c.shim));
    EXPECT_EQ(mask_frame(r.out),
              flags_head() + c.diagnostic + "not ok 1 bigpage-flags page flags\n" + TOTALS_FAIL)
        << c.shim;
    EXPECT_EQ(r.exit_code(), 1) << c.shim;
    EXPECT_EQ(zt::tap_problems(r.out), no_problems()) << c.shim;
  }
}

TEST(BigpageFlags, ShortPagemapReadEndsTheRun) {
  zt::MachineUnchanged machine;
  zt::RunResult r = zt::run({flags_program()}, with_shim("pagemap_short"));
  EXPECT_EQ(r.out, "TAP version 13\n1..1\n" + info_lines() +
                       "# virt_to_pfn: short read, 4 of 8 bytes\n" + BAILED_OUT);
  EXPECT_EQ(r.exit_code(), 1);
  EXPECT_EQ(zt::tap_problems(r.out), unmet_plan());
}

// ---- bigpage-move ----

std::string move_program() { return zt::program("bigpage-move"); }

// Up to and including the three mappings, all at their hints.
std::string move_head() {
  return "TAP version 13\n1..1\n" + info_lines() +
         "# Map haddr: Returned address is 0x7eaa40000000\n"
         "# Map daddr: Returned address is 0x7daa40000000\n"
         "# Map vaddr: Returned address is 0x7faa40000000\n";
}

const std::string MOVED =
    "# Registered memory at address 0x7eaa40000000 with userfaultfd\n"
    "# Mremap: Returned address is 0x7faa40000000\n"
    "# First hex is 0\n"
    "# First hex is 3020100\n"
    "ok 1 Read same data\n";

TEST(BigpageMove, MovesAndVerifies) {
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {{.args = {}}, {.args = {"3"}}};
  for (const Case& c : cases) {
    zt::MachineUnchanged machine;
    std::vector<std::string> argv = {move_program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    zt::RunResult r = zt::run(argv);
    EXPECT_EQ(r.out, move_head() + MOVED + TOTALS_PASS) << argv.size();
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(zt::tap_problems(r.out), no_problems());
  }
}

TEST(BigpageMove, UsageAndBadLengthsBailOut) {
  struct Case {
    const char* arg;
    std::string before_bail_out;
    std::string bail_out;
  };
  const Case cases[] = {
      {.arg = "-h",
       .before_bail_out = "",
       .bail_out = "Usage: " + move_program() + " [length_in_MB]\n"},
      // "-hx" is not the usage request: no digits, so a length of 0.
      {.arg = "-hx",
       .before_bail_out = info_lines() + "# Map haddr: Returned address is 0xffffffffffffffff\n",
       .bail_out = "mmap1: Invalid argument\n"},
      {.arg = "0",
       .before_bail_out = info_lines() + "# Map haddr: Returned address is 0xffffffffffffffff\n",
       .bail_out = "mmap1: Invalid argument\n"},
      {.arg = "-1", .before_bail_out = "", .bail_out = "Length of -1 MiB is out of range\n"},
      {.arg = "2147483648",
       .before_bail_out = "",
       .bail_out = "Length of 2147483648 MiB is out of range\n"},
  };
  for (const Case& c : cases) {
    zt::MachineUnchanged machine;
    zt::RunResult r = zt::run({move_program(), c.arg});
    EXPECT_EQ(r.out,
              "TAP version 13\n1..1\n" + c.before_bail_out + "Bail out! " + c.bail_out + BAILED_OUT)
        << c.arg;
    EXPECT_EQ(r.exit_code(), 1) << c.arg;
    EXPECT_EQ(zt::tap_problems(r.out), unmet_plan()) << c.arg;
  }
}

TEST(BigpageMove, UserfaultfdRefused) {
  struct Case {
    const char* shim;
    std::string ending;
    int status;
  };
  const Case cases[] = {
      {.shim = "userfaultfd_eperm",
       .ending = "ok 1 # SKIP Insufficient permissions, try running as root.\n",
       .status = 4},
      {.shim = "userfaultfd_enosys",
       .ending = "ok 1 # SKIP userfaultfd is not supported/not enabled.\n",
       .status = 4},
      {.shim = "userfaultfd_einval",
       .ending = "Bail out! userfaultfd failed with Invalid argument\n" + BAILED_OUT,
       .status = 1},
  };
  const std::string skip_totals = zt::skipped_note(1) + zt::totals_line({.skip = 1});
  for (const Case& c : cases) {
    zt::MachineUnchanged machine;
    zt::RunResult r = zt::run({move_program()}, with_shim(c.shim));
    std::string expected = move_head() + c.ending + (c.status == 4 ? skip_totals : "");
    EXPECT_EQ(r.out, expected) << c.shim;
    EXPECT_EQ(r.exit_code(), c.status) << c.shim;
    EXPECT_EQ(zt::tap_problems(r.out), c.status == 4 ? no_problems() : unmet_plan()) << c.shim;
  }
}

}  // namespace
