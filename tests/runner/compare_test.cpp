// zute-run --compare OLD NEW: the differences between two recorded runs,
// from the comparison itself and through the runner on crafted results
// directories.
#include "report/compare.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "report/results_dir.h"
#include "runner_helpers.h"
#include "support/support.h"

namespace {

using zrun::Change;
using zrun::Outcome;
using zrun::RecordedResult;
using zrun::RecordedRun;
using zt::TempDir;

// Old and new runs holding one result of each kind of change, and some
// that did not change.
const RecordedRun OLD = {"old",
                         "6.1.0-28-amd64",
                         {
                             {"p", "a", Outcome::pass, ""},
                             {"p", "b", Outcome::fail, "broken"},
                             {"p", "c", Outcome::pass, ""},
                             {"p", "d", Outcome::skip, "no feature"},
                             {"p", "e", Outcome::skip, "no feature"},
                             {"p", "h", Outcome::pass, ""},
                             {"p", "i", Outcome::pass, ""},
                             {"p", "j", Outcome::skip, "same"},
                             {"p", "k", Outcome::fail, ""},
                             {"p", "", Outcome::fail, ""},
                         }};
const RecordedRun NEW = {"new",
                         "6.18.0",
                         {
                             {"p", "a", Outcome::fail, "now broken"},
                             {"p", "b", Outcome::pass, ""},
                             {"p", "c", Outcome::skip, "gone"},
                             {"p", "d", Outcome::pass, ""},
                             {"p", "e", Outcome::skip, "other reason"},
                             {"p", "f", Outcome::pass, ""},
                             {"p", "g", Outcome::fail, ""},
                             {"p", "i", Outcome::pass, ""},
                             {"p", "j", Outcome::skip, "same"},
                             {"p", "k", Outcome::skip, "gone"},
                             {"p", "", Outcome::fail, ""},
                         }};

TEST(Compare, FindsEachKindOfChange) {
  std::vector<zrun::Difference> d = zrun::compare_runs(OLD, NEW);
  const std::vector<std::pair<Change, std::string>> want = {
      {Change::regression, "a"},        {Change::fixed, "b"},       {Change::now_skipped, "c"},
      {Change::no_longer_skipped, "d"}, {Change::skip_reason, "e"}, {Change::new_result, "f"},
      {Change::regression, "g"},        {Change::now_skipped, "k"}, {Change::vanished, "h"},
  };
  ASSERT_EQ(want.size(), d.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(want[i].first, d[i].kind) << i;
    EXPECT_EQ(want[i].second, d[i].test) << i;
  }
  EXPECT_TRUE(zrun::has_regression(d));

  EXPECT_EQ(
      "old: old (kernel 6.1.0-28-amd64)\n"
      "new: new (kernel 6.18.0)\n"
      "regression: p a: pass -> fail (now broken)\n"
      "fixed: p b: fail (broken) -> pass\n"
      "now skipped: p c: pass -> skip (gone)\n"
      "no longer skipped: p d: skip (no feature) -> pass\n"
      "skip reason changed: p e: skip (no feature) -> skip (other reason)\n"
      "new: p f: absent -> pass\n"
      "regression: p g: absent -> fail\n"
      "now skipped: p k: fail -> skip (gone)\n"
      "vanished: p h: pass -> absent\n"
      "differences: regression 2, fixed 1, now skipped 2, no longer skipped 1, skip reason "
      "changed 1, new 1, vanished 1\n",
      zrun::compare_text(OLD, NEW, d));

  std::string json = zrun::compare_json(OLD, NEW, d);
  EXPECT_NE(std::string::npos,
            json.find("{\"kind\": \"regression\", \"program\": \"p\", \"test\": \"a\", \"old\": "
                      "\"pass\", \"new\": \"fail\", \"old_reason\": \"\", \"new_reason\": \"now "
                      "broken\"}"))
      << json;
  EXPECT_NE(std::string::npos,
            json.find("{\"kind\": \"vanished\", \"program\": \"p\", \"test\": \"h\", \"old\": "
                      "\"pass\", \"new\": null,"))
      << json;
  EXPECT_NE(std::string::npos,
            json.find("\"counts\": {\"regression\": 2, \"fixed\": 1, \"now_skipped\": 2, "
                      "\"no_longer_skipped\": 1, \"skip_reason_changed\": 1, \"new\": 1, "
                      "\"vanished\": 1}"))
      << json;
}

// Only a regression makes the comparison fail: a table of one-sided
// comparisons, each with the status --compare would give.
TEST(Compare, OnlyARegressionFailsTheComparison) {
  auto run = [](std::vector<RecordedResult> results) {
    return RecordedRun{"d", "6.18.0", std::move(results)};
  };
  struct Case {
    const char* what;
    RecordedRun before, after;
    bool regression;
  };
  const Case cases[] = {
      {"only a fix", run({{"p", "a", Outcome::fail, ""}}), run({{"p", "a", Outcome::pass, ""}}),
       false},
      {"only a regression", run({{"p", "a", Outcome::pass, ""}}),
       run({{"p", "a", Outcome::fail, ""}}), true},
      {"only a new failing result", run({}), run({{"p", "a", Outcome::fail, ""}}), true},
      {"only a new skip", run({{"p", "a", Outcome::pass, ""}}),
       run({{"p", "a", Outcome::skip, "gone"}}), false},
      {"only a vanished failure", run({{"p", "a", Outcome::fail, ""}}), run({}), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.regression, zrun::has_regression(zrun::compare_runs(c.before, c.after))) << c.what;
}

TEST(Compare, IdenticalRunsHaveNoDifferences) {
  std::vector<zrun::Difference> d = zrun::compare_runs(NEW, NEW);
  EXPECT_TRUE(d.empty());
  EXPECT_FALSE(zrun::has_regression(d));
  EXPECT_EQ(
      "old: new (kernel 6.18.0)\nnew: new (kernel 6.18.0)\n"
      "no differences: regression 0, fixed 0, now skipped 0, no longer skipped 0, skip reason "
      "changed 0, new 0, vanished 0\n",
      zrun::compare_text(NEW, NEW, d));
}

// What Perl's core JSON reader makes of text: the value of the expression
// (on $j, the decoded document) printed, or its complaint.
std::string perl_json(const std::string& json, const std::string& expression) {
  TempDir dir;
  std::ofstream(dir.path() + "/doc.json") << json;
  zt::RunResult r = zt::run({"/usr/bin/perl", "-MJSON::PP", "-e",
                             "local $/; open my $f, '<', $ARGV[0] or die; "
                             "my $j = JSON::PP->new->decode(<$f>); binmode STDOUT; print " +
                                 expression,
                             dir.path() + "/doc.json"});
  return r.exit_code() == 0 ? r.out : "perl: " + r.err;
}

TEST(Compare, JsonCarriesAnyBytesOfANameOrReason) {
  RecordedRun before = {"o\"ld", "6.1", {{"p", "t\\1", Outcome::skip, "a \"quoted\"\nline"}}};
  RecordedRun after = {"new", "6.18", {{"p", "t\\1", Outcome::skip, "bad \xff byte\x01"}}};
  std::string json = zrun::compare_json(before, after, zrun::compare_runs(before, after));
  EXPECT_EQ("o\"ld|6.18|skip_reason_changed|t\\1|a \"quoted\"\nline|bad \\xFF byte\\x01|1",
            perl_json(json,
                      "join '|', $j->{old}{dir}, $j->{new}{kernel}, $j->{differences}[0]{kind}, "
                      "$j->{differences}[0]{test}, $j->{differences}[0]{old_reason}, "
                      "$j->{differences}[0]{new_reason}, $j->{counts}{skip_reason_changed}"));
}

}  // namespace

// Through the runner, on results directories.
namespace {

struct Recorded {
  std::string name;
  const char* result;        // the program.result property; nullptr: none (not run)
  const char* tap;           // nullptr: no NAME.tap
  std::string message = "";  // of the case named after the program
};

// A results directory as zute-run --results writes it, reduced to what the
// comparison reads.
void make_results(const std::string& dir, const std::string& kernel,
                  const std::vector<Recorded>& programs) {
  std::ofstream xml(dir + "/junit.xml");
  xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"zute\">\n";
  for (const Recorded& p : programs) {
    xml << "  <testsuite name=\"" << p.name << "\">\n    <properties>\n"
        << "      <property name=\"kernel.release\" value=\"" << kernel << "\"/>\n";
    if (p.result) xml << "      <property name=\"program.result\" value=\"" << p.result << "\"/>\n";
    xml << "    </properties>\n";
    if (!p.message.empty())
      xml << "    <testcase name=\"" << p.name << "\" classname=\"" << p.name
          << "\"><skipped message=\"" << p.message << "\"/></testcase>\n";
    xml << "  </testsuite>\n";
    if (p.tap) std::ofstream(dir + "/" + p.name + ".tap") << p.tap;
  }
  xml << "</testsuites>\n";
}

zt::RunResult compare(const std::string& old_dir, const std::string& new_dir,
                      std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {zrt::runner(), "--compare", old_dir, new_dir};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return zt::run(argv);
}

// The example of docs/reports.md: a stable kernel without the procfs pidns
// option, and a newer one with it.
const std::vector<Recorded> STABLE = {
    {"viewmount", "FAIL", "1..2\nnot ok 1 ns.a\nnot ok 2 ns.b\n"},
    {"ownershift", "SKIP", "1..0 # SKIP no id-mapped tmpfs\n", "no id-mapped tmpfs"},
    {"lenprobe", "PASS", "1..2\nok 1 x\nok 2 y\n"},
    {"bigpage-basic", nullptr, nullptr},
};
const std::vector<Recorded> NEWER = {
    {"viewmount", "PASS", "1..2\nok 1 ns.a\nok 2 ns.b\n"},
    {"ownershift", "PASS", "1..1\nok 1 t1\n"},
    {"lenprobe", "FAIL", "1..3\nok 1 x\nnot ok 2 y # short read\nok 3 z\n"},
    {"bigpage-basic", "PASS", "1..1\nok 1 m # SKIP no 1 GB pages\n"},
};

TEST(CompareRun, ReportsEachChangeBetweenTwoKernels) {
  TempDir stable, newer;
  make_results(stable.path(), "6.1.0-28-amd64", STABLE);
  make_results(newer.path(), "6.18.0", NEWER);
  zt::RunResult r = compare(stable.path(), newer.path());
  EXPECT_EQ(1, r.exit_code()) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ("old: " + stable.path() + " (kernel 6.1.0-28-amd64)\n" + "new: " + newer.path() +
                " (kernel 6.18.0)\n" +
                "fixed: viewmount ns.a: fail -> pass\n"
                "fixed: viewmount ns.b: fail -> pass\n"
                "fixed: viewmount (the program itself): fail -> pass\n"
                "new: ownershift t1: absent -> pass\n"
                "no longer skipped: ownershift (the program itself): skip (no id-mapped tmpfs) "
                "-> pass\n"
                "regression: lenprobe y: pass -> fail (short read)\n"
                "new: lenprobe z: absent -> pass\n"
                "regression: lenprobe (the program itself): pass -> fail\n"
                "new: bigpage-basic m: absent -> skip (no 1 GB pages)\n"
                "fixed: bigpage-basic (the program itself): fail -> pass\n"
                "differences: regression 2, fixed 4, now skipped 0, no longer skipped 1, skip "
                "reason changed 0, new 3, vanished 0\n",
            r.out);

  // The other way round: what was new has vanished, fixes are regressions.
  r = compare(newer.path(), stable.path(), {"--format", "json"});
  EXPECT_EQ(1, r.exit_code()) << r.err;
  EXPECT_NE(std::string::npos,
            r.out.find("{\"kind\": \"vanished\", \"program\": \"ownershift\", \"test\": \"t1\", "
                       "\"old\": \"pass\", \"new\": null, \"old_reason\": \"\", \"new_reason\": "
                       "\"\"}"))
      << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("\"counts\": {\"regression\": 4, \"fixed\": 2, \"now_skipped\": 1, "
                       "\"no_longer_skipped\": 0, \"skip_reason_changed\": 0, \"new\": 0, "
                       "\"vanished\": 3}"))
      << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("\"old\": {\"dir\": \"" + newer.path() + "\", \"kernel\": \"6.18.0\"}"));
}

