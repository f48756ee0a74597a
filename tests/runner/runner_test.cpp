// zute-run against stand-in programs that write crafted TAP and end in
// chosen ways: what it reports for each, in its summary and in junit.xml,
// how it stops programs that overrun, and its command line.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "runner_helpers.h"
#include "support/support.h"

namespace {

using zrt::Junit;
using zt::TempDir;

struct StreamCase {
  const char* name;
  const char* result;              // in the summary table
  const char* exit;                // the summary's exit column
  std::vector<std::string> notes;  // the summary's lines about the program
};

// Fixture cases and what the runner must make of them.
const std::vector<StreamCase> STREAMS = {
    {"good", "PASS", "0", {"1 test skipped: not here"}},
    {"trailing-plan", "PASS", "0", {}},
    {"no-final-newline", "PASS", "0", {}},
    {"yaml", "FAIL", "1", {}},
    {"plan-mismatch", "FAIL", "0", {"TAP: plan 1..3 but 2 results"}},
    {"no-plan", "FAIL", "0", {"TAP: no plan"}},
    {"garbage", "FAIL", "0", {"TAP: line 2 is not TAP: hello"}},
    {"late-version", "FAIL", "0", {"TAP: line 3 is not TAP: TAP version 13"}},
    {"bail-out", "FAIL", "1", {"bailed out: no huge pages"}},
    {"out-of-sequence", "FAIL", "0", {"TAP: result 3 on line 3 out of sequence (expected 2)"}},
    {"second-plan", "FAIL", "0", {"TAP: a second plan on line 3"}},
    {"result-after-plan",
     "FAIL",
     "0",
     {"TAP: result on line 3 after the closing plan on line 2", "TAP: plan 1..1 but 2 results"}},
    {"totals-mismatch",
     "FAIL",
     "0",
     {"TAP: totals line (pass:0 fail:1 xfail:0 xpass:0 skip:0 error:0) does not match the "
      "results (pass:1 fail:0 xfail:0 xpass:0 skip:0 error:0)"}},
    {"status-0-with-failure", "FAIL", "0", {"exited with status 0 although 1 result failed"}},
    {"status-1-no-failure", "FAIL", "1", {"exited with status 1 although no result failed"}},
    {"status-3", "FAIL", "3", {"exited with status 3"}},
    {"skip-all", "SKIP", "4", {"skipped: no hugetlb support"}},
    {"skip-counted", "SKIP", "4", {"skipped: pool too small"}},
    {"skip-after-failure", "FAIL", "4", {}},
    {"todo", "PASS", "0", {}},
    {"skip-colon", "PASS", "0", {"1 test skipped: no device"}},
    {"long-line",
     "FAIL",
     "0",
     {"TAP: line 2 is not TAP: "
      "01234567890123456789012345678901234567890123456789012345678901234567890123456789..."}},
    {"much-garbage",
     "FAIL",
     "0",
     {"TAP: line 2 is not TAP: one", "TAP: line 3 is not TAP: two", "TAP: line 4 is not TAP: three",
      "TAP: and 2 more lines that are not TAP"}},
    {"killed", "FAIL", "SIGKILL", {"killed by SIGKILL (Killed)", "TAP: plan 1..2 but 1 result"}},
    {"leave-child", "PASS", "0", {"left 1 process running after it ended; zute-run ended them"}},
    {"missing", "FAIL", "-", {"could not be started: No such file or directory"}},
};

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : separator) + p;
  return text;
}

// The pid a fixture announced with "# child PID" in its stream.
pid_t announced_child(const std::string& tap) {
  for (const std::string& line : zt::lines(tap))
    if (line.starts_with("# child ")) return static_cast<pid_t>(std::stol(line.substr(8)));
  return 0;
}

// True when the process is gone; otherwise ends it, so that a runner that
// failed to does not leave it behind, and returns false.
bool process_gone(pid_t pid) {
  if (kill(pid, 0) < 0 && errno == ESRCH) return true;
  kill(pid, SIGKILL);
  return false;
}

