// zute-run --lava: the names and results it gives LAVA, and what it asks
// of LAVA's helpers, checked against stand-ins for lava-test-case and
// lava-test-set that log their arguments. The real helpers, in a real LAVA
// job, are the lava label's test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "report/lava.h"
#include "runner_helpers.h"
#include "support/support.h"

namespace {

using zrun::Outcome;
using zt::TempDir;

struct NameCase {
  const char* text;
  std::string name;
};

const std::vector<NameCase> NAMES = {
    {"netlink.pktinfo_exact", "netlink.pktinfo_exact"},
    {"x-1.Y_2", "x-1.Y_2"},
    {"hugetlb anonymous mmap", "hugetlb_anonymous_mmap"},
    {"a/b=c <d>", "a_b_c_d"},
    {"  both ends\t", "both_ends"},
    {"caf\xC3\xA9 au lait", "caf_au_lait"},
    {"", "result"},
    {"=> <=", "result"},
    {nullptr, std::string(zrun::MAX_LAVA_NAME, 'a')},  // text: MAX + 20 letters
};

TEST(LavaNames, KeepOnlyWhatLavaAccepts) {
  for (const NameCase& c : NAMES) {
    std::string text = c.text ? c.text : std::string(zrun::MAX_LAVA_NAME + 20, 'a');
    EXPECT_EQ(c.name, zrun::lava_name(text)) << "text: '" << text << "'";
  }
}

TEST(LavaNames, EveryOutcomeHasALavaResult) {
  struct OutcomeCase {
    Outcome outcome;
    const char* result;
  };
  constexpr OutcomeCase OUTCOMES[] = {
      {.outcome = Outcome::pass, .result = "pass"},
      {.outcome = Outcome::fail, .result = "fail"},
      {.outcome = Outcome::xfail, .result = "pass"},
      // A program's own marks count as passes, as in its verdict.
      {.outcome = Outcome::xpass, .result = "pass"},
      {.outcome = Outcome::skip, .result = "skip"},
      // What was not run says nothing of the kernel.
      {.outcome = Outcome::not_run, .result = "unknown"},
  };
  for (const OutcomeCase& c : OUTCOMES)
    EXPECT_STREQ(c.result, zrun::lava_result_word(c.outcome)) << zrun::outcome_word(c.outcome);
}

// With expectations a known failure is a skip and a regression a fail; a
// fix passes, or fails with --strict; results without an expectation keep
// their own word.
TEST(LavaNames, ExpectationsDecideTheWord) {
  zrun::Expectation known{};
  struct JudgedCase {
    Outcome outcome;
    zrun::Class kind;
    bool strict;
    const char* result;
  };
  constexpr JudgedCase CASES[] = {
      {Outcome::fail, zrun::Class::as_expected, false, "skip"},
      {Outcome::xpass, zrun::Class::as_expected, false, "pass"},
      {Outcome::pass, zrun::Class::as_expected, false, "pass"},
      {Outcome::skip, zrun::Class::as_expected, false, "skip"},
      {Outcome::fail, zrun::Class::regression, false, "fail"},
      {Outcome::skip, zrun::Class::regression, false, "fail"},
      {Outcome::pass, zrun::Class::fixed, false, "pass"},
      {Outcome::pass, zrun::Class::fixed, true, "fail"},
      {Outcome::skip, zrun::Class::new_skip, true, "skip"},
  };
  for (const JudgedCase& c : CASES)
    EXPECT_STREQ(c.result, zrun::lava_judged_word(c.outcome, {c.kind, &known}, c.strict))
        << zrun::outcome_word(c.outcome) << " " << zrun::class_word(c.kind) << " " << c.strict;
}

TEST(LavaNames, EveryResultIsACaseOfItsOwn) {
  std::string long_name(zrun::MAX_LAVA_NAME, 'x');
  std::vector<zrun::TapResult> results = {
      {.number = 1, .outcome = Outcome::pass, .name = "same name", .reason = {}},
      {.number = 2, .outcome = Outcome::fail, .name = "same  name", .reason = {}},
      {.number = 3, .outcome = Outcome::skip, .name = "", .reason = "absent"},
      {.number = 4, .outcome = Outcome::xfail, .name = long_name, .reason = {}},
      {.number = 5, .outcome = Outcome::xpass, .name = long_name + "y", .reason = {}},
  };
  zrun::LavaCaseNames names{"prog", {}};
  std::vector<std::string> taken;
  for (const zrun::TapResult& r : results)
    taken.push_back(zrun::take_case_name(names, zrun::test_name(r)));
  std::string truncated = ("prog." + long_name).substr(0, zrun::MAX_LAVA_NAME);
  std::vector<std::string> expected = {
      "prog.same_name",
      "prog.same_name-2",
      "prog.result_3",
      truncated,
      truncated.substr(0, zrun::MAX_LAVA_NAME - 2) + "-2",
  };
  EXPECT_EQ(expected, taken);
}

// Stand-ins for LAVA's helpers in dir: each appends its name and arguments
// to dir/calls and says the same on standard output; exit_status: what they
// end with.
void make_helpers(const std::string& dir, int exit_status) {
  for (const char* helper : {"lava-test-case", "lava-test-set"}) {
    std::string path = dir + "/" + helper;
    std::ofstream(path) << "#!/bin/sh\necho \"" << helper << " $*\" >>'" << dir
                        << "/calls'\necho \"" << helper << " $*\"\nexit " << exit_status << "\n";
    chmod(path.c_str(), 0755);
  }
}

// Lines with each measurement, a number of seconds with three decimals,
// as "S" (a measurement that is not such a number stays as it is).
std::vector<std::string> masked(const std::string& text) {
  std::vector<std::string> lines = zt::lines(text);
  static const std::regex SECONDS("--measurement [0-9]+\\.[0-9]{3} --units seconds$");
  for (std::string& line : lines) line = std::regex_replace(line, SECONDS, "--measurement S");
  return lines;
}

// The runner with --lava and the helpers in helpers first on PATH; the
// programs find the helpers' calls in $ZUTE_LAVA_CALLS.
zt::RunResult run_lava(const std::string& programs, const std::string& helpers) {
  return zt::run({"/usr/bin/env", "PATH=" + helpers + ":/usr/bin:/bin",
                  "ZUTE_LAVA_CALLS=" + helpers + "/calls", zrt::runner(), "--lava", "--programs",
                  programs});
}

TEST(LavaRun, ReportsEveryResultEachVerdictAndTheExitStatus) {
  TempDir programs, helpers;
  zrt::make_fixture_dir(programs.path(), {"good", "lava-names", "bail-out", "skip-all", "killed"});
  make_helpers(helpers.path(), 0);
  zt::RunResult r = run_lava(programs.path(), helpers.path());
  EXPECT_EQ(0, r.exit_code()) << r.out << r.err;
  EXPECT_EQ("", r.err);
  // One case per result, and one named after the program only where the
  // program came to more than its results (here it bailed out, skipped
  // itself, was killed); what the plan promised and never came is unknown.
  std::vector<std::string> expected = {
      "lava-test-set start good",
      "lava-test-case good.a --result pass --measurement S",
      "lava-test-case good.b --result skip --measurement S",
      "lava-test-case good.c --result pass --measurement S",
      "lava-test-set stop",
      "lava-test-set start lava-names",
      "lava-test-case lava-names.hugetlb_anonymous_mmap --result pass --measurement S",
      "lava-test-case lava-names.a_b_c_d --result fail --measurement S",
      "lava-test-case lava-names.hugetlb_anonymous_mmap-2 --result pass --measurement S",
      "lava-test-case lava-names.result_4 --result skip --measurement S",
      // An unexpected pass (ok ... # TODO) is a pass, as in the verdict.
      "lava-test-case lava-names.fixed --result pass --measurement S",
      "lava-test-case lava-names.gone --result pass --measurement S",
      "lava-test-set stop",
      "lava-test-set start bail-out",
      "lava-test-case bail-out.a --result pass --measurement S",
      "lava-test-case bail-out --result fail --measurement S",
      "lava-test-case bail-out.result_2 --result unknown",
      "lava-test-case bail-out.result_3 --result unknown",
      "lava-test-set stop",
      "lava-test-set start skip-all",
      "lava-test-case skip-all --result skip --measurement S",
      "lava-test-set stop",
      "lava-test-set start killed",
      "lava-test-case killed.a --result pass --measurement S",
      "lava-test-case killed --result fail --measurement S",
      "lava-test-case killed.result_2 --result unknown",
      "lava-test-set stop",
      "lava-test-case zute-run --result fail --measurement S",
  };
  EXPECT_EQ(expected, masked(zt::read_file(helpers.path() + "/calls")));

  // The helpers speak on the runner's standard output: a program's set
  // opens right after its start line and closes after its end line, and
  // the exit status comes after the summary.
  std::vector<std::string> out = masked(r.out);
  auto at = [&](const std::string& start) {
    return std::find_if(out.begin(), out.end(),
                        [&](const std::string& line) { return line.starts_with(start); }) -
           out.begin();
  };
  EXPECT_EQ(at("# ---- good: fixture case good") + 1, at("lava-test-set start good"));
  EXPECT_EQ(at("# ---- good: PASS, exit status 0, ") + 1, at("lava-test-set stop"));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ("lava-test-case zute-run --result fail --measurement S", out.back());
  EXPECT_EQ(static_cast<long>(out.size()) - 2, at("# zute-run: exit status 1"));
  EXPECT_EQ(static_cast<long>(out.size()) - 3,
            at("# ==== 5 programs: 1 passed, 3 failed, 1 skipped"));
}

// Each result goes to LAVA as soon as it is read, while the program runs
// (the program waits for it before it ends its second result line), on a
// line of its own after the result line, although the same read brought
// part of the next line.
TEST(LavaRun, ResultsGoToLavaWhileTheProgramRuns) {
  TempDir programs, helpers;
  zrt::make_fixture_dir(programs.path(), {"lava-live"});
  make_helpers(helpers.path(), 0);
  zt::RunResult r = run_lava(programs.path(), helpers.path());
  EXPECT_EQ(0, r.exit_code()) << r.out << r.err;
  std::vector<std::string> out = masked(r.out);
  auto start = std::find(out.begin(), out.end(), "# ---- lava-live: fixture case lava-live");
  ASSERT_LE(8, out.end() - start) << r.out;
  std::vector<std::string> program(start + 1, start + 8);
  EXPECT_TRUE(program[6].starts_with("# ---- lava-live: PASS, exit status 0, ")) << program[6];
  program.pop_back();
  std::vector<std::string> expected = {
      "lava-test-set start lava-live",
      "1..2",
      "ok 1 first",
      "lava-test-case lava-live.first --result pass --measurement S",
      "ok 2 second",
      "lava-test-case lava-live.second --result pass --measurement S",
  };
  EXPECT_EQ(expected, program);
}

// Expectations and a program cut off by its time limit: the known failure
// is a skip, the regression a fail, the cut-off program and the result it
// never reported unknown, and there is one case per result besides.
TEST(LavaRun, KnownFailuresRegressionsAndCutOffProgramsAreToldApart) {
  TempDir programs, helpers;
  zrt::make_fixture_dir(programs.path(), {"yaml", "status-0-with-failure", "hang", "good"});
  make_helpers(helpers.path(), 0);
  const std::string known = programs.path() + "/known";
  std::ofstream(known) << "yaml a fail # known to fail\n";
  zt::RunResult r =
      zt::run({"/usr/bin/env", "PATH=" + helpers.path() + ":/usr/bin:/bin", zrt::runner(), "--lava",
               "--programs", programs.path(), "--expect", known, "--timeout", "1", "--grace", "1"});
  EXPECT_EQ(0, r.exit_code()) << r.out << r.err;
  std::vector<std::string> expected = {
      "lava-test-set start yaml",
      "lava-test-case yaml.a --result skip --measurement S",
      "lava-test-set stop",
      "lava-test-set start status-0-with-failure",
      "lava-test-case status-0-with-failure.a --result fail --measurement S",
      "lava-test-case status-0-with-failure --result fail --measurement S",
      "lava-test-set stop",
      "lava-test-set start hang",
      "lava-test-case hang --result unknown --measurement S",
      "lava-test-case hang.result_1 --result unknown",
      "lava-test-set stop",
      "lava-test-set start good",
      "lava-test-case good.a --result pass --measurement S",
      "lava-test-case good.b --result skip --measurement S",
      "lava-test-case good.c --result pass --measurement S",
      "lava-test-set stop",
      "lava-test-case zute-run --result fail --measurement S",
  };
  EXPECT_EQ(expected, masked(zt::read_file(helpers.path() + "/calls")));
}

TEST(LavaRun, APassingRunReportsStatusZero) {
  TempDir programs, helpers;
  zrt::make_fixture_dir(programs.path(), {"good"});
  make_helpers(helpers.path(), 0);
  zt::RunResult r = run_lava(programs.path(), helpers.path());
  EXPECT_EQ(0, r.exit_code()) << r.out << r.err;
  std::vector<std::string> calls = masked(zt::read_file(helpers.path() + "/calls"));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ("lava-test-case zute-run --result pass --measurement S", calls.back());
}

TEST(LavaRun, WithoutLavaOrWhenItsHelpersFailTheStatusSaysSo) {
  TempDir programs, missing, failing;
  zrt::make_fixture_dir(programs.path(), {"good"});
  make_helpers(failing.path(), 1);
  struct Case {
    std::string helpers;
    int status;
    std::vector<std::string> err;
    size_t calls;
  };
  const std::vector<Case> cases = {
      {.helpers = missing.path(),
       .status = 2,
       .err = {"zute-run: lava-test-case is not on PATH: --lava reports to LAVA and works "
               "inside a LAVA test definition"},
       .calls = 0},
      {.helpers = failing.path(),
       .status = 2,
       .err = {"zute-run: results incomplete: " + failing.path() +
                   "/lava-test-set start exited with status 1",
               "zute-run: results incomplete: " + failing.path() +
                   "/lava-test-case good.a exited with status 1",
               "zute-run: results incomplete: " + failing.path() +
                   "/lava-test-case good.b exited with status 1",
               "zute-run: results incomplete: " + failing.path() +
                   "/lava-test-case good.c exited with status 1",
               "zute-run: results incomplete: " + failing.path() +
                   "/lava-test-set stop exited with status 1",
               "zute-run: could not report to LAVA: " + failing.path() +
                   "/lava-test-case zute-run exited with status 1"},
       .calls = 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helpers);
    zt::RunResult r = run_lava(programs.path(), c.helpers);
    EXPECT_EQ(c.status, r.exit_code()) << r.out;
    EXPECT_EQ(c.err, zt::lines(r.err));
    EXPECT_EQ(c.calls, zt::lines(zt::read_file(c.helpers + "/calls")).size());
  }
}

}  // namespace