TEST(CompareRun, IdenticalRunsDifferInNothing) {
  TempDir a, b;
  make_results(a.path(), "6.18.0", NEWER);
  make_results(b.path(), "6.18.0", NEWER);
  zt::RunResult r = compare(a.path(), b.path());
  EXPECT_EQ(0, r.exit_code()) << r.err;
  EXPECT_EQ(
      "no differences: regression 0, fixed 0, now skipped 0, no longer skipped 0, skip "
      "reason changed 0, new 0, vanished 0",
      zt::lines(r.out).at(2));
}

// Results a program marked itself (XFAIL, XPASS, TODO) count as passes,
// as they do for its verdict: compared in that one vocabulary, such a
// result that now plainly passes has not changed, one that now fails is a
// regression from a pass, and one now skipped was a pass before.
TEST(CompareRun, MarkedResultsCompareAsPasses) {
  TempDir old_dir, new_dir;
  make_results(old_dir.path(), "6.1.0-28-amd64",
               {{"p", "PASS",
                 "1..5\nok 1 a # XFAIL known\nok 2 b # XPASS lucky\nok 3 c # XFAIL known\n"
                 "not ok 4 d # TODO later\nok 5 e\n"}});
  make_results(new_dir.path(), "6.18.0",
               {{"p", "FAIL",
                 "1..5\nok 1 a\nnot ok 2 b # broken\nok 3 c # SKIP gone\nok 4 d\n"
                 "ok 5 e # XPASS lucky\n"}});
  zt::RunResult r = compare(old_dir.path(), new_dir.path());
  EXPECT_EQ(1, r.exit_code()) << r.err;
  EXPECT_EQ("", r.err);
  std::vector<std::string> lines = zt::lines(r.out);
  lines.erase(lines.begin(), lines.begin() + 2);
  EXPECT_EQ((std::vector<std::string>{
                "regression: p b: pass (lucky) -> fail (broken)",
                "now skipped: p c: pass (known) -> skip (gone)",
                "regression: p (the program itself): pass -> fail",
                "differences: regression 2, fixed 0, now skipped 1, no longer skipped 0, skip "
                "reason changed 0, new 0, vanished 0"}),
            lines);
  // The other way round, nothing but plain passes come back.
  r = compare(new_dir.path(), old_dir.path());
  EXPECT_EQ(0, r.exit_code()) << r.err;
  lines = zt::lines(r.out);
  lines.erase(lines.begin(), lines.begin() + 2);
  EXPECT_EQ((std::vector<std::string>{
                "fixed: p b: fail (broken) -> pass (lucky)",
                "no longer skipped: p c: skip (gone) -> pass (known)",
                "fixed: p (the program itself): fail -> pass",
                "differences: regression 0, fixed 2, now skipped 0, no longer skipped 1, skip "
                "reason changed 0, new 0, vanished 0"}),
            lines);
}