TEST(Runner, JudgesEveryStreamAndRecordsItInJunit) {
  TempDir programs, results;
  std::vector<std::string> names;
  for (const StreamCase& c : STREAMS) names.push_back(c.name);
  zrt::make_fixture_dir(programs.path(), names, {"missing"});

  zt::RunResult r =
      zt::run({zrt::runner(), "--programs", programs.path(), "--results", results.path()});
  EXPECT_EQ(1, r.exit_code()) << r.out << r.err;
  zrt::Summary summary = zrt::parse_summary(r.out);
  EXPECT_EQ(names, summary.order);
  EXPECT_EQ("# ==== 26 programs: 6 passed, 18 failed, 2 skipped", summary.last_line);

  Junit junit(results.path() + "/junit.xml");
  ASSERT_TRUE(junit.loaded());
  EXPECT_EQ("", zrt::schema_problems(results.path() + "/junit.xml"));
  EXPECT_EQ(26, junit.count("/testsuites/testsuite"));

  for (const StreamCase& c : STREAMS) {
    SCOPED_TRACE(c.name);
    const zrt::SummaryRow& row = summary.rows[c.name];
    EXPECT_EQ(c.result, row.result);
    EXPECT_EQ(c.exit, row.exit);
    EXPECT_EQ(c.notes, summary.notes[c.name]);

    std::string suite = "/testsuites/testsuite[@name='" + std::string(c.name) + "']";
    std::string whole = suite + "/testcase[@name='" + c.name + "']";
    std::vector<std::string> problems;
    for (const std::string& n : c.notes)
      if (!n.starts_with("skipped: ") && !n.starts_with("left ") &&
          !std::regex_match(n, std::regex(R"(\d+ tests? skipped: .*)")))
        problems.push_back(n);
    if (!problems.empty()) {
      // The program's own failure is a test case named after it.
      EXPECT_EQ(join(problems, "; "), junit.eval(whole + "/failure/@message"));
      EXPECT_EQ(join(problems, "\n") + "\n", junit.eval(whole + "/failure"));
    } else {
      EXPECT_EQ(0, junit.count(whole + "/failure"));
    }
  }

  // Counts: one test case per result line, by kind, as in the totals line.
  EXPECT_EQ("3", junit.eval("string(//testsuite[@name='good']/@tests)"));
  EXPECT_EQ("1", junit.eval("string(//testsuite[@name='good']/@skipped)"));
  EXPECT_EQ("0", junit.eval("string(//testsuite[@name='good']/@failures)"));
  EXPECT_EQ("not here",
            junit.eval("//testsuite[@name='good']/testcase[@name='b']/skipped/@message"));
  EXPECT_EQ((std::vector<unsigned>{1, 0, 1, 0, 1, 0}), summary.rows["good"].counts);
  // A failure marked TODO with status 0 is an expected failure; "# SKIP:"
  // is a skip whose reason leaves out the colon.
  EXPECT_EQ((std::vector<unsigned>{0, 0, 1, 0, 0, 0}), summary.rows["todo"].counts);
  EXPECT_EQ((std::vector<unsigned>{1, 0, 0, 0, 1, 0}), summary.rows["skip-colon"].counts);
  EXPECT_EQ("no device",
            junit.eval("//testsuite[@name='skip-colon']/testcase[@name='b']/skipped/@message"));
  // A whole-program skip is one skipped case carrying the reason.
  EXPECT_EQ(
      "no hugetlb support",
      junit.eval("//testsuite[@name='skip-all']/testcase[@name='skip-all']/skipped/@message"));
  // A counted skip without a name is named by its number.
  EXPECT_EQ(
      "pool too small",
      junit.eval("//testsuite[@name='skip-counted']/testcase[@name='result 1']/skipped/@message"));
  // The run's kernel and start.
  EXPECT_NE(
      "",
      junit.eval("//testsuite[@name='good']/properties/property[@name='kernel.release']/@value"));

  // Each program's streams, byte for byte.
  EXPECT_EQ("1..1\nok 1 a", zt::read_file(results.path() + "/no-final-newline.tap"));
  EXPECT_EQ("", zt::read_file(results.path() + "/good.log"));

  // Nothing a program left behind survives the run.
  pid_t child = announced_child(zt::read_file(results.path() + "/leave-child.tap"));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(process_gone(child)) << child;
}

TEST(Runner, StopsProgramsThatRunPastTheirTimeLimit) {
  TempDir programs, results;
  zrt::make_fixture_dir(programs.path(), {"hang", "hang-stopped", "hang-stubborn", "good"});
  zt::RunResult r = zt::run({zrt::runner(), "--programs", programs.path(), "--results",
                             results.path(), "--timeout", "2", "--grace", "1"});
  EXPECT_EQ(1, r.exit_code()) << r.out << r.err;
  zrt::Summary summary = zrt::parse_summary(r.out);
  const std::vector<std::string> overran = {"ran past the time limit of 2 s and was stopped",
                                            "TAP: plan 1..1 but 0 results"};
  // SIGTERM first, so a program can put the machine back ...
  EXPECT_EQ("SIGTERM", summary.rows["hang"].exit);
  EXPECT_EQ(overran, summary.notes["hang"]);
  // ... also one that was stopped (SIGCONT goes with it) ...
  EXPECT_EQ("SIGTERM", summary.rows["hang-stopped"].exit);
  EXPECT_EQ(overran, summary.notes["hang-stopped"]);
  // ... then SIGKILL for one that ignores it, and for what it started in
  // a process group of its own.
  EXPECT_EQ("SIGKILL", summary.rows["hang-stubborn"].exit);
  EXPECT_EQ(overran, summary.notes["hang-stubborn"]);
  pid_t child = announced_child(zt::read_file(results.path() + "/hang-stubborn.tap"));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(process_gone(child)) << child;
  // The run goes on after them.
  EXPECT_EQ("PASS", summary.rows["good"].result);
}

