// The verdict on a program from its recorded TAP stream and how it ended,
// without running a process: each row is a stream, an end, and what the
// runner must make of them. The JUnit mapping of the same records follows.
#include "judge/verdict.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "judge/run_record.h"
#include "report/junit.h"

namespace {

using zrun::Outcome;
using zrun::ProgramEnd;

// Fields not named here keep ProgramEnd's defaults, so each of these helpers states just what sets
// its kind of end apart. A test that needs more, such as leftovers, sets it on the returned value.
ProgramEnd exited(int code) { return {.exit_code = code}; }
ProgramEnd killed(int signal) { return {.signal = signal}; }
// The limit of 300 seconds reappears in the expected problem text of the row "past the time
// limit", so the two have to change together.
ProgramEnd overran(int signal) {
  return {.signal = signal, .timed_out = true, .time_limit = std::chrono::seconds(300)};
}
// The first signal is the one the runner received, the second the one that ended the program. Both
// are plain ints, so swapped arguments would still compile: stopped(SIGINT, SIGKILL) must give a
// problem naming SIGINT and the exit text "SIGKILL".
ProgramEnd stopped(int stop_signal, int signal) {
  return {.signal = signal, .stop_signal = stop_signal};
}
ProgramEnd not_started(const char* why) { return {.started = false, .start_error = why}; }

// A record of the program "p" that wrote tap on standard output and ended so.
zrun::RunRecord recorded(std::string_view tap, const ProgramEnd& end) {
  // The whole stream goes in as one piece with nothing on standard error, and finish comes last,
  // since the end is known once the output is complete. Tests that care how output is split or
  // mixed with standard error fill a RunRecord themselves.
  zrun::RunRecord record({"p", "a program"});
  record.output(tap, "");
  record.finish(end);
  return record;
}

// The rows fill these fields by position, so a new field belongs at the end or needs every row
// changed. The text in what labels a failing row, as all rows run inside one test.
struct VerdictCase {
  const char* what;
  const char* tap;
  ProgramEnd end;
  Outcome result;
  std::vector<std::string> problems;
  const char* exit_text;
};

// Problems are listed with the program's end first and the stream's faults after it: a program
// that overran with plan 1..1 and no result gets the time limit message, then "TAP: plan 1..1 but
// 0 results". A row with an empty list demands that no problem is reported at all.
const std::vector<VerdictCase> VERDICTS = {
    {"all passed", "1..2\nok 1 a\nok 2 b\n", exited(0), Outcome::pass, {}, "0"},
    {"a failed result and status 1",
     "1..2\nok 1 a\nnot ok 2 b\n",
     exited(1),
     Outcome::fail,
     {},
     "1"},
    // A result that is not ok is a failure whatever directive it carries,
    // SKIP included: a skip is only ever "ok ... # SKIP".
    {"not ok with a SKIP directive",
     "1..1\nnot ok 1 a # SKIP no device\n",
     exited(1),
     Outcome::fail,
     {},
     "1"},
    {"not ok with a SKIP directive and status 0",
     "1..1\nnot ok 1 a # SKIP no device\n",
     exited(0),
     Outcome::fail,
     {"exited with status 0 although 1 result failed"},
     "0"},
    // ... and it does not end the plan early as a skip with status 4 does.
    {"not ok with a SKIP directive and status 4",
     "1..2\nnot ok 1 a # SKIP no device\n",
     exited(4),
     Outcome::fail,
     {"TAP: plan 1..2 but 1 result"},
     "4"},
    {"expected failure", "1..1\nnot ok 1 a # TODO known\n", exited(0), Outcome::pass, {}, "0"},
    {"unexpected pass", "1..1\nok 1 a # TODO known\n", exited(0), Outcome::pass, {}, "0"},
    {"only skipped results", "1..1\nok 1 a # SKIP no device\n", exited(0), Outcome::skip, {}, "0"},
    {"skip of the whole program", "1..0 # SKIP no hugetlb\n", exited(4), Outcome::skip, {}, "4"},
    {"skip of the whole program, status 0",
     "1..0 # SKIP no hugetlb\n",
     exited(0),
     Outcome::skip,
     {},
     "0"},
    // A plan of no tests without a SKIP directive, and status 0: the
    // program says it checked nothing and passed, and it did not skip.
    {"an empty plan, status 0", "1..0\n", exited(0), Outcome::pass, {}, "0"},
    {"an empty plan, status 4", "1..0\n", exited(4), Outcome::skip, {}, "4"},
    {"status 4 after a skip ends the plan early",
     "1..3\nok 1 a\nok 2 b # SKIP gone\n",
     exited(4),
     Outcome::skip,
     {},
     "4"},
    {"status 0 does not excuse a short plan",
     "1..3\nok 1 a\nok 2 b # SKIP gone\n",
     exited(0),
     Outcome::fail,
     {"TAP: plan 1..3 but 2 results"},
     "0"},
    {"status 1 without a failed result",
     "1..1\nok 1 a\n",
     exited(1),
     Outcome::fail,
     {"exited with status 1 although no result failed"},
     "1"},
    {"status 3", "1..1\nok 1 a\n", exited(3), Outcome::fail, {"exited with status 3"}, "3"},
    {"bail out",
     "1..2\nok 1 a\nBail out! no pool\n",
     exited(1),
     Outcome::fail,
     {"bailed out: no pool"},
     "1"},
    {"killed",
     "1..1\nok 1 a\n",
     killed(SIGSEGV),
     Outcome::fail,
     {"killed by SIGSEGV (Segmentation fault)"},
     "SIGSEGV"},
    {"past the time limit",
     "1..1\n",
     overran(SIGTERM),
     Outcome::fail,
     {"ran past the time limit of 300 s and was stopped", "TAP: plan 1..1 but 0 results"},
     "SIGTERM"},
    {"stopped with the runner",
     "1..1\nok 1 a\n",
     stopped(SIGINT, SIGKILL),
     Outcome::fail,
     {"stopped because zute-run received SIGINT"},
     "SIGKILL"},
    {"not started",
     "",
     not_started("No such file or directory"),
     Outcome::fail,
     {"could not be started: No such file or directory"},
     "-"},
    {"no plan", "ok 1 a\n", exited(0), Outcome::fail, {"TAP: no plan"}, "0"},
    {"not TAP",
     "1..1\nhello\nok 1 a\n",
     exited(0),
     Outcome::fail,
     {"TAP: line 2 is not TAP: hello"},
     "0"},
};

TEST(Verdict, FromHowAProgramEndedAndItsStream) {
  for (const VerdictCase& c : VERDICTS) {
    SCOPED_TRACE(c.what);
    zrun::Verdict v = zrun::judge(recorded(c.tap, c.end));
    // Comparing the words rather than the enum values makes a failure print readable verdicts.
    EXPECT_STREQ(zrun::verdict_word(c.result), zrun::verdict_word(v.result));
    EXPECT_EQ(c.problems, v.problems);
    EXPECT_EQ(c.exit_text, v.exit_text);
  }
}

TEST(Verdict, NotOkWithSkipIsCountedAsAFailureNotASkip) {
  // The second line carries a SKIP directive but is not ok, so it adds to fail, skip stays 0, and
  // its reason "no device" must not turn up as the skip reason.
  zrun::Verdict v = zrun::judge(recorded("1..2\nok 1 a\nnot ok 2 b # SKIP no device\n", exited(1)));
  EXPECT_EQ((zrun::TapCounts{.pass = 1, .fail = 1}), v.counts);
  EXPECT_EQ("", v.skip_reason);
}

TEST(Verdict, CountsComeFromTheTotalsLineAndSkipReasonFromTheLastSkip) {
  zrun::Verdict v =
      zrun::judge(recorded("1..2\nok 1 a\nok 2 b # SKIP no device\n"
                           "# Totals: pass:1 fail:0 xfail:0 xpass:0 skip:1 error:0\n",
                           exited(0)));
  EXPECT_EQ((zrun::TapCounts{.pass = 1, .skip = 1}), v.counts);
  // One passed result beside a skipped one is enough for pass; the table's row with only skipped
  // results gives skip. The skip reason is kept either way.
  EXPECT_EQ(Outcome::pass, v.result);
  EXPECT_EQ("no device", v.skip_reason);
}

TEST(Verdict, LeftoversAreANoteAndUnkillableProcessesAFailure) {
  ProgramEnd end = exited(0);
  end.leftovers = 2;
  zrun::Verdict v = zrun::judge(recorded("1..1\nok 1 a\n", end));
  EXPECT_EQ(Outcome::pass, v.result);
  EXPECT_EQ(
      std::vector<std::string>{"left 2 processes running after it ended; zute-run ended them"},
      v.notes);

  // The same end is used again, still with its 2 leftovers. Status 0 and a complete plan do not
  // help now: the processes that survived SIGKILL alone turn the pass into a failure.
  end.unkillable = {101, 102};
  v = zrun::judge(recorded("1..1\nok 1 a\n", end));
  EXPECT_EQ(Outcome::fail, v.result);
  EXPECT_EQ(std::vector<std::string>{"2 of its processes did not end even on SIGKILL: 101 102"},
            v.problems);
}

TEST(Verdict, ARunStoppedEarlyNamesWhatItDidNotReach) {
  // No record is needed here, as the program never ran; the verdict is built from the reason
  // alone.
  zrun::Verdict v = zrun::not_run("zute-run received SIGTERM");
  EXPECT_EQ(Outcome::not_run, v.result);
  EXPECT_EQ(std::vector<std::string>{"not run: zute-run received SIGTERM"}, v.problems);
}

// The record keeps every result with its number, name, outcome and
// reason, and the standard error written before each result line.
TEST(RunRecord, KeepsEachResultWithTheOutputThatCameBeforeIt) {
  zrun::RunRecord record({"p", ""});
  record.output("1..3\n# setting up\nok 1 a\n", "a's complaint\n");
  // The last line has no newline, yet it must count as the third result once the record is
  // finished.
  record.output("not ok 2 b # SKIP gone\nok 3 # XFAIL known", "");
  record.finish(exited(1));
  const std::vector<zrun::CaseRecord>& cases = record.cases();
  ASSERT_EQ(3u, cases.size());
  EXPECT_EQ(1u, cases[0].result.number);
  EXPECT_EQ("a", cases[0].result.name);
  // The text before a result line belongs to that result, plan and comments included, but the
  // result line itself is left out.
  EXPECT_EQ("1..3\n# setting up\n", cases[0].out);
  EXPECT_EQ("a's complaint\n", cases[0].err);
  EXPECT_EQ(zrun::Outcome::fail, cases[1].result.outcome);
  EXPECT_EQ("gone", cases[1].result.reason);
  // The line says ok, but its XFAIL directive decides the outcome. With no text between the number
  // and the directive, the name is empty.
  EXPECT_EQ(zrun::Outcome::xfail, cases[2].result.outcome);
  EXPECT_EQ("", cases[2].result.name);
  EXPECT_EQ("known", cases[2].result.reason);
}

// A fixed start time keeps the suites independent of the clock.
const zrun::RunInfo RUN{.kernel = "6.18.0", .hostname = "h", .start = {}};

// The verdict is judged from the same record that supplies the cases, so the two cannot disagree.
zrun::JunitSuite suite_of(const zrun::RunRecord& record) {
  zrun::ProgramReport p{record.program(), record, zrun::judge(record), std::nullopt, false};
  return zrun::junit_suite(p, RUN, {});
}

TEST(JunitSuite, NotOkWithSkipIsAFailedCase) {
  zrun::JunitSuite suite = suite_of(recorded("1..1\nnot ok 1 a # SKIP no device\n", exited(1)));
  // Status 1 is explained by the failed result, so the program has no problem of its own and gets
  // no extra case.
  ASSERT_EQ(1u, suite.cases.size());
  EXPECT_EQ(Outcome::fail, suite.cases[0].outcome);
  EXPECT_EQ("no device", suite.cases[0].message);
}

TEST(JunitSuite, TheProgramsOwnFailureIsACaseNamedAfterIt) {
  zrun::JunitSuite suite = suite_of(recorded("1..2\nok 1 a\n", killed(SIGKILL)));
  // The plan promises 2 results and 1 arrived before SIGKILL: the first case is the result that
  // passed, the second stands for the program "p" and joins both of its problems with "; ".
  ASSERT_EQ(2u, suite.cases.size());
  EXPECT_EQ(Outcome::pass, suite.cases[0].outcome);
  EXPECT_EQ("p", suite.cases[1].name);
  EXPECT_EQ(Outcome::fail, suite.cases[1].outcome);
  EXPECT_EQ("killed by SIGKILL (Killed); TAP: plan 1..2 but 1 result", suite.cases[1].message);
  // The exit property is expected last, so a property added after it would break this check.
  EXPECT_EQ((std::pair<std::string, std::string>{"program.exit", "SIGKILL"}),
            suite.properties.back());
}

}  // namespace
