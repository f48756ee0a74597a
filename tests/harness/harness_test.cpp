// The harness, by the exact output of a demo program with deliberate
// passes, failures, skips, timeouts and signals, and by lenprobe's listing
// and filters.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include "support/support.h"

namespace {

// Puts the program's path first, as argv[0], and the caller's arguments after it. It passes no
// shim and no extra environment, so a test that needs either calls zt::run itself. The 60 second
// limit bounds the whole run, which has to outlast the demo tests that end only when the harness
// stops them.
zt::RunResult demo(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {zt::test_program("harness_demo")};
  argv.insert(argv.end(), args.begin(), args.end());
  return zt::run(argv, {.timeout_s = 60});
}

// Standard output and standard error are compared separately, each as one whole string, so the
// order of lines is checked within a stream but not between the two. A change to any message,
// count or test in the demo fixture needs the same change here.
TEST(Harness, ChecksSkipsTimeoutsAndSignalsAreClassified) {
  zt::RunResult r = demo({"-f", "demo"});
  std::smatch m;
  // An assertion rather than an expectation, because without a match m[1] is empty and std::stoi
  // would throw. The match points into r.out, so r.out must stay unchanged until the pid has been
  // read.
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("# sleeper ([0-9]+)\n")));
  pid_t sleeper = std::stoi(m[1]);
  // The pid differs from run to run, so a copy with a fixed word in its place is compared, while
  // the number itself is kept for the check at the end.
  std::string out = std::regex_replace(r.out, std::regex("# sleeper [0-9]+\n"), "# sleeper PID\n");

  // Skips count as passed on the summary line but have their own column in the totals: pass,
  // expected_term and the two skips make 4 of 10, which the totals split into pass:2 and skip:2. A
  // test that expects a signal fails if it exits normally, yet may still skip. An expected SIGABRT
  // is a failure all the same, since an abort is read as a failed assertion.
  EXPECT_EQ(R"(TAP version 13
1..10
# Starting 10 tests from 1 test cases.
#  RUN           demo.pass ...
#            OK  demo.pass
ok 1 demo.pass
#  RUN           demo.expect_fail ...
#          FAIL  demo.expect_fail
not ok 2 demo.expect_fail
#  RUN           demo.assert_fail ...
#          FAIL  demo.assert_fail
not ok 3 demo.assert_fail
#  RUN           demo.skip_unknown ...
#            OK  demo.skip_unknown
ok 4 demo.skip_unknown # SKIP unknown
#  RUN           demo.timeout ...
# sleeper PID
#          FAIL  demo.timeout
not ok 5 demo.timeout
#  RUN           demo.killed ...
#          FAIL  demo.killed
not ok 6 demo.killed
#  RUN           demo.expected_term ...
#            OK  demo.expected_term
ok 7 demo.expected_term
#  RUN           demo.expected_but_exit ...
#          FAIL  demo.expected_but_exit
not ok 8 demo.expected_but_exit
#  RUN           demo.expected_abort ...
#          FAIL  demo.expected_abort
not ok 9 demo.expected_abort
#  RUN           demo.expected_skip ...
#            OK  demo.expected_skip
ok 10 demo.expected_skip # SKIP later
# FAILED: 4 / 10 tests passed.
# 2 skipped test(s) detected. Consider enabling relevant config options to improve coverage.
# Totals: pass:2 fail:6 xfail:0 xpass:0 skip:2 error:0
)",
            out);
  // The teardown runs once after a passing body, after failed expectations
  // (which let the body finish and leave the trigger clear) and before an
  // assertion's abort; never after a kill or a bare abort().
  EXPECT_EQ(R"(teardown
# harness_demo:N:expect_fail:Expected -1 (-1) == 0 (0)
# harness_demo:N:expect_fail:Expected optlen (0) > 0 (0)
# harness_demo:N:expect_fail:Expected 0 (0) == optlen % sizeof(int) (2)
# harness_demo:N:expect_fail:Expected sizeof(int) (4) == optlen (6)
# harness_demo:N:expect_fail:Expected 0 (0) != val == 0 || val == 1 (0)
# harness_demo:N:expect_fail:Expected -1 (-1) == UINT64_MAX (18446744073709551615)
body ended, trigger 0
teardown
# expect_fail: Test failed
# harness_demo:N:assert_fail:Expected 1 (1) == 2 (2)
teardown
# assert_fail: Test terminated by assertion
#      SKIP      
teardown
# timeout: Test terminated by timeout
# killed: Test terminated unexpectedly by signal 15
teardown
# expected_but_exit: Test exited normally instead of by signal (code: 0)
# expected_abort: Test terminated by assertion
#      SKIP      later
teardown
)",
            zt::mask_line_numbers(r.err));
  // Six of the ten tests fail, and one failure is enough for status 1; the skips do not raise it.
  EXPECT_EQ(1, r.exit_code());
  EXPECT_EQ(std::vector<std::string>{}, zt::tap_problems(r.out));

  // The timeout killed the test's whole process group, the sleeper too.
  std::string stat = zt::read_file("/proc/" + std::to_string(sleeper) + "/stat");
  // Filled with iterators into stat, so stat has to be a named string that outlives it, not a
  // temporary.
  std::smatch state;
  // The state letter follows the closing parenthesis of the command name, as in "123
  // (harness_demo) S". Z is a process that has been killed but not yet reaped, which counts as
  // dead here. Text without such a letter gives no match and counts as dead too, and state[1] is
  // then not read.
  bool alive = std::regex_search(stat, state, std::regex("\\) ([A-Z])")) && state[1] != "Z";
  EXPECT_FALSE(alive) << "sleeper " << sleeper << " outlived the timeout";
}

