// Expectations files: how their lines read, which results they match on
// which kernel, and how each result is classified against them.
#include "judge/expect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "judge/expect_run.h"
#include "judge/verdict.h"
#include "runner_helpers.h"
#include "support/support.h"

namespace {

using zrun::Class;
using zrun::Expectation;
using zrun::Outcome;
using Op = zrun::KernelCondition::Op;

// One input line with what its parse must yield. An empty test means the line names a program and
// no test. An empty op means it carries no kernel condition.
struct LineCase {
  const char* line;
  std::string program, test;
  const char* outcome;  // as expected_word says it
  std::optional<Op> op;
  std::vector<uint32_t> version;
  std::string reason;
};

TEST(Expect, ReadsEachFormOfALine) {
  const std::vector<LineCase> cases = {
      {"viewmount ns.pidns_*         fail   kernel < 6.18   # no pidns mount option",
       "viewmount",
       "ns.pidns_*",
       "fail",
       Op::less,
       {6, 18},
       "no pidns mount option"},
      {"ownershift *                 skip                   # no id-mapped tmpfs",
       "ownershift",
       "*",
       "skip",
       std::nullopt,
       {},
       "no id-mapped tmpfs"},
      {"bigpage-sysv                 flaky                  # shared pool on busy hosts",
       "bigpage-sysv",
       "",
       "flaky",
       std::nullopt,
       {},
       "shared pool on busy hosts"},
      {"lenprobe pass", "lenprobe", "", "pass", std::nullopt, {}, ""},
      {"lenprobe fail kernel>=6.1", "lenprobe", "", "fail", Op::greater_equal, {6, 1}, ""},
      {"\tlenprobe a.b pass kernel <=6.1.5#",
       "lenprobe",
       "a.b",
       "pass",
       Op::less_equal,
       {6, 1, 5},
       ""},
      {"lenprobe a.b skip kernel= 6 # r # s", "lenprobe", "a.b", "skip", Op::equal, {6}, "r # s"},
      {"lenprobe pass fail kernel > 5.10.0.1",
       "lenprobe",
       "pass",
       "fail",
       Op::greater,
       {5, 10, 0, 1},
       ""},
      {"lenprobe [!a]\\* skip\r", "lenprobe", "[!a]\\*", "skip", std::nullopt, {}, ""},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Expectation> read;
    std::string error;
    ASSERT_TRUE(zrun::parse_expectations(c.line, "known", read, error)) << error;
    // Fatal, because read[0] is used right below.
    ASSERT_EQ(1u, read.size());
    const Expectation& e = read[0];
    EXPECT_EQ("known", e.file);
    EXPECT_EQ(1u, e.line);
    EXPECT_EQ(c.program, e.program);
    EXPECT_EQ(c.test, e.test);
    EXPECT_STREQ(c.outcome, zrun::expected_word(e));
    // Compares presence before content. The guard below then keeps a row that fails here from
    // dereferencing an empty optional.
    EXPECT_EQ(c.op.has_value(), e.kernel.has_value());
    if (c.op && e.kernel) {
      EXPECT_EQ(*c.op, e.kernel->op);
      EXPECT_EQ(c.version, e.kernel->version);
    }
    EXPECT_EQ(c.reason, e.reason);
  }
}

// Line numbers count every line of the text, not just those that hold an expectation: the header,
// the empty line and the line of blanks put "viewmount fail" at 4, and the note puts "lenprobe
// pass" at 6.
TEST(Expect, SkipsCommentsAndBlankLinesAndCountsThem) {
  std::vector<Expectation> read;
  std::string error;
  ASSERT_TRUE(zrun::parse_expectations("# header\n\n   \nviewmount fail\n  # note\nlenprobe pass\n",
                                       "f", read, error));
  ASSERT_EQ(2u, read.size());
  EXPECT_EQ(4u, read[0].line);
  EXPECT_EQ(6u, read[1].line);
  EXPECT_EQ("viewmount fail", read[0].text);
}

// A line that must be refused, and the message for it without the file and line prefix, which the
// loop adds.
struct ErrorCase {
  const char* line;
  const char* error;  // after "f:3: "
};

TEST(Expect, NamesTheFileAndLineOfEachError) {
  // A ] straight after [ is a member of the set and does not close it, so "ns.[]x" lacks its ].
  // The same rule makes "t[]]" a good glob in the matching test below. In the last row the byte
  // before [ is a control character, and the message describes the problem without echoing the
  // word.
  const std::vector<ErrorCase> cases = {
      {"viewmount ns.x failz", "the third word is not an outcome (pass, fail, skip or flaky)"},
      {"viewmount passes # no", "the second word is not an outcome (pass, fail, skip or flaky)"},
      {"viewmount", "the line names no outcome (PROGRAM [TEST] pass|fail|skip|flaky)"},
      {"view/mount fail", "the first word is not a program name"},
      {"view* fail", "the first word is not a program name"},
      {"viewmount ns.[x fail", "the second word is a bad glob: [ without its ]"},
      {"viewmount ns.[]x fail", "the second word is a bad glob: [ without its ]"},
      {"viewmount ns.[z-a] fail",
       "the second word is a bad glob: a range from a higher to a lower character"},
      {"viewmount ns.x\\ fail", "the second word is a bad glob: ends with a lone \\"},
      {"viewmount ns.x fail soon", "word 4 is not a condition (a condition reads: kernel < 6.18)"},
      {"viewmount ns.x fail kernel ~ 6.18",
       "cannot read the kernel condition (kernel, one of < <= = >= >, a version such as 6.18)"},
      {"viewmount fail kernel < 6.x",
       "cannot read the kernel condition (kernel, one of < <= = >= >, a version such as 6.18)"},
      {"viewmount fail kernel <",
       "cannot read the kernel condition (kernel, one of < <= = >= >, a version such as 6.18)"},
      {"viewmount fail kernel < 6.18 soon",
       "cannot read the kernel condition (kernel, one of < <= = >= >, a version such as 6.18)"},
      {"viewmount fail kernel < 1.2.3.4.5",
       "cannot read the kernel condition (kernel, one of < <= = >= >, a version such as 6.18)"},
      {"viewmount fail kernel << 6",
       "cannot read the kernel condition (kernel, one of < <= = >= >, a version such as 6.18)"},
      {"viewmount \x1b[2J fail", "the second word is a bad glob: [ without its ]"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.line);
    // Starts with one element, so that the size check below can tell an untouched vector from one
    // that was cleared or added to.
    std::vector<Expectation> read = {Expectation{}};
    std::string error;
    // The bad line stands third, after a comment and a good line and before another good one. The
    // prefix "f:3: " thus shows that comments are counted, and the good second line must not be
    // kept when a later line fails.
    std::string text = std::string("# first\nlenprobe pass\n") + c.line + "\nlenprobe fail\n";
    EXPECT_FALSE(zrun::parse_expectations(text, "f", read, error));
    EXPECT_EQ(std::string("f:3: ") + c.error, error);
    EXPECT_EQ(1u, read.size());  // nothing added
  }
}

struct GlobCase {
  const char* glob;
  const char* name;
  bool matches;
};

// A glob has to cover the whole name, not a part of it: "ns.pidns_*" refuses "xns.pidns_a", and
// "t?" refuses "t12". A * may stand for nothing, so "ns.pidns_*" takes "ns.pidns_".
TEST(Expect, MatchesTestNamesByGlob) {
  const std::vector<GlobCase> cases = {
      {"ns.pidns_*", "ns.pidns_fsconfig_fd", true},
      {"ns.pidns_*", "ns.pidns_", true},
      {"ns.pidns_*", "ns.pidns", false},
      {"ns.pidns_*", "xns.pidns_a", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"*_fd", "ns.pidns_fsconfig_fd", true},
      {"*_fd", "ns.pidns_fd_path", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"t?", "t1", true},
      {"t?", "t", false},
      {"t?", "t12", false},
      {"t[12]", "t2", true},
      {"t[12]", "t3", false},
      {"t[!12]", "t3", true},
      {"t[!12]", "t1", false},
      {"t[a-c]x", "tbx", true},
      {"t[a-c]x", "tdx", false},
      {"t[]]", "t]", true},
      {"t[a-]", "t-", true},
      {"t\\*", "t*", true},
      {"t\\*", "tx", false},
      {"ns.pidns_mount_string_path", "ns.pidns_mount_string_path", true},
      {"ns.pidns_mount_string_path", "ns.pidns_mount_string_pat", false},
  };
  for (const GlobCase& c : cases) {
    SCOPED_TRACE(std::string(c.glob) + " ~ " + c.name);
    // glob_problem answers with no value for a well-formed glob, so each pattern here must pass
    // that check before its match is tested.
    EXPECT_EQ(std::nullopt, zrun::glob_problem(c.glob));
    EXPECT_EQ(c.matches, zrun::glob_match(c.glob, c.name));
  }
}

// A condition as it stands at the end of a line, a kernel release string, and whether the
// condition holds there.
struct KernelCase {
  const char* condition;
  const char* release;
  bool holds;
};

TEST(Expect, KernelConditionsAtTheirBoundaries) {
  // The comparison goes as deep as the condition's own version. 6.1.158 counts as 6.1 for "<=
  // 6.1", and 6.1.99 is not above "> 6.1", but "> 6.1.5" does tell 6.1.6 apart. Numbers the
  // release lacks count as 0, so "= 6.1.0" holds on "6.1". Parts compare as numbers, not text:
  // 6.10 is not 6.1. What follows the numbers is ignored, so 6.18.0-rc1 is not below 6.18. A
  // release without a number, "linux", does not satisfy "< 6.18", as it would if read as version
  // 0.
  const std::vector<KernelCase> cases = {
      {"kernel < 6.18", "6.17.9", true},
      {"kernel < 6.18", "6.18.0", false},
      {"kernel < 6.18", "6.18.0-rc1", false},
      {"kernel < 6.18", "6.1.0-28-amd64", true},
      {"kernel < 6.18", "5.19", true},
      {"kernel <= 6.1", "6.1.158", true},
      {"kernel <= 6.1", "6.2.0", false},
      {"kernel = 6.1", "6.1.0-28-amd64", true},
      {"kernel = 6.1", "6.10.0", false},
      {"kernel = 6.1.0", "6.1", true},
      {"kernel = 6", "6.18.0", true},
      {"kernel >= 6.18", "6.18.0", true},
      {"kernel >= 6.18", "6.17.13", false},
      {"kernel >= 6.18", "7.0", true},
      {"kernel > 6.1", "6.1.99", false},
      {"kernel > 6.1", "6.2", true},
      {"kernel > 6.1.5", "6.1.6-1-cloud", true},
      {"kernel < 6.18", "linux", false},
      {"kernel >= 6", "6a", true},
  };
  for (const KernelCase& c : cases) {
    SCOPED_TRACE(std::string(c.condition) + " on " + c.release);
    std::vector<Expectation> read;
    std::string error;
    ASSERT_TRUE(zrun::parse_expectations(std::string("p fail ") + c.condition, "f", read, error))
        << error;
    EXPECT_EQ(c.holds, zrun::kernel_holds(*read[0].kernel, c.release));
    // for_kernel keeps the expectations whose condition holds, so the single line read here either
    // stays or leaves an empty list.
    EXPECT_EQ(c.holds ? 1u : 0u, zrun::for_kernel(read, c.release).size());
  }
}

// One cell of the table of expected word against seen outcome.
struct ClassCase {
  const char* expected;  // the expectation's outcome word; null: no line for the program
  Outcome seen;
  Class kind;
};

TEST(Expect, ClassifiesEachOutcomeAgainstEachExpectation) {
  // Without a line a test is expected to pass, yet xfail and xpass are as expected too. not_run is
  // treated like a failure: a regression without a line, as expected under "fail". A skip where
  // "fail" was expected is a new skip and not a fix, since the test did not show that it works.
  // Under "flaky" a pass, a failure and a skip are all as expected.
  const std::vector<ClassCase> cases = {
      {nullptr, Outcome::pass, Class::as_expected},
      {nullptr, Outcome::fail, Class::regression},
      {nullptr, Outcome::skip, Class::new_skip},
      {nullptr, Outcome::xfail, Class::as_expected},
      {nullptr, Outcome::xpass, Class::as_expected},
      {nullptr, Outcome::not_run, Class::regression},
      {"pass", Outcome::pass, Class::as_expected},
      {"pass", Outcome::fail, Class::regression},
      {"pass", Outcome::skip, Class::new_skip},
      {"fail", Outcome::fail, Class::as_expected},
      {"fail", Outcome::not_run, Class::as_expected},
      {"fail", Outcome::pass, Class::fixed},
      {"fail", Outcome::skip, Class::new_skip},
      {"skip", Outcome::skip, Class::as_expected},
      {"skip", Outcome::pass, Class::fixed},
      {"skip", Outcome::fail, Class::regression},
      {"flaky", Outcome::pass, Class::as_expected},
      {"flaky", Outcome::fail, Class::as_expected},
      {"flaky", Outcome::skip, Class::as_expected},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(std::string(c.expected ? c.expected : "none") + " / " +
                 zrun::outcome_word(c.seen));
    // Stays empty for a null expected word, which is how a result without a matching line is set
    // up.
    std::vector<Expectation> lines;
    if (c.expected) {
      std::string error;
      ASSERT_TRUE(zrun::parse_expectations(std::string("p t ") + c.expected, "f", lines, error));
    }
    zrun::Judged j = zrun::judge_result(lines, "p", "t", c.seen);
    EXPECT_EQ(c.kind, j.kind);
    // The judgement points at the very element of the vector passed in, not at a copy, so that
    // vector must outlive it. The pointer is null when no line applied.
    EXPECT_EQ(c.expected ? &lines[0] : nullptr, j.by);
  }
}

// Builds the record of a finished run without starting a process: the TAP text goes in as the
// program's output, then the exit status closes the run.
zrun::RunRecord recorded(const char* program, const char* tap, int status) {
  zrun::RunRecord record({program, ""});
  record.output(tap, "");
  record.finish({.exit_code = status});
  return record;
}

TEST(Expect, FirstMatchingLineAppliesAndUnusedLinesAreNamed) {
  std::vector<Expectation> lines;
  std::string error;
  ASSERT_TRUE(
      zrun::parse_expectations("p a.one pass # one is fine\n"  // 1: narrows the glob below
                               "p a.* fail # a is broken\n"    // 2
                               "p fail # the rest\n"  // 3: tests no line names, and p itself
                               "p skip # shadowed by line 3\n"  // 4
                               "q x flaky\n"                    // 5: q has no test x
                               "r fail kernel < 6.18\n",        // 6: not for this kernel
                               "f", lines, error))
      << error;
  zrun::ExpectRun run(lines, {"f"});
  run.set_kernel("6.18.0");
  // p exits with status 3: a failure of the program itself.
  const zrun::RunRecord p = recorded("p", "1..3\nok 1 a.one\nok 2 a.two\nnot ok 3 b\n", 3);
  const zrun::RunRecord q = recorded("q", "1..1\nnot ok 1 y\n", 1);
  const zrun::RunRecord r = recorded("r", "1..1\nok 1 z\n", 0);
  struct Want {
    Class kind;
    unsigned line;  // of the expectation that applied; 0: none
  };
  // What judging one record must give: a Want for each test in stream order, and one for the
  // program itself if it failed in its own right. q exits with 1 but has a failing test to show
  // for it, so nothing is expected for q itself.
  struct ProgramCase {
    const zrun::RunRecord& record;
    std::vector<Want> results;
    std::optional<Want> itself;
  };
  const ProgramCase programs[] = {
      {p,
       {{Class::as_expected, 1}, {Class::fixed, 2}, {Class::as_expected, 3}},
       Want{Class::as_expected, 3}},
      {q, {{Class::regression, 0}}, std::nullopt},
      {r, {{Class::as_expected, 0}}, std::nullopt},
  };
  // Line numbers start at 1, which leaves 0 free to mean that no expectation applied.
  auto line_of = [](const zrun::Judged& j) { return j.by ? j.by->line : 0u; };
  for (const ProgramCase& c : programs) {
    SCOPED_TRACE(c.record.program().name);
    // Each call also notes which expectations were used, so all three programs must be judged
    // before the closing lines are asked for.
    zrun::ProgramJudgement pj =
        run.judge(c.record.program().name, &c.record, zrun::judge(c.record));
    // Fatal, because the loop indexes pj.results by the size of the wanted list.
    ASSERT_EQ(c.results.size(), pj.results.size());
    for (size_t i = 0; i < c.results.size(); i++) {
      EXPECT_EQ(c.results[i].kind, pj.results[i].kind) << i;
      EXPECT_EQ(c.results[i].line, line_of(pj.results[i])) << i;
    }
    // Fatal, so that pj.itself is dereferenced below only when it holds a value.
    ASSERT_EQ(c.itself.has_value(), pj.itself.has_value());
    if (c.itself) {
      EXPECT_EQ(c.itself->kind, pj.itself->kind);
      EXPECT_EQ(c.itself->line, line_of(*pj.itself));
    }
  }
  std::vector<std::string> closing = run.closing_lines();
  std::vector<std::string> unused;
  for (const std::string& line : closing)
    if (line.starts_with("# unused: ")) unused.push_back(line);
  EXPECT_EQ((std::vector<std::string>{"# unused: f:4: p skip (matched no result)",
                                      "# unused: f:5: q x flaky (matched no result)"}),
            unused);
  EXPECT_TRUE(run.failed(false));  // q's y
}

}  // namespace