// What the runner itself wrote reads back: two fixture runs, one program
// gone and one come.
TEST(CompareRun, ReadsWhatTheRunnerWrote) {
  TempDir programs, first, second;
  zrt::make_fixture_dir(programs.path(), {"good", "yaml", "skip-all"});
  zt::run(
      {zrt::runner(), "--programs", programs.path(), "--results", first.path(), "good", "yaml"});
  zt::run({zrt::runner(), "--programs", programs.path(), "--results", second.path(), "good",
           "skip-all"});
  zt::RunResult r = compare(first.path(), second.path());
  EXPECT_EQ(0, r.exit_code()) << r.err;
  std::vector<std::string> lines = zt::lines(r.out);
  lines.erase(lines.begin(), lines.begin() + 2);
  EXPECT_EQ(
      (std::vector<std::string>{
          "new: skip-all (the program itself): absent -> skip (no hugetlb support)",
          "vanished: yaml a: fail -> absent", "vanished: yaml (the program itself): fail -> absent",
          "differences: regression 0, fixed 0, now skipped 0, no longer skipped 0, skip "
          "reason changed 0, new 1, vanished 2"}),
      lines);
}

struct BadDirCase {
  const char* what;
  std::optional<std::string> junit;  // none: no junit.xml
  std::string error;                 // "D" stands for the directory
};