// Whatever a test leaves running in its process group dies when the test
// ends: after a pass, and when the harness cannot watch the test through a
// pidfd and ends it at once. For the second the shim fails pidfd_open only
// once the test has forked its sleeper, so that the group holds more than
// the test child when the harness ends it.
TEST(Harness, ProcessGroupOfAnEndedTestIsKilled) {
  // Holds the FIFO, and is declared outside the loop so that the path stays valid for every case.
  zt::TempDir dir;
  const std::string fifo = dir.path() + "/ready";
  // Opening a FIFO for writing blocks until some process opens it for reading, so the demo test
  // and the shim meet here whichever comes first. Without the FIFO the test's open would fail and
  // the second case would prove nothing.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // What both cases print before the test's result. It holds the word PID, so a run's output is
  // masked before it is compared with this.
  const std::string head =
      "TAP version 13\n1..1\n# Starting 1 tests from 1 test cases.\n"
      "#  RUN           leftover.sleeper ...\n# sleeper PID\n";
  // One way for the test to end: the options that bring it about, and the two streams expected
  // from it with the sleeper's pid masked.
  struct Case {
    const char* name;
    zt::RunOptions options;
    std::string out;
    std::string err;
  };
  // Without DEMO_READY_FIFO the body returns right after forking the sleeper, and the test passes.
  // With it the body ends in pause(), so a result line appears only if the harness ends the test.
  // The same path goes to the test through the environment and to the shim through its argument;
  // were they to differ, neither would find the other.
  const Case cases[] = {
      {"the test passes",
       {.timeout_s = 60},
       head + "#            OK  leftover.sleeper\nok 1 leftover.sleeper\n"
              "# PASSED: 1 / 1 tests passed.\n"
              "# Totals: pass:1 fail:0 xfail:0 xpass:0 skip:0 error:0\n",
       ""},
      {"no pidfd",
       {.env = {"DEMO_READY_FIFO=" + fifo}, .shim = "pidfd_open_fails=" + fifo, .timeout_s = 60},
       head + "#          FAIL  leftover.sleeper\nnot ok 1 leftover.sleeper\n"
              "# FAILED: 0 / 1 tests passed.\n"
              "# Totals: pass:0 fail:1 xfail:0 xpass:0 skip:0 error:0\n",
       "# sleeper: unable to open pidfd\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zt::RunResult r = zt::run({zt::test_program("harness_demo"), "-f", "leftover"}, c.options);
    std::smatch m;
    // A failed assertion leaves the whole test, so later cases are not run; the output is printed
    // because it is the only clue to why the line is absent.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("# sleeper ([0-9]+)\n"))) << r.out;
    pid_t sleeper = std::stoi(m[1]);
    EXPECT_EQ(c.out,
              std::regex_replace(r.out, std::regex("# sleeper [0-9]+\n"), "# sleeper PID\n"));
    // Neither expected text holds a source line number, so this stream is compared unmasked.
    EXPECT_EQ(c.err, r.err);
    // A sleeper the harness missed is found alive after the run (and then
    // ended by zt::run).
    EXPECT_EQ(std::vector<pid_t>{}, r.leftovers) << "sleeper " << sleeper << " outlived its test";
  }
}

// The three filters pick 9 tests: two in broken, since lowlevel is registered there by hand, one
// in skipping, and the three of multi under each of two variants. A variant counts as a test case
// of its own, which makes 4 from 3 fixtures.
TEST(Harness, SetupFailureSkipMisuseAndVariants) {
  zt::RunResult r = demo({"-f", "broken", "-f", "skipping", "-f", "multi"});
  // misuse_entry prints "not ok 1 inside" and then returns a pass, yet lowlevel is reported as
  // failed. Test b fails under both variants, but only two lists it as an expected failure, so its
  // line there begins with ok; c under one passes against its listing and is also ok. The
  // summary's 6 is therefore 3 passes, 1 XFAIL, 1 XPASS and 1 skip.
  EXPECT_EQ(R"(TAP version 13
1..9
# Starting 9 tests from 4 test cases.
#  RUN           broken.never_runs ...
#          FAIL  broken.never_runs
not ok 1 broken.never_runs
#  RUN           broken.lowlevel ...
not ok 1 inside
# Illegal usage of low-level zute APIs in harness test
#          FAIL  broken.lowlevel
not ok 2 broken.lowlevel
#  RUN           skipping.never_runs ...
#            OK  skipping.never_runs
ok 3 skipping.never_runs # SKIP no device
#  RUN           multi.one.a ...
#            OK  multi.one.a
ok 4 multi.one.a
#  RUN           multi.one.b ...
#          FAIL  multi.one.b
not ok 5 multi.one.b
#  RUN           multi.one.c ...
#            OK  multi.one.c
ok 6 multi.one.c # XPASS unknown
#  RUN           multi.two.a ...
#            OK  multi.two.a
ok 7 multi.two.a
#  RUN           multi.two.b ...
#          FAIL  multi.two.b
ok 8 multi.two.b # XFAIL unknown
#  RUN           multi.two.c ...
#            OK  multi.two.c
ok 9 multi.two.c
# FAILED: 6 / 9 tests passed.
# 1 skipped test(s) detected. Consider enabling relevant config options to improve coverage.
# Totals: pass:3 fail:3 xfail:1 xpass:1 skip:1 error:0
)",
            r.out);
  // No body and no teardown after a failed or skipping setup.
  EXPECT_EQ(R"(# harness_demo:N:never_runs:Expected 0 (0) == 1 (1)
# never_runs: Test terminated by assertion
# lowlevel: Test failed
#      SKIP      no device
# harness_demo:N:b:Expected 0 (0) == 1 (1)
# b: Test failed
# harness_demo:N:b:Expected 0 (0) == 1 (1)
# b: Test failed
)",
            zt::mask_line_numbers(r.err));
  // The status comes from the three plain failures: never_runs and lowlevel in broken, and b under
  // variant one.
  EXPECT_EQ(1, r.exit_code());
}