// Through the runner, on the fixture's crafted streams.
namespace {

using zrt::Junit;
using zt::TempDir;

// A summary row's result and its classes (as expected, regressions, fixed,
// new skips), from a run with expectations.
struct KnownRow {
  std::string result;
  // Four counts in the order of the summary's last columns. {2, 0, 0, 1} is two as expected and
  // one new skip.
  std::vector<unsigned> classes;
  bool operator==(const KnownRow&) const = default;
};

// Reads the summary rows by program name. The pattern has to fit a whole line: name, result, six
// counts, one more word and a decimal number are passed over or captured, then the four class
// counts. Rows that lack those last four columns are not taken.
std::map<std::string, KnownRow> known_rows(const std::string& output) {
  static const std::regex row(
      R"(# (\S+) +(PASS|FAIL|SKIP|NOTRUN) +(?:\d+ +){6}\S+ +[0-9.]+ +(\d+) +(\d+) +(\d+) +(\d+))");
  std::map<std::string, KnownRow> rows;
  for (const std::string& line : zt::lines(output)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    // A name seen twice would add its counts to the same row, giving eight of them, which equals
    // no wanted row.
    KnownRow& r = rows[m[1]];
    r.result = m[2];
    for (int i = 3; i <= 6; i++) r.classes.push_back(static_cast<unsigned>(std::stoul(m[i])));
  }
  return rows;
}

// The lines from "# ==== expectations" on.
std::vector<std::string> closing_lines(const std::string& output) {
  std::vector<std::string> all = zt::lines(output);
  auto start = std::find_if(all.begin(), all.end(), [](const std::string& line) {
    return line.starts_with("# ==== expectations");
  });
  // When no line starts the section, start is the end of the list and the tail is empty, so the
  // comparison fails with a readable difference.
  std::vector<std::string> tail(start, all.end());
  if (!tail.empty() && tail.back().empty()) tail.pop_back();
  return tail;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// runner is started to read it.
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

struct RunCase {
  const char* what;
  std::string expectations;  // "F" in it stands for the file's path
  std::vector<std::string> programs;
  std::vector<std::string> extra;  // more options
  int status;
  // The rows to check, which need not be all that the run prints: the strict case names status-3
  // alone.
  std::map<std::string, KnownRow> rows;
  // The whole closing section, in order. "F:" in a line is replaced by the file's path and a colon
  // before comparing.
  std::vector<std::string> closing;
};

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since that would match at every step
// and never end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// The running kernel's release as "major.minor", for conditions on it.
std::string major_minor() {
  utsname u;
  uname(&u);
  // The numbers are fetched with at(), so a release with fewer than two of them throws instead of
  // reading past the end.
  std::vector<uint32_t> n = zrun::release_numbers(u.release);
  return std::to_string(n.at(0)) + "." + std::to_string(n.at(1));
}

TEST(ExpectRun, ClassifiesEveryResultAndSetsTheExitStatus) {
  const std::string known =
      "# what this machine is known to do\n"
      "yaml a fail # a is broken here\n"
      "interleave first fail kernel >= 1 # first broken\n"
      "interleave third skip # nothing to see\n"
      "status-3 fail # exits 3\n"
      "skip-all skip\n";
  // Conditions on major.minor ignore the patch number. On 6.1.7, say, "= 6.1" and "<= 6.1" hold
  // while "< 6.1" and "> 6.1" do not, so the four lines of that case act the same on any kernel.
  const std::string mm = major_minor();
  // The closing counts are sums over the rows: in the first case 2 + 1 + 3 + 1 + 1 gives 8 as
  // expected. A row's result is the program's own verdict, so yaml stays FAIL while the run exits
  // with 0, because its failure was expected. status-3 counts twice: its test a passes and is
  // fixed, and its exit status is the expected failure.
  const std::vector<RunCase> cases = {
      {"known failures, a fix and a new skip",
       known,
       {"good", "yaml", "interleave", "status-3", "skip-all"},
       {},
       0,
       {{"good", {"PASS", {2, 0, 0, 1}}},
        {"yaml", {"FAIL", {1, 0, 0, 0}}},
        {"interleave", {"FAIL", {3, 0, 0, 0}}},
        {"status-3", {"FAIL", {1, 0, 1, 0}}},
        {"skip-all", {"SKIP", {1, 0, 0, 0}}}},
       {"# ==== expectations from F: 8 as expected, 0 regressions, 1 fixed, 1 new skip",
        "# fixed: status-3 a: pass, expected fail (F:5: exits 3)",
        "# new skip: good b: skip (not here), expected pass"}},
      {"strict: the fix fails the run",
       known,
       {"good", "yaml", "interleave", "status-3", "skip-all"},
       {"--strict"},
       1,
       {{"status-3", {"FAIL", {1, 0, 1, 0}}}},
       {"# ==== expectations from F: 8 as expected, 0 regressions, 1 fixed, 1 new skip",
        "# fixed: status-3 a: pass, expected fail (F:5: exits 3)",
        "# new skip: good b: skip (not here), expected pass"}},
      {"regressions and an unused line",
       "good b skip # not here\n"
       "good zzz fail # stale\n"
       "yaml * skip # feature absent\n"
       "skip-all pass # not run here: not stale\n",
       {"good", "yaml", "status-3"},
       {},
       1,
       {{"good", {"PASS", {3, 0, 0, 0}}},
        {"yaml", {"FAIL", {0, 1, 0, 0}}},
        {"status-3", {"FAIL", {1, 1, 0, 0}}}},
       {"# ==== expectations from F: 4 as expected, 2 regressions, 0 fixed, 0 new skips",
        "# regression: yaml a: fail (not ok), expected skip (F:3: feature absent)",
        "# regression: status-3: fail (exited with status 3), expected pass",
        "# unused: F:2: good zzz fail (matched no result)"}},
      {"kernel conditions on this kernel's release",
       "good a fail kernel < " + mm + "\n" +      // does not hold: left out
           "good a fail kernel > " + mm + "\n" +  // nor this
           "good a pass kernel = " + mm + "\n" +  // holds, applies
           "good a fail kernel <= " + mm + "\n",  // holds, shadowed by line 3
       {"good"},
       {},
       0,
       {{"good", {"PASS", {2, 0, 0, 1}}}},
       {"# ==== expectations from F: 2 as expected, 0 regressions, 0 fixed, 1 new skip",
        "# new skip: good b: skip (not here), expected pass",
        "# unused: F:4: good a fail kernel <= " + mm + " (matched no result)"}},
      {"a flaky program",
       "interleave flaky # anything goes\n",
       {"interleave"},
       {"--strict"},
       0,
       {{"interleave", {"FAIL", {3, 0, 0, 0}}}},
       {"# ==== expectations from F: 3 as expected, 0 regressions, 0 fixed, 0 new skips"}},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case's programs are listed; the case runs its own.
    TempDir programs, scratch;
    // An expectation that names a program outside this directory stops the run as an error, so
    // skip-all must be present even for the case that names it without running it.
    zrt::make_fixture_dir(programs.path(), {"good", "yaml", "interleave", "status-3", "skip-all"});
    std::string file = scratch.path() + "/known";
    write(file, c.expectations);
    std::vector<std::string> argv = {zrt::runner(), "--programs", programs.path(), "--expect",
                                     file};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    argv.insert(argv.end(), c.programs.begin(), c.programs.end());
    zt::RunResult r = zt::run(argv);
    EXPECT_EQ(c.status, r.exit_code()) << r.out << r.err;
    std::map<std::string, KnownRow> rows = known_rows(r.out);
    // A program missing from the output gives an empty row here, which fails the comparison and
    // prints the output.
    for (const auto& [name, row] : c.rows) EXPECT_EQ(row, rows[name]) << name << "\n" << r.out;
    std::vector<std::string> closing;
    for (const std::string& line : c.closing)
      closing.push_back(replace_all(line, "F:", file + ":"));
    // Compares the full list, so an extra, missing or reordered line fails too.
    EXPECT_EQ(closing, closing_lines(r.out)) << r.out;
  }
}

TEST(ExpectRun, JunitMarksKnownFailuresAndKeepsTheirText) {
  TempDir programs, results, scratch;
  zrt::make_fixture_dir(programs.path(), {"interleave", "status-3", "yaml"});
  std::string file = scratch.path() + "/known";
  write(file,
        "interleave first fail # first broken\n"
        "status-3 fail # exits 3\n"
        "yaml a skip # feature absent\n");
  zt::RunResult r = zt::run({zrt::runner(), "--programs", programs.path(), "--results",
                             results.path(), "--expect", file});
  // The status comes from yaml's test a, which failed where a skip was expected. The other two
  // failures are known and would not fail the run.
  EXPECT_EQ(1, r.exit_code()) << r.out << r.err;
  std::string xml = results.path() + "/junit.xml";
  EXPECT_EQ("", zrt::schema_problems(xml));
  Junit junit(xml);
  ASSERT_TRUE(junit.loaded());
  // A known failure is a skipped case with the expectation's reason and
  // the failure's message and text ...
  std::string first = "//testsuite[@name='interleave']/testcase[@name='first']";
  EXPECT_EQ(0, junit.count(first + "/failure"));
  EXPECT_EQ("known failure (" + file + ":1: first broken): report one",
            junit.eval(first + "/skipped/@message"));
  EXPECT_EQ("# report one\n", junit.eval(first + "/skipped"));
  EXPECT_EQ("0", junit.eval("string(//testsuite[@name='interleave']/@failures)"));
  // ... also when it is the program's own failure.
  std::string own = "//testsuite[@name='status-3']/testcase[@name='status-3']";
  EXPECT_EQ("known failure (" + file + ":2: exits 3): exited with status 3",
            junit.eval(own + "/skipped/@message"));
  EXPECT_EQ("exited with status 3\n", junit.eval(own + "/skipped"));
  // A regression stays a failure and names the expectation it broke.
  EXPECT_EQ("regression (expected skip, " + file + ":3: feature absent): not ok",
            junit.eval("//testsuite[@name='yaml']/testcase[@name='a']/failure/@message"));
  // Just yaml's regression is counted. The known failures of interleave and status-3 became
  // skipped cases and are left out of the total.
  EXPECT_EQ("1", junit.eval("string(/testsuites/@failures)"));
  // Every suite names the expectations file.
  EXPECT_EQ(3, junit.count("//testsuite/properties/property[@name='expectations.file' and "
                           "@value='" +
                           file + "']"));
}

struct ErrorRunCase {
  const char* what;
  std::vector<std::string> files;  // contents; "-" for a file that is not there
  std::string error;               // "Fn" stands for the n-th file's path
};

// Errors in expectations are found before the first program starts, whichever file they are in.
// The run then exits with 2, not with the 1 that stands for failed results.
TEST(ExpectRun, ErrorsStopTheRunBeforeAnythingRuns) {
  const std::vector<ErrorRunCase> cases = {
      {"unknown outcome",
       {"good pass\n\ngood a fails # no\n"},
       "F1:3: the third word is not an outcome (pass, fail, skip or flaky)"},
      {"bad glob", {"good a[ fail\n"}, "F1:1: the second word is a bad glob: [ without its ]"},
      {"bad condition",
       {"good fail kernel => 6\n"},
       "F1:1: cannot read the kernel condition (kernel, one of < <= = >= >, a version such as "
       "6.18)"},
      {"unknown program",
       {"good pass\n", "# second\ngodo fail\n"},
       "F2:2: no program of that name (the programs are: good, hang)"},
      {"error in the second file",
       {"good pass\n", "good soon\n"},
       "F2:1: the second word is not an outcome (pass, fail, skip or flaky)"},
      {"missing file",
       {"good pass\n", "-"},
       "cannot read the expectations file F2: No such file or directory"},
  };
  for (const ErrorRunCase& c : cases) {
    SCOPED_TRACE(c.what);
    // "hang" would stop the test by the time limit if it ran.
    TempDir programs, scratch;
    zrt::make_fixture_dir(programs.path(), {"good", "hang"});
    std::vector<std::string> argv = {zrt::runner(), "--programs", programs.path()};
    std::string error = c.error;
    // Each file gets its own --expect, in order, so F1 is the first path given and F2 the second.
    for (size_t i = 0; i < c.files.size(); i++) {
      std::string n = std::to_string(i + 1);
      std::string path = scratch.path() + "/known" + n;
      // A "-" entry is not written, but its path is still passed on, which gives the runner a name
      // that does not exist.
      if (c.files[i] != "-") write(path, c.files[i]);
      argv.insert(argv.end(), {"--expect", path});
      error = replace_all(error, 'F' + n, path);
    }
    zt::RunResult r = zt::run(argv);
    EXPECT_EQ(2, r.exit_code());
    // Empty output shows that the run stopped before it printed even its opening lines.
    EXPECT_EQ("", r.out);
    // Matches all of the error output, so exactly one message may appear.
    EXPECT_EQ("zute-run: " + error + "\n", r.err);
  }
}

// The directory and its program are good, so the exit status 2 can come only from an option given
// without the one it belongs to.
TEST(ExpectRun, StrictAndFormatNeedTheirCommands) {
  TempDir programs;
  zrt::make_fixture_dir(programs.path(), {"good"});
  zt::RunResult r = zt::run({zrt::runner(), "--programs", programs.path(), "--strict"});
  EXPECT_EQ(2, r.exit_code());
  EXPECT_EQ("zute-run: --strict needs --expect FILE\n", r.err);
  r = zt::run({zrt::runner(), "--programs", programs.path(), "--format", "json"});
  EXPECT_EQ(2, r.exit_code());
  EXPECT_EQ("zute-run: --format is for --compare\n", r.err);
}

// A directory every user can read, in the build tree beside the tests (the
// scratch directory is for root alone), removed with what it holds.
class OpenDir {
 public:
  OpenDir() {
    std::string name = std::string(ZUTE_TEST_BIN_DIR) + "/open-XXXXXX";
    // mkdtemp fills in the X's in place and creates the directory for its owner alone, hence the
    // chmod. The path is set after both succeed, so an empty path() means failure, and a user of
    // the class must check for it.
    if (mkdtemp(name.data()) && chmod(name.c_str(), 0755) == 0) path_ = name;
  }
  ~OpenDir() {
    std::error_code ignored;
    // The overload with an error code does not throw, which matters in a destructor. The check for
    // an empty path skips removal when nothing was set up.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // Not copyable, since two objects with one path would each remove the directory.
  OpenDir(const OpenDir&) = delete;
  OpenDir& operator=(const OpenDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Run as an unprivileged user: the runner says first which programs need
// root, and again in their lines of the summary; verdicts stay the same.
TEST(ExpectRun, SaysWhichProgramsNeedRootWhenItIsNotRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the runner as another user";
  OpenDir programs;
  ASSERT_FALSE(programs.path().empty());
  zrt::make_fixture_dir(programs.path(), {"good", "yaml", "skip-all"});
  // Tab-separated: the program, a description, and "root" for a program that needs it. skip-all
  // leaves the third column out.
  write(programs.path() + "/programs.list",
        "good\tpasses\troot\nyaml\tfails\troot\nskip-all\tskips\n");
  // Sets the mode outright, so that the other user can read the list whatever umask the test runs
  // under.
  ASSERT_EQ(0, chmod((programs.path() + "/programs.list").c_str(), 0644));
  // setpriv changes user, group and supplementary groups and then executes the runner in its
  // place. Clearing the groups keeps the runner from holding on to root's.
  std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups",   zrt::runner(),   "--programs",
                                        programs.path()};
  zt::RunResult r = zt::run(as_nobody);
  // yaml fails here just as it does for root, and without an expectations file a failure gives
  // status 1.
  EXPECT_EQ(1, r.exit_code()) << r.out << r.err;
  std::vector<std::string> out = zt::lines(r.out);
  // Fatal, because out[1] is read next.
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ("# zute-run: not running as root; good, yaml need root and will fail without it",
            out[1]);
  zrt::Summary summary = zrt::parse_summary(r.out);
  EXPECT_EQ("PASS", summary.rows["good"].result);
  EXPECT_EQ("FAIL", summary.rows["yaml"].result);
  EXPECT_EQ("SKIP", summary.rows["skip-all"].result);
  // Only the program that needs root and did not pass is marked.
  EXPECT_EQ(std::vector<std::string>{"1 test skipped: not here"}, summary.notes["good"]);
  EXPECT_EQ(std::vector<std::string>{"needs root; zute-run is not running as root"},
            summary.notes["yaml"]);
  // skip-all does not pass either, but it is not listed as needing root, so its note gives just
  // the reason for the skip.
  EXPECT_EQ(std::vector<std::string>{"skipped: no hugetlb support"}, summary.notes["skip-all"]);

  // As root, no word of it.
  r = zt::run({zrt::runner(), "--programs", programs.path()});
  EXPECT_EQ(std::string::npos, r.out.find("root")) << r.out;

  // One that needs no root.
  as_nobody.push_back("skip-all");
  r = zt::run(as_nobody);
  EXPECT_EQ("# zute-run: not running as root; none of these programs needs root",
            zt::lines(r.out).at(1));
}

}  // namespace