TEST(CompareRun, RefusesMissingOrMalformedDirectories) {
  const std::string head = "<testsuites><testsuite name=\"p\"><properties>";
  const std::string release = "<property name=\"kernel.release\" value=\"6.18.0\"/>";
  const std::string suite =
      "<testsuite name=\"p\"><properties>" + release + "</properties></testsuite>";
  const std::vector<BadDirCase> cases = {
      {"no junit.xml", std::nullopt,
       "D/junit.xml: missing or not XML (not a results directory of zute-run --results?)"},
      {"not XML", "<testsuites><testsuite",
       "D/junit.xml: missing or not XML (not a results directory of zute-run --results?)"},
      {"not JUnit", "<html/>", "D/junit.xml: not a JUnit report (no testsuites element)"},
      {"no programs", "<testsuites/>", "D/junit.xml: no programs"},
      {"a path for a name", "<testsuites><testsuite name=\"../../etc/passwd\"/></testsuites>",
       "D/junit.xml:1: a testsuite whose name is not a program name"},
      {"no kernel", "<testsuites><testsuite name=\"p\"/></testsuites>",
       "D/junit.xml:1: a testsuite without a kernel.release property"},
      {"unknown verdict",
       (head + release +
        "<property name=\"program.result\" value=\"MAYBE\"/></properties></testsuite>"
        "</testsuites>"),
       "D/junit.xml:1: a testsuite whose verdict is none of zute-run's"},
      // Each program once: 200000 of one would each read its stream again.
      {"a program listed twice", "<testsuites>\n" + suite + "\n" + suite + "\n</testsuites>",
       "D/junit.xml:3: a second testsuite of the same program"},
      {"no stream",
       (head + release +
        "<property name=\"program.result\" value=\"PASS\"/></properties></testsuite>"
        "</testsuites>"),
       "cannot read D/p.tap: No such file or directory"},
  };
  TempDir good;
  make_results(good.path(), "6.18.0", NEWER);
  for (const BadDirCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir bad;
    if (c.junit) std::ofstream(bad.path() + "/junit.xml") << *c.junit;
    std::string error = c.error;
    error.replace(error.find('D'), 1, bad.path());
    for (bool bad_first : {true, false}) {
      zt::RunResult r =
          bad_first ? compare(bad.path(), good.path()) : compare(good.path(), bad.path());
      EXPECT_EQ(2, r.exit_code());
      EXPECT_EQ("", r.out);
      EXPECT_EQ("zute-run: cannot compare: " + error + "\n", r.err);
    }
  }
  zt::RunResult r = compare(good.path() + "/none", good.path());
  EXPECT_EQ(2, r.exit_code());
  EXPECT_EQ("zute-run: cannot compare: " + good.path() + "/none: No such file or directory\n",
            r.err);
  r = compare(good.path() + "/junit.xml", good.path());
  EXPECT_EQ(2, r.exit_code());
  EXPECT_EQ("zute-run: cannot compare: " + good.path() + "/junit.xml: not a directory\n", r.err);
}