// Covers bodies that leave without returning to the harness. The status alone then gives the
// verdict, and there is no reason text to show, hence "SKIP unknown" for status 4.
TEST(Harness, GrandchildExitStatusAndAPassingAssertionAfterAFailure) {
  zt::RunResult r = demo({"-f", "grandchild"});
  // The one test counted as passed is the skip, so the totals show pass:0 beside "1 / 3 tests
  // passed".
  EXPECT_EQ(R"(TAP version 13
1..3
# Starting 3 tests from 1 test cases.
#  RUN           grandchild.exits_4 ...
#            OK  grandchild.exits_4
ok 1 grandchild.exits_4 # SKIP unknown
#  RUN           grandchild.exits_1 ...
#          FAIL  grandchild.exits_1
not ok 2 grandchild.exits_1
#  RUN           grandchild.expect_then_assert ...
#          FAIL  grandchild.expect_then_assert
not ok 3 grandchild.expect_then_assert
# FAILED: 1 / 3 tests passed.
# 1 skipped test(s) detected. Consider enabling relevant config options to improve coverage.
# Totals: pass:0 fail:2 xfail:0 xpass:0 skip:1 error:0
)",
            r.out);
  // A body that leaves by _exit gets no teardown; the failed expectation
  // is reported as a failure, not as an assertion's end.
  EXPECT_EQ(R"(# exits_1: Test failed
# harness_demo:N:expect_then_assert:Expected 0 (0) == 1 (1)
body ended
teardown
# expect_then_assert: Test failed
)",
            zt::mask_line_numbers(r.err));
  EXPECT_EQ(1, r.exit_code());
}

// Width of the fixture and variant columns together: a test name starts after 47 characters, so a
// row that has only a test name is indented by this much.
const std::string blank47(47, ' ');