TEST(Runner, StopRequestEndsTheRunAndNamesWhatDidNotRun) {
  TempDir programs, results;
  zrt::make_fixture_dir(programs.path(), {"stop-runner", "good"});
  zt::RunResult r = zt::run(
      {zrt::runner(), "--programs", programs.path(), "--results", results.path(), "--grace", "1"});
  EXPECT_EQ(1, r.exit_code()) << r.out << r.err;
  zrt::Summary summary = zrt::parse_summary(r.out);
  EXPECT_EQ("SIGTERM", summary.rows["stop-runner"].exit);
  EXPECT_EQ((std::vector<std::string>{"stopped because zute-run received SIGTERM",
                                      "TAP: plan 1..1 but 0 results"}),
            summary.notes["stop-runner"]);
  EXPECT_EQ("NOTRUN", summary.rows["good"].result);
  EXPECT_EQ(std::vector<std::string>{"not run: zute-run received SIGTERM"}, summary.notes["good"]);
  Junit junit(results.path() + "/junit.xml");
  EXPECT_EQ("not run: zute-run received SIGTERM",
            junit.eval("//testsuite[@name='good']/testcase/failure/@message"));
  EXPECT_EQ("", zrt::schema_problems(results.path() + "/junit.xml"));
}

TEST(Runner, GivesEachTestTheStandardErrorWrittenDuringIt) {
  TempDir programs, results;
  zrt::make_fixture_dir(programs.path(), {"interleave"});
  zt::RunResult r =
      zt::run({zrt::runner(), "--programs", programs.path(), "--results", results.path()});
  EXPECT_EQ(1, r.exit_code());
  Junit junit(results.path() + "/junit.xml");
  std::string suite = "//testsuite[@name='interleave']";
  EXPECT_EQ("# report one\n", junit.eval(suite + "/testcase[@name='first']/failure"));
  EXPECT_EQ("report one", junit.eval(suite + "/testcase[@name='first']/failure/@message"));
  EXPECT_EQ("# report two\n", junit.eval(suite + "/testcase[@name='second']/system-err"));
  EXPECT_EQ("absent", junit.eval(suite + "/testcase[@name='third']/skipped/@message"));
  EXPECT_EQ("# report three\n", junit.eval(suite + "/testcase[@name='third']/system-err"));
  EXPECT_EQ("# after the last result\n", junit.eval(suite + "/system-err"));
  EXPECT_EQ("# report one\n# report two\n# report three\n# after the last result\n",
            zt::read_file(results.path() + "/interleave.log"));
}