TEST(CompareRun, CommandLine) {
  TempDir a;
  make_results(a.path(), "6.18.0", NEWER);
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--compare", a.path()},
       "zute-run: --compare takes two results directories and no option but --format\n"},
      {{"--compare", a.path(), a.path(), a.path()},
       "zute-run: --compare takes two results directories and no option but --format\n"},
      {{"--compare", a.path(), a.path(), "--results", a.path()},
       "zute-run: --compare takes two results directories and no option but --format\n"},
      {{"--compare", a.path(), a.path(), "--format", "xml"},
       "zute-run: --format wants text or json, not 'xml'\n"},
  };
  for (const auto& [args, error] : cases) {
    std::vector<std::string> argv = {zrt::runner()};
    argv.insert(argv.end(), args.begin(), args.end());
    zt::RunResult r = zt::run(argv);
    EXPECT_EQ(2, r.exit_code()) << error;
    EXPECT_EQ(error, r.err);
  }
}

// ---- what --expect and --compare are pointed at ----

struct InputCase {
  const char* what;
  std::vector<std::string> args;  // after zute-run; @ stands for the scratch directory
  std::string error;              // the one line on standard error, @ as above
};

std::string with_scratch(const std::string& text, const std::string& scratch) {
  std::string out;
  for (char c : text) out += c == '@' ? scratch : std::string(1, c);
  return out;
}