// A fixture's name shares a row with its first test, and the remaining tests follow on rows of
// their own. Fixtures are separated by 80 dashes, and global is listed although it has no test.
TEST(Harness, ListingShowsFixturesAndTestsInDefinitionOrder) {
  zt::RunResult r = zt::run({zt::program("lenprobe"), "-l"});
  std::string dashes(80, '-');
  std::string expected =
      "# FIXTURE            VARIANT                   TEST\n"
      "global                                         \n" +
      dashes + "\nnetlink                                        pktinfo_exact\n";
  // The first test, pktinfo_exact, is already on the fixture's row above, so the loop starts with
  // the second. The vsock loop below does the same.
  for (const char* t :
       {"pktinfo_oversize_clamped", "pktinfo_undersize", "list_memberships_size_discovery",
        "list_memberships_full_read", "bad_level", "bad_optname"})
    expected += blank47 + t + "\n";
  expected += dashes + "\nvsock                                          buffer_size_exact\n";
  for (const char* t :
       {"buffer_size_oversize_clamped", "buffer_size_undersize", "bad_level", "bad_optname",
        "connect_timeout_new_exact", "connect_timeout_new_oversize_clamped",
        "connect_timeout_new_undersize", "connect_timeout_old_exact"})
    expected += blank47 + t + "\n";
  // The listing goes to standard error and leaves standard output empty, so a reader of TAP sees
  // no stray lines. The status is 4, the one that also stands for a skip, because no test ran.
  EXPECT_EQ(expected, r.err);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(4, r.exit_code());
}