// The files in dir, by name, in order.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A results directory used again holds the files of the last run only:
// none of a program that run left out or did not reach. Files that are
// not the runner's stay.
TEST(Runner, ReusedResultsDirectoryKeepsNoFileOfAnEarlierRun) {
  TempDir programs, results;
  zrt::make_fixture_dir(programs.path(), {"stop-runner", "good", "interleave"});
  std::ofstream(results.path() + "/notes.txt") << "mine\n";
  struct Step {
    std::vector<std::string> names;  // the programs named to the runner
    std::vector<std::string> files;  // in the directory after the run
  };
  const std::vector<Step> steps = {
      {{"good", "interleave"},
       {"good.log", "good.tap", "interleave.log", "interleave.tap", "junit.xml", "notes.txt"}},
      {{"good"}, {"good.log", "good.tap", "junit.xml", "notes.txt"}},
      // Stopped by the first program, so good is not run.
      {{"stop-runner", "good"}, {"junit.xml", "notes.txt", "stop-runner.log", "stop-runner.tap"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(join(step.names, " "));
    std::vector<std::string> argv = {
        zrt::runner(), "--programs", programs.path(), "--results", results.path(), "--grace", "1"};
    argv.insert(argv.end(), step.names.begin(), step.names.end());
    zt::RunResult r = zt::run(argv);
    EXPECT_TRUE(r.exited()) << r.out << r.err;
    EXPECT_EQ(step.files, files_in(results.path()));
    Junit junit(results.path() + "/junit.xml");
    EXPECT_EQ(static_cast<int>(step.names.size()), junit.count("/testsuites/testsuite"));
  }
  EXPECT_EQ("mine\n", zt::read_file(results.path() + "/notes.txt"));
}

// Expected text of bytes the fixture wrote: XML 1.0 characters as they are,
// every other byte as \xNN.
std::string escaped(const std::string& bytes_text) {
  std::string out;
  for (unsigned char b : bytes_text) {
    if (b == 0x09 || b == 0x0A || b == 0x0D || (b >= 0x20 && b < 0x80)) {
      out += static_cast<char>(b);
    } else {
      char e[8];
      snprintf(e, sizeof e, "\\x%02X", b);
      out += e;
    }
  }
  return out;
}

TEST(Runner, JunitCarriesEveryByteOfAReport) {
  TempDir programs, results;
  zrt::make_fixture_dir(programs.path(), {"bytes"});
  zt::run({zrt::runner(), "--programs", programs.path(), "--results", results.path()});
  std::string xml = results.path() + "/junit.xml";
  EXPECT_EQ("", zrt::schema_problems(xml));
  Junit junit(xml);
  ASSERT_TRUE(junit.loaded());

  // Every byte but the line end; the valid UTF-8 characters é and U+1F600
  // stay, the rest (lone high bytes, an overlong form, a surrogate, U+FFFE,
  // a cut sequence, NUL) become escapes.
  std::string ascii, high;
  for (int b = 1; b < 0x80; b++)
    if (b != '\n') ascii += static_cast<char>(b);
  for (int b = 0x80; b < 0x100; b++) high += static_cast<char>(b);
  std::string report = "# report:" + escaped(ascii) + escaped(high) +
                       "|\xC3\xA9|\xF0\x9F\x98\x80|\\xC0\\xAF|\\xED\\xA0\\x80|\\xEF\\xBF\\xBE|"
                       "\\xE2\\x82|]]>|\\x00\n";
  EXPECT_EQ(report, junit.eval("//testcase[1]/failure"));
  EXPECT_EQ(report.substr(2, report.size() - 3), junit.eval("//testcase[1]/failure/@message"));
  EXPECT_EQ("name<&\"'>\t\\x01\xC3\xA9\\xFF", junit.eval("//testcase[1]/@name"));
}

struct CommandCase {
  const char* what;
  std::vector<std::string> args;  // after --programs DIR
  int status;
  std::string out;
  std::string err;
};

TEST(Runner, CommandLine) {
  TempDir programs, empty;
  zrt::make_fixture_dir(programs.path(), {"good", "skip-all"});
  const std::string usage_start = "Usage: zute-run [--programs DIR]";
  const std::vector<CommandCase> cases = {
      {"list", {"--list"}, 0, "good      fixture case good\nskip-all  fixture case skip-all\n", ""},
      {"unknown program",
       {"good", "nope"},
       2,
       "",
       "zute-run: unknown program 'nope' (the programs are: good, skip-all)\n"},
      {"named twice", {"good", "good"}, 2, "", "zute-run: program 'good' named twice\n"},
      {"zero timeout",
       {"--timeout", "0"},
       2,
       "",
       "zute-run: --timeout wants a whole number of seconds from 1 up, not '0'\n"},
      {"timeout with a unit",
       {"--timeout", "30s"},
       2,
       "",
       "zute-run: --timeout wants a whole number of seconds from 1 up, not '30s'\n"},
      // Up to a year (366 days), far from overflow.
      {"timeout past a year",
       {"--timeout", "31622401"},
       2,
       "",
       "zute-run: --timeout wants a whole number of seconds from 1 up, not '31622401'\n"},
      {"grace past a year",
       {"--grace", "31622401"},
       2,
       "",
       "zute-run: --grace wants a whole number of seconds from 1 up, not '31622401'\n"},
      {"a year's timeout and grace",
       {"--timeout", "31622400", "--grace", "31622400", "--list"},
       0,
       "good      fixture case good\nskip-all  fixture case skip-all\n",
       ""},
      {"word grace",
       {"--grace", "soon"},
       2,
       "",
       "zute-run: --grace wants a whole number of seconds from 1 up, not 'soon'\n"},
      {"list with names", {"--list", "good"}, 2, "", "zute-run: --list takes no program names\n"},
      {"restore with more",
       {"--restore"},
       2,
       "",
       "zute-run: --restore takes no other option and no program\n"},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {zrt::runner(), "--programs", programs.path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    zt::RunResult r = zt::run(argv);
    EXPECT_EQ(c.status, r.exit_code());
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
  }

  zt::RunResult r = zt::run({zrt::runner(), "--programs", empty.path()});
  EXPECT_EQ(2, r.exit_code());
  EXPECT_EQ("zute-run: cannot read " + empty.path() +
                "/programs.list: No such file or directory (name the program directory with "
                "--programs)\n",
            r.err);

  // The records of changes are root's: another user cannot put anything back.
  r = zt::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
               zrt::runner(), "--restore"});
  EXPECT_EQ(2, r.exit_code());
  EXPECT_EQ(
      "zute-run: --restore needs root: the machine lock and the records of changes are root's\n",
      r.err);

  r = zt::run({zrt::runner(), "--bogus"});
  EXPECT_EQ(2, r.exit_code());
  EXPECT_NE(std::string::npos, r.err.find(usage_start)) << r.err;

  // Chosen programs run in the order named, and only they.
  r = zt::run({zrt::runner(), "--programs", programs.path(), "skip-all", "good"});
  EXPECT_EQ(0, r.exit_code()) << r.out;
  EXPECT_EQ((std::vector<std::string>{"skip-all", "good"}), zrt::parse_summary(r.out).order);
}

// ---- the runner's own output lost ----

struct LostOutputCase {
  const char* what;
  std::vector<std::string> wrapper;  // runs zute-run (the argument after it) with its arguments
  std::string shim;
  int status;
  std::string err;  // every line on standard error; @ stands for the results directory
  bool ran;         // the programs ran (and their results were kept)
};

// Standard output that cannot be written (a full device, a closed
// descriptor, a pipe without a reader) or a results file that cannot be
// written: one line on standard error, status 1, and no program left
// running; the run goes on, so that what can be kept is. Too few
// descriptors to watch a program: refused before one starts.
TEST(Runner, LostOutputIsSaidOnceAndFailsTheRun) {
  TempDir programs;
  zrt::make_fixture_dir(programs.path(), {"good", "leave-child"});
  const std::string shell = "/bin/sh";
  const std::string full = "exec \"$0\" \"$@\" >/dev/full";
  const std::string closed = "exec \"$0\" \"$@\" >&-";
  const std::string few = "ulimit -n 8; exec \"$0\" \"$@\"";
  // A pipe whose reading end is closed before the runner starts.
  const std::string no_reader = "pipe(R, W); close R; open STDOUT, '>&', \\*W or die; exec @ARGV";
  const std::vector<LostOutputCase> cases = {
      {"standard output on /dev/full",
       {shell, "-c", full},
       "",
       1,
       "zute-run: cannot write to standard output: No space left on device\n",
       true},
      {"standard output closed",
       {shell, "-c", closed},
       "",
       1,
       "zute-run: cannot write to standard output: Bad file descriptor\n",
       false},
      {"standard output a pipe without a reader",
       {"/usr/bin/perl", "-e", no_reader},
       "",
       1,
       "zute-run: cannot write to standard output: Broken pipe\n",
       true},
      {"a results file that cannot be written",
       {},
       "write_einval=leave-child.tap",
       1,
       "zute-run: results incomplete: @/leave-child.tap: Invalid argument\n",
       true},
      {"too few descriptors",
       {shell, "-c", few},
       "",
       2,
       "zute-run: too few descriptors: the limit is 8 (ulimit -n), and zute-run needs 64 to "
       "watch, record and stop every program it starts\n",
       false},
  };
  for (const LostOutputCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir results;
    std::vector<std::string> argv = c.wrapper;
    argv.insert(argv.end(), {zrt::runner(), "--programs", programs.path(), "--results",
                             results.path(), "--grace", "1"});
    zt::RunResult r = zt::run(argv, {.shim = c.shim, .timeout_s = 60});
    EXPECT_EQ(c.status, r.exit_code()) << r.out;
    EXPECT_EQ(std::regex_replace(c.err, std::regex("@"), results.path()), r.err);
    EXPECT_EQ(std::vector<pid_t>{}, r.leftovers);
    std::string tap = zt::read_file(results.path() + "/good.tap");
    EXPECT_EQ(c.ran, !tap.empty()) << tap;
    // What a program left behind was ended all the same.
    pid_t child = announced_child(zt::read_file(results.path() + "/leave-child.tap"));
    if (child > 0) {
      EXPECT_TRUE(process_gone(child)) << child;
    }
  }
}

}  // namespace