// Expectations files and results directories are read only as regular
// files of a sane size, never through a symbolic link (which could lead
// out of the directory named, to a file the caller may not read), and
// never block: a device or FIFO is refused at once, and an error quotes a
// short prefix of a bad line, not the line.
TEST(RunnerInputs, OnlyRegularFilesOfASaneSizeAreRead) {
  TempDir scratch, programs;
  zrt::make_fixture_dir(programs.path(), {"good"});
  const std::string S = scratch.path();
  // A file of another user's, which a run must not show.
  std::ofstream(S + "/outside.txt") << "1..1\nok 1 secret\n";
  ASSERT_EQ(0, chmod((S + "/outside.txt").c_str(), 0600));
  ASSERT_EQ(0, mkfifo((S + "/fifo").c_str(), 0600));
  ASSERT_EQ(0, symlink((S + "/outside.txt").c_str(), (S + "/link").c_str()));
  ASSERT_EQ(0, symlink("/etc/shadow", (S + "/shadow").c_str()));
  std::ofstream(S + "/long") << std::string(100000, 'a') << "\n";
  {
    std::ofstream big(S + "/big");
    big << "good pass\n" << std::string(size_t{1} << 20, '#');
  }
  // Results directories: one sound, the others each with one bad file.
  const std::vector<Recorded> alpha = {{"alpha", "PASS", "1..1\nok 1 a\n"}};
  auto results = [&](const std::string& name) {
    std::string dir = S + "/" + name;
    std::filesystem::create_directory(dir);
    make_results(dir, "6.18.0", alpha);
    return dir;
  };
  std::string good = results("good");
  auto replace = [](const std::string& path) { std::filesystem::remove(path); };
  std::string forged = results("forged");
  replace(forged + "/alpha.tap");
  ASSERT_EQ(0, symlink("../outside.txt", (forged + "/alpha.tap").c_str()));
  std::string shadow = results("to-shadow");
  replace(shadow + "/alpha.tap");
  ASSERT_EQ(0, symlink("/etc/shadow", (shadow + "/alpha.tap").c_str()));
  std::string fifo_tap = results("fifo-tap");
  replace(fifo_tap + "/alpha.tap");
  ASSERT_EQ(0, mkfifo((fifo_tap + "/alpha.tap").c_str(), 0600));
  std::string zero_tap = results("zero-tap");
  replace(zero_tap + "/alpha.tap");
  ASSERT_EQ(0, mknod((zero_tap + "/alpha.tap").c_str(), S_IFCHR | 0600, makedev(1, 5)));
  std::string fifo_xml = results("fifo-xml");
  replace(fifo_xml + "/junit.xml");
  ASSERT_EQ(0, mkfifo((fifo_xml + "/junit.xml").c_str(), 0600));
  std::string random_xml = results("random-xml");
  replace(random_xml + "/junit.xml");
  ASSERT_EQ(0, symlink("/dev/urandom", (random_xml + "/junit.xml").c_str()));
  std::string huge_xml = results("huge-xml");
  ASSERT_EQ(0, truncate((huge_xml + "/junit.xml").c_str(), (off_t{64} << 20) + 1));
  ASSERT_EQ(0, symlink(good.c_str(), (S + "/linked-dir").c_str()));

  const std::string expectations = "zute-run: cannot read the expectations file ";
  const std::string compare = "zute-run: cannot compare: ";
  const std::vector<InputCase> cases = {
      {"/dev/zero as expectations",
       {"--expect", "/dev/zero"},
       expectations + "/dev/zero: a character device, not a regular file"},
      {"/dev/urandom as expectations",
       {"--expect", "/dev/urandom"},
       expectations + "/dev/urandom: a character device, not a regular file"},
      {"a FIFO without a writer as expectations",
       {"--expect", "@/fifo"},
       expectations + "@/fifo: a FIFO, not a regular file"},
      {"a directory as expectations",
       {"--expect", "@"},
       expectations + "@: a directory, not a regular file"},
      {"a symbolic link as expectations",
       {"--expect", "@/link"},
       expectations + "@/link: a symbolic link, which zute-run does not follow"},
      {"a link to /etc/shadow as expectations",
       {"--expect", "@/shadow"},
       expectations + "@/shadow: a symbolic link, which zute-run does not follow"},
      {"expectations larger than the bound",
       {"--expect", "@/big"},
       expectations + "@/big: larger than 1 MiB"},
      {"a 100000-byte bad line",
       {"--expect", "@/long"},
       "zute-run: @/long:1: the line names no outcome (PROGRAM [TEST] pass|fail|skip|flaky)"},
      {"a stream that links out of its directory",
       {"--compare", "@/good", "@/forged"},
       compare + "cannot read @/forged/alpha.tap: a symbolic link, which zute-run does not "
                 "follow"},
      {"a stream that links to /etc/shadow",
       {"--compare", "@/to-shadow", "@/good"},
       compare + "cannot read @/to-shadow/alpha.tap: a symbolic link, which zute-run does not "
                 "follow"},
      {"a FIFO for a stream",
       {"--compare", "@/good", "@/fifo-tap"},
       compare + "cannot read @/fifo-tap/alpha.tap: a FIFO, not a regular file"},
      {"a device for a stream",
       {"--compare", "@/good", "@/zero-tap"},
       compare + "cannot read @/zero-tap/alpha.tap: a character device, not a regular file"},
      {"a FIFO for junit.xml",
       {"--compare", "@/fifo-xml", "@/good"},
       compare + "cannot read @/fifo-xml/junit.xml: a FIFO, not a regular file"},
      {"a link to /dev/urandom for junit.xml",
       {"--compare", "@/good", "@/random-xml"},
       compare +
           "cannot read @/random-xml/junit.xml: a symbolic link, which zute-run does not follow"},
      {"junit.xml larger than the bound",
       {"--compare", "@/good", "@/huge-xml"},
       compare + "cannot read @/huge-xml/junit.xml: larger than 64 MiB"},
      {"a symbolic link for a directory",
       {"--compare", "@/linked-dir", "@/good"},
       compare + "@/linked-dir: a symbolic link, which zute-run does not follow"},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {zrt::runner()};
    if (c.args[0] == "--expect") argv.insert(argv.end(), {"--programs", programs.path()});
    for (const std::string& a : c.args) argv.push_back(with_scratch(a, S));
    // A read that blocks or never ends would run into this limit.
    zt::RunResult r = zt::run(argv, {.timeout_s = 30});
    EXPECT_EQ(2, r.exit_code());
    EXPECT_EQ("", r.out);
    EXPECT_EQ(with_scratch(c.error, S) + "\n", r.err);
  }
  // The sound directory reads.
  zt::RunResult r = zt::run({zrt::runner(), "--compare", good, good});
  EXPECT_EQ(0, r.exit_code()) << r.err;
}