// Options are handled from left to right, and the first that asks for help or a listing, or is
// invalid, ends the run. So "-x -l" gives status 1 and no listing, while "-l -x" lists the tests
// with status 4 and never gets to -x.
TEST(Harness, OptionPassEndsOnHelpListingOrBadOption) {
  // The usage text names the program as it was invoked, so the full path passed as argv[0] is part
  // of the expected line.
  const std::string usage_head =
      "Usage: " + zt::program("lenprobe") + " [-h|-l|-d] [-t|-T|-v|-V|-f|-F|-r name]\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err_starts;  // after getopt's own diagnostic, if any
  };
  // "-t" alone is an error because its name is missing. "-d" only sets a mode, so the "-h" after
  // it is still reached.
  const Case cases[] = {
      {{"-h"}, 4, "Usage"},       {{"-l"}, 4, "# FIXTURE"},       {{"-x"}, 1, "Usage"},
      {{"-x", "-l"}, 1, "Usage"}, {{"-l", "-x"}, 4, "# FIXTURE"}, {{"-t"}, 1, "Usage"},
      {{"-d", "-h"}, 4, "Usage"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {zt::program("lenprobe")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    zt::RunResult r = zt::run(argv);
    // Every case has at least one argument, which makes args[0] valid; a case with none would need
    // a different label.
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    EXPECT_EQ(c.status, r.exit_code());
    EXPECT_EQ("", r.out) << "nothing on standard output, not even the version line";
    // Locates the text instead of expecting it at the start, since getopt may print a line first.
    // The assertion after it guards the substr below, which throws when given npos.
    size_t at = r.err.find(c.err_starts);
    ASSERT_NE(std::string::npos, at);
    if (c.status == 1) {
      EXPECT_NE(0u, at) << "getopt's diagnostic comes first";
    }
    // Wrapped in std::string because comparing two character pointers would compare addresses, not
    // text. The listing cases skip this block.
    if (std::string(c.err_starts) == "Usage") {
      // substr stops at the end of the text, so a usage message that is cut short shows as a
      // mismatch rather than an exception.
      EXPECT_EQ(usage_head, r.err.substr(at, usage_head.size()));
      EXPECT_NE(std::string::npos,
                r.err.find("\t-h       print help\n\t-l       list all tests\n"
                           "\t-d       enable debug prints\n\n\t-t name  include test\n"));
      // Nothing may follow the usage text, neither a listing nor a second diagnostic.
      EXPECT_TRUE(r.err.ends_with("but not test 'foo' specify '-T foo -v bla'.\n"));
    }
  }
}

// The names on the result lines of a run, in order.
std::vector<std::string> results(const std::string& out) {
  std::vector<std::string> names;
  // Static, so that the pattern is compiled once for all the runs. It takes passes and failures
  // alike and stops at the first space, so "ok 4 demo.skip_unknown # SKIP unknown" gives
  // demo.skip_unknown. Lines that begin with # do not match.
  static const std::regex result("^(?:not )?ok [0-9]+ ([^ ]+)");
  for (const std::string& line : zt::lines(out)) {
    std::smatch m;
    if (std::regex_search(line, m, result)) names.push_back(m[1]);
  }
  return names;
}

// For each test the first option that matches it decides. A test that no option matches runs if
// the options only exclude, and is left out once any of them includes.
TEST(Harness, FiltersSelectByFirstMatchingOption) {
  // In definition order, because the results are compared as a sequence and not as a set.
  const std::vector<std::string> netlink = {"netlink.pktinfo_exact",
                                            "netlink.pktinfo_oversize_clamped",
                                            "netlink.pktinfo_undersize",
                                            "netlink.list_memberships_size_discovery",
                                            "netlink.list_memberships_full_read",
                                            "netlink.bad_level",
                                            "netlink.bad_optname"};
  const std::vector<std::string> vsock = {"vsock.buffer_size_exact",
                                          "vsock.buffer_size_oversize_clamped",
                                          "vsock.buffer_size_undersize",
                                          "vsock.bad_level",
                                          "vsock.bad_optname",
                                          "vsock.connect_timeout_new_exact",
                                          "vsock.connect_timeout_new_oversize_clamped",
                                          "vsock.connect_timeout_new_undersize",
                                          "vsock.connect_timeout_old_exact"};
  std::vector<std::string> all = netlink;
  all.insert(all.end(), vsock.begin(), vsock.end());
  // Takes the list by value, so the full lists stay intact for the other cases.
  auto without = [](std::vector<std::string> v, const std::string& name) {
    std::erase(v, name);
    return v;
  };

  // cases is the number of fixtures with at least one selected test, as the "Starting" line counts
  // them.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> selected;
    unsigned cases;
  };
  // "-f vsock -T bad_level" keeps all 9 vsock tests, since -f has already accepted bad_level; with
  // the two options swapped, 8 remain. Names match whole and by case, so PKTINFO_EXACT selects
  // nothing. -r wants the fixture and the test joined by a dot or a dash, and a bare test name
  // matches nothing. An operand after the options is ignored.
  const Case cases[] = {
      {{}, all, 2},
      {{"-d"}, all, 2},
      {{"-t", "pktinfo_exact"}, {"netlink.pktinfo_exact"}, 1},
      {{"-T", "pktinfo_exact"}, without(all, "netlink.pktinfo_exact"), 2},
      {{"-t", "bad_level"}, {"netlink.bad_level", "vsock.bad_level"}, 2},
      {{"-f", "vsock", "-T", "bad_level"}, vsock, 1},
      {{"-T", "bad_level", "-f", "vsock"}, without(vsock, "vsock.bad_level"), 1},
      {{"-v", ""}, all, 2},
      {{"-t", "PKTINFO_EXACT"}, {}, 0},
      {{"-r", "netlink.pktinfo_exact"}, {"netlink.pktinfo_exact"}, 1},
      {{"-r", "netlink-pktinfo_exact"}, {"netlink.pktinfo_exact"}, 1},
      {{"-r", "pktinfo_exact"}, {}, 0},
      {{"-r", "netlink.bad_level"}, {"netlink.bad_level"}, 1},
      {{"-t", "pktinfo_exact", "-t", "bad_optname"},
       {"netlink.pktinfo_exact", "netlink.bad_optname", "vsock.bad_optname"},
       2},
      {{"-t", "pktinfo_exact", "-T", "pktinfo_exact"}, {"netlink.pktinfo_exact"}, 1},
      {{"-F", "netlink", "operand"}, vsock, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {zt::program("lenprobe")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    zt::RunResult r = zt::run(argv);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    EXPECT_EQ(c.selected, results(r.out));
    // With no filter this reads "1..16" and "16 tests from 2 test cases", for 7 netlink and 9
    // vsock tests.
    std::string head = "TAP version 13\n1.." + std::to_string(c.selected.size()) + "\n# Starting " +
                       std::to_string(c.selected.size()) + " tests from " +
                       std::to_string(c.cases) + " test cases.\n";
    EXPECT_EQ(head, r.out.substr(0, head.size()));
    // A skipped test counts as passed on this line, so the check also holds on a machine that
    // lacks one of the socket families.
    EXPECT_TRUE(r.out.find("# PASSED: " + std::to_string(c.selected.size()) + " / " +
                           std::to_string(c.selected.size()) + " tests passed.\n") !=
                std::string::npos);
    // A filter that selects nothing is no error: the plan is 1..0, the summary says 0 / 0, and the
    // status is 0.
    EXPECT_EQ(0, r.exit_code());
  }
}

}  // namespace
