// The reporter, by the exact stream and exit status of each scenario.
#include <gtest/gtest.h>

#include "support/streams.h"
#include "support/support.h"

namespace {

struct Scenario {
  const char* name;
  const char* out;
  int status;
  bool valid_tap;  // false where the stream is meant to be broken
  // The reporter writes on standard error only when its stream breaks.
  const char* err = "";
  const char* shim = "";  // the faults the scenario runs with
};

const Scenario scenarios[] = {
    {"header",
     "TAP version 13\n1..1\nok 1 first\n# Totals: pass:1 fail:0 xfail:0 xpass:0 skip:0 error:0\n",
     0, true},
    {"codes",
     "TAP version 13\n1..9\n"
     "ok 1 fix.case\n"
     "ok 2 fix.case #  slow\n"
     "not ok 3 fix.case\n"
     "ok 4 fix.case # SKIP no device\n"
     "ok 5 fix.case # XFAIL unknown\n"
     "ok 6 fix.case # XPASS lucky\n"
     "not ok 7 fix.case\n"
     "not ok 8 fix.case #  negative\n"
     "not ok 9 plain 9\n"
     "# 1 skipped test(s) detected. Consider enabling relevant config options to improve "
     "coverage.\n"
     "# Totals: pass:2 fail:4 xfail:1 xpass:1 skip:1 error:0\n",
     1, true},
    {"skip_unplanned", "TAP version 13\n1..0 # SKIP no hugetlb\n", 4, true},
    {"skip_plan0", "TAP version 13\n1..0\n1..0 # SKIP nothing\n", 4, false},
    {"skip_after_plan",
     "TAP version 13\n1..3\nok 1 # SKIP later\n"
     "# 1 skipped test(s) detected. Consider enabling relevant config options to improve "
     "coverage.\n"
     "# Planned tests != run tests (3 != 1)\n"
     "# Totals: pass:0 fail:0 xfail:0 xpass:0 skip:1 error:0\n",
     4, false},
    {"skip_after_fail",
     "TAP version 13\n1..2\nnot ok 1 broken\nok 2 # SKIP rest\n"
     "# 1 skipped test(s) detected. Consider enabling relevant config options to improve "
     "coverage.\n"
     "# Totals: pass:0 fail:1 xfail:0 xpass:0 skip:1 error:0\n",
     4, true},
    {"finish_xfail",
     "TAP version 13\n1..2\nok 1 a\nok 2 b # XFAIL \n# Totals: pass:1 fail:0 xfail:1 xpass:0 "
     "skip:0 error:0\n",
     0, true},
    {"finish_skip",
     "TAP version 13\n1..2\nok 1 a\nok 2 b # SKIP absent\n"
     "# 1 skipped test(s) detected. Consider enabling relevant config options to improve "
     "coverage.\n"
     "# Totals: pass:1 fail:0 xfail:0 xpass:0 skip:1 error:0\n",
     0, true},
    {"finish_fail",
     "TAP version 13\n1..2\nok 1 a\nnot ok 2 b\n# Totals: pass:1 fail:1 xfail:0 xpass:0 skip:0 "
     "error:0\n",
     1, true},
    {"finish_over",
     "TAP version 13\n1..1\nok 1 a\nok 2 b\n# Planned tests != run tests (1 != 2)\n"
     "# Totals: pass:2 fail:0 xfail:0 xpass:0 skip:0 error:0\n",
     1, false},
    {"bail",
     "TAP version 13\n1..3\nok 1 a\nok 2 b\nBail out! helper gave up: 42\n"
     "# Planned tests != run tests (3 != 2)\n# Totals: pass:2 fail:0 xfail:0 xpass:0 skip:0 "
     "error:0\n",
     1, false},
    {"perror",
     "TAP version 13\n1..1\n# open: No such file or directory (2)\nBail out! write: Permission "
     "denied (13)\n"
     "# Planned tests != run tests (1 != 0)\n# Totals: pass:0 fail:0 xfail:0 xpass:0 skip:0 "
     "error:0\n",
     1, false},
    {"errno_kept",
     "# msg No such file or directory\n"
     "ok 1 pass No such file or directory\n"
     "not ok 2 fail No such file or directory\n"
     "ok 3 t # SKIP code No such file or directory\n"
     "Bail out! bail No such file or directory\n"
     "# 1 skipped test(s) detected. Consider enabling relevant config options to improve "
     "coverage.\n"
     "# Planned tests != run tests (0 != 3)\n"
     "# Totals: pass:1 fail:1 xfail:0 xpass:0 skip:1 error:0\n",
     1, false},
    // The stream's reader goes away after the first result: the next write
    // fails, and the program ends right there with status 1, through its
    // exit handlers, however well its tests went.
    {"lost_mid_run", "TAP version 13\n1..2\nok 1 a\n", 1, false,
     "tap_demo: cannot write the TAP stream: Broken pipe\nexit handlers ran\n"},
    // It goes away before the totals line: a run whose tests all passed
    // still ends with status 1.
    {"lost_at_end", "TAP version 13\n1..1\nok 1 a\n", 1, true,
     "tap_demo: cannot write the TAP stream: Broken pipe\nexit handlers ran\n"},
    // A stop signal the moment a result's write returns, while the
    // reporter still counts the line as being written: the bail-out line
    // comes right after the result, and the program ends there with status
    // 1 through its exit handlers, its other results never written.
    {"stopped_in_result", "TAP version 13\n1..2\nok 1 a\nBail out! Stopped by SIGINT\n", 1, false,
     "exit handlers ran\n", "sigint_after_write=ok 1 a"},
};

TEST(Reporter, EachScenarioWritesItsExactStreamAndStatus) {
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    zt::RunResult r = zt::run({zt::test_program("tap_demo"), s.name}, {.shim = s.shim});
    EXPECT_EQ(s.out, r.out);
    EXPECT_EQ(s.err, r.err);
    EXPECT_EQ(s.status, r.exit_code());
    if (s.valid_tap) {
      EXPECT_EQ(std::vector<std::string>{}, zt::tap_problems(r.out));
    }
  }
}

// Lines too long for the reporter's buffers on the stack come out whole.
TEST(Reporter, LongNamesAndMessagesComeOutWhole) {
  const std::string name(600, 'n'), message(3000, 'm');
  zt::RunResult r = zt::run({zt::test_program("tap_demo"), "long_lines"});
  EXPECT_EQ("TAP version 13\n1..3\nok 1 " + name + "\nok 2 " + name + " # SKIP why\n" +
                "not ok 3 short #  " + message + "\n" + zt::skipped_note(1) +
                zt::totals_line({.pass = 1, .fail = 1, .skip = 1}),
            r.out);
  EXPECT_EQ(1, r.exit_code());
}

TEST(Reporter, TapLevelVariableSuppressesOnlyTheVersionLine) {
  struct Case {
    std::vector<std::string> env;
    bool version_line;
  };
  const Case cases[] = {{{}, true}, {{"ZUTE_TAP_LEVEL="}, false}, {{"ZUTE_TAP_LEVEL=13"}, false}};
  for (const Case& c : cases) {
    zt::RunResult r = zt::run({zt::test_program("tap_demo"), "header"}, {.env = c.env});
    std::string rest = "1..1\nok 1 first\n# Totals: pass:1 fail:0 xfail:0 xpass:0 skip:0 error:0\n";
    EXPECT_EQ(c.version_line ? "TAP version 13\n" + rest : rest, r.out);
  }
}

}  // namespace