// The bound holds to the byte, and for what is read, not only for the
// size the file system gives: a file that grows after it was opened, or a
// file whose size says less than it holds (procfs says 0), is refused as
// soon as what was read passes the bound (the shim's size_zero makes the
// size lie here).
TEST(RunnerInputs, TheBoundHoldsToTheByteForWhatIsRead) {
  TempDir scratch, programs;
  zrt::make_fixture_dir(programs.path(), {"good"});
  const std::string S = scratch.path();
  const std::string first = "good pass\n";
  // Each file is expectations that hold for the run, padded with a comment.
  for (const auto& [name, size] :
       {std::pair<std::string, size_t>{"exact", size_t{1} << 20}, {"over", (size_t{1} << 20) + 1}})
    std::ofstream(S + "/" + name) << first << "#" << std::string(size - first.size() - 2, 'x')
                                  << "\n";
  ASSERT_EQ(uintmax_t{1} << 20, std::filesystem::file_size(S + "/exact"));
  const std::string refused =
      "zute-run: cannot read the expectations file " + S + "/over: larger than 1 MiB\n";
  struct Case {
    const char* what;
    std::string file;
    std::string shim;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"exactly the bound", "exact", "", 0, ""},
      {"a byte past the bound", "over", "", 2, refused},
      {"exactly the bound, its size unknown", "exact", "size_zero=exact", 0, ""},
      {"a byte past the bound, its size unknown", "over", "size_zero=over", 2, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zt::RunResult r = zt::run(
        {zrt::runner(), "--programs", programs.path(), "--expect", S + "/" + c.file, "good"},
        {.shim = c.shim, .timeout_s = 60});
    EXPECT_EQ(c.status, r.exit_code()) << r.out;
    EXPECT_EQ(c.err, r.err);
    if (c.status == 0) {
      EXPECT_NE(std::string::npos,
                r.out.find("\n# ==== expectations from " + S + "/" + c.file + ": 2 as expected"))
          << r.out;
    }
  }
}

}  // namespace
