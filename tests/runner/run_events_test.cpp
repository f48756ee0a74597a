// The run's consumer fed from scripted event sources: no process, no qemu.
// Each sequence of events, as a run here or in a booted kernel would send
// it, against the console lines, the summary, junit.xml and the exit
// status it must give.
#include "report/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "report/console_report.h"
#include "report/results_dir.h"
#include "report/results_files.h"
#include "runner_helpers.h"
#include "support/support.h"

namespace {

using zrun::RunEnd;
using zt::TempDir;

// What a function writes on standard output and standard error.
struct Captured {
  // Each stream is read back whole from its own file, so the order between the two streams is not
  // kept.
  std::string out, err;
};

// Swaps file descriptors 1 and 2 for files in a temporary directory while body runs, so stdio
// output and direct writes to the descriptors both land there. The swap covers the whole process,
// gtest's own prints included.
Captured capture(const std::function<void()>& body) {
  TempDir dir;
  // Text already buffered must go out first, or it would be flushed into the files below and
  // counted as body's.
  fflush(stdout);
  fflush(stderr);
  // Duplicates keep the real outputs open, since dup2 below closes what 1 and 2 referred to.
  int saved_out = dup(1), saved_err = dup(2);
  int out = open((dir.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open((dir.path() + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(out, 1);
  dup2(err, 2);
  body();
  // Must come before the descriptors are restored: what body left in stdio's buffers would
  // otherwise reach the real output and be missing from the result.
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  // Descriptors 1 and 2 stay open; only the four extra ones are closed.
  for (int fd : {saved_out, saved_err, out, err}) close(fd);
  // The return value is built before dir is destroyed, so the files can still be read.
  return {zt::read_file(dir.path() + "/out"), zt::read_file(dir.path() + "/err")};
}

// The order matters: SequenceCase::failures is matched to these by index, and the expected "2
// programs" lines rest on there being two.
const std::vector<zrun::Program> PROGRAMS = {{"alpha", "the first", false},
                                             {"beta", "the second", false}};

// No start time is set, so the expected header shows 1970-01-01T00:00:00Z. The machine is set as
// well, but only the header of a booted run is expected to print it.
zrun::RunInfo here_info() {
  zrun::RunInfo info;
  info.kernel = "6.1.0-28-amd64";
  info.hostname = "host";
  info.programs_from = "/programs";
  info.machine = "x86_64";
  return info;
}

// Differs from here_info() in where the programs come from and in having a qemu and a boot time.
// 4.25 is exact in binary, so printing one decimal rounds the tie to even, giving the "booted in
// 4.2 s" of the expected header.
zrun::RunInfo booted_info() {
  zrun::RunInfo info = here_info();
  info.programs_from = "/guest";
  info.qemu = "/usr/bin/qemu-system-x86_64";
  info.boot_seconds = 4.25;
  return info;
}

// The default of 0.5 seconds is what the expected PASS and FAIL lines show as "0.50 s".
zrun::ProgramEnd exited(int status, double seconds = 0.5) {
  return {.exit_code = status, .seconds = seconds};
}

// One scripted event.
using Event = std::function<void(zrun::RunEvents&)>;

// Captures info by value, because the event is called after the caller's temporary, such as
// here_info(), is gone.
Event started(const zrun::RunInfo& info) {
  return [info](zrun::RunEvents& e) { e.run_started(info); };
}
// An empty end scripts a program that started and wrote something but was never seen to end. The
// lambda copies the pointers and not the text, so name and tap must outlive the event; string
// literals do.
Event program(const char* name, const char* tap, std::optional<zrun::ProgramEnd> end) {
  return [=](zrun::RunEvents& e) {
    e.program_started(name);
    e.program_output(tap, "");
    if (end) e.program_ended(*end);
  };
}
Event ended(RunEnd end) {
  return [end](zrun::RunEvents& e) { e.run_ended(end); };
}

// Both outputs name their one test "works", so a pass in one run and a failure in another pair up
// as the same test.
const char* PASSING = "1..1\nok 1 works\n";
// The text after "#" is the reason: it is expected back as the junit failure message "broken".
const char* FAILING = "1..1\nnot ok 1 works # broken\n";

// What one fed run left behind: its console text, its exit status and the place of its junit.xml.
struct Fed {
  Captured console;
  int status;
  // Lies inside the caller's results directory, so it can be read only while that TempDir lives.
  std::string junit;  // the path
};

// Feeds events to a run with a console and a results directory.
Fed feed(const std::vector<Event>& events, const TempDir& results,
         std::optional<std::vector<zrun::Expectation>> expectations = std::nullopt) {
  Fed o;
  // The whole life of the run and its reports happens inside the capture, so whatever they print
  // is caught. The void lambda also makes ASSERT_TRUE usable, as it returns without a value and
  // feed itself could not.
  o.console = capture([&] {
    zrun::RunSetup setup{PROGRAMS, true, expectations, {}, false};
    // The same name the tests give parse_expectations, so the closing "expectations from known"
    // and references such as "known:2" agree.
    if (expectations) setup.expect_files = {"known"};
    // Built before setup is moved into the run below, as it reads setup.expect_files.
    zrun::ConsoleReport console(PROGRAMS, {}, setup.expect_files);
    zrun::ResultsFiles files(results.path());
    std::string error;
    // The directory is prepared before the first event; on failure the lambda returns and no event
    // is sent.
    ASSERT_TRUE(files.prepare(PROGRAMS, error)) << error;
    // The run gets pointers to both reports. They are declared before it and so destroyed after
    // it.
    zrun::Run run(std::move(setup), {&console, &files});
    for (const Event& event : events) event(run);
    // Read only after the last event, since the status depends on how the run ended.
    o.status = run.exit_status();
  });
  o.junit = results.path() + "/junit.xml";
  return o;
}

struct SequenceCase {
  const char* what;
  std::vector<Event> events;
  // 1 when a program failed or did not run, or the run was stopped; 2 when the run could not be
  // judged.
  int status;
  // Other lines may stand between these; only presence and order are checked.
  std::vector<std::string> lines;  // console lines that must be there, in this order
  std::string err;                 // standard error, whole
  // The last line starting with "# ==== " after the summary's heading, as parse_summary finds it.
  std::string last_line;
  // junit.xml: per program, its failure message ("" for none).
  std::vector<std::string> failures;
  // A run that never started with status 2 (the kernel did not reach the
  // suite, or the harness could not run it) is a failed boot case too.
  bool boot_case = false;
};

TEST(RunEvents, EachSequenceGivesItsConsoleSummaryJunitAndStatus) {
  // Both programs get this note when the stop comes before run_started, as neither had begun.
  const std::string stopped = "not run: zute-run received SIGINT";
  // One text is expected in three places: after "zute-run: " on standard error, after "could not
  // be watched: " for the program under way, and after "not run: " for the one that never started.
  const std::string hung = "the guest stopped answering; the machine was stopped";
  // The kernel's line, repeated in the end's message and as the first line of its account. The
  // program under way is expected to say "while it ran", the one not reached "during the run".
  const std::string panic = "[  9.0] Kernel panic - not syncing: sysrq triggered crash";
  // A program cut off midway counts as failed, one never started as not run. The cut-off one's
  // junit message also tells how its TAP fell short: "1..3" followed by two results adds "; TAP:
  // plan 1..3 but 2 results", while its console note leaves that out.
  const std::vector<SequenceCase> cases = {
      {"a normal run here",
       {started(here_info()), program("alpha", PASSING, exited(0)),
        program("beta", FAILING, exited(1)), ended({RunEnd::How::finished, 0, {}, {}})},
       1,
       {"# zute-run: 2 programs from /programs on kernel 6.1.0-28-amd64, started "
        "1970-01-01T00:00:00Z",
        "# ---- alpha: the first", "ok 1 works", "# ---- alpha: PASS, exit status 0, 0.50 s",
        "# ---- beta: the second", "not ok 1 works # broken",
        "# ---- beta: FAIL, exit status 1, 0.50 s"},
       "",
       "# ==== 2 programs: 1 passed, 1 failed, 0 skipped",
       {"", "broken"}},
      {"the same run in a booted kernel",
       {started(booted_info()), program("alpha", PASSING, exited(0)),
        program("beta", FAILING, exited(1)), ended({RunEnd::How::finished, 0, {}, {}})},
       1,
       {"# zute-run: 2 programs from /guest on kernel 6.1.0-28-amd64 (x86_64, "
        "/usr/bin/qemu-system-x86_64 with TCG, booted in 4.2 s), started 1970-01-01T00:00:00Z",
        "# ---- beta: FAIL, exit status 1, 0.50 s"},
       "",
       "# ==== 2 programs: 1 passed, 1 failed, 0 skipped",
       {"", "broken"}},
      {"stopped while the kernel booted",
       {ended({RunEnd::How::stopped, SIGINT, {}, {}})},
       1,
       {"# alpha   NOTRUN      0     0     0     0     0     0      -      0.00",
        "# alpha: " + stopped, "# beta: " + stopped},
       "zute-run: stopped by SIGINT while the kernel booted\n",
       "# ==== 2 programs: 0 passed, 0 failed, 0 skipped, 2 not run",
       {stopped, stopped}},
      {"stopped in the first program",
       {started(here_info()), program("alpha", "1..1\n", std::nullopt),
        ended({RunEnd::How::stopped, SIGTERM, {}, {}})},
       1,
       {"# alpha: stopped because zute-run received SIGTERM",
        "# beta: not run: zute-run received SIGTERM"},
       "",
       "# ==== 2 programs: 0 passed, 1 failed, 0 skipped, 1 not run",
       {"stopped because zute-run received SIGTERM; TAP: plan 1..1 but 0 results",
        "not run: zute-run received SIGTERM"}},
      // The harness lost the guest: nothing sure of the kernel, so the
      // run cannot be judged (2), and the program could not be watched.
      {"a program that never ends",
       {started(booted_info()), program("alpha", "1..2\nok 1 a\n", std::nullopt),
        ended({RunEnd::How::harness, 0, hung, {"[  9.0] rcu: stall"}})},
       2,
       {"# alpha: could not be watched: " + hung, "# beta: not run: " + hung},
       "zute-run: " + hung + "\nzute-run: the console's last lines:\n  [  9.0] rcu: stall\n",
       "# ==== 2 programs: 0 passed, 1 failed, 0 skipped, 1 not run",
       {"could not be watched: " + hung + "; TAP: plan 1..2 but 1 result", "not run: " + hung}},
      // A kernel that goes down under a program has failed it (1), in the
      // kernel's own words; the rest could not run.
      {"the kernel panics in a program",
       {started(booted_info()), program("alpha", "1..3\nok 1 a\nok 2 b\n", std::nullopt),
        ended({RunEnd::How::died,
               0,
               "the kernel went down during the run: " + panic,
               {},
               {panic, "[  9.1] CPU: 1 PID: 80 Comm: alpha"}})},
       1,
       {"# alpha: the kernel went down while it ran: " + panic,
        "# beta: not run: the kernel went down during the run: " + panic},
       "zute-run: the kernel went down during the run: " + panic +
           "\nzute-run: the kernel's own account:\n  " + panic +
           "\n  [  9.1] CPU: 1 PID: 80 Comm: alpha\n",
       "# ==== 2 programs: 0 passed, 1 failed, 0 skipped, 1 not run",
       {"the kernel went down while it ran: " + panic + "; TAP: plan 1..3 but 2 results",
        "not run: the kernel went down during the run: " + panic}},
      {"a program the guest passed over",
       {started(booted_info()), program("beta", PASSING, exited(0)),
        ended({RunEnd::How::finished, 0, {}, {}})},
       1,
       {"# ---- beta: PASS, exit status 0, 0.50 s", "# alpha: not run: the run passed it over"},
       "",
       "# ==== 2 programs: 1 passed, 0 failed, 0 skipped, 1 not run",
       {"not run: the run passed it over", ""}},
      // Every program had ended when the stop came: the run still did not
      // end as asked, and says so by its status.
      {"stopped after the last program ended",
       {started(here_info()), program("alpha", PASSING, exited(0)),
        program("beta", PASSING, exited(0)), ended({RunEnd::How::stopped, SIGTERM, {}, {}})},
       1,
       {"# ---- beta: PASS, exit status 0, 0.50 s"},
       "",
       "# ==== 2 programs: 2 passed, 0 failed, 0 skipped",
       {"", ""}},
      {"a kernel that booted but could not run the suite",
       {started(booted_info()),
        ended({RunEnd::How::no_suite,
               0,
               "the suite could not run inside the guest: line 1: cannot read 'timeout 0'",
               {}})},
       2,
       {"# alpha: not run: the suite could not run inside the guest: line 1: cannot read "
        "'timeout 0'"},
       "zute-run: the suite could not run inside the guest: line 1: cannot read 'timeout 0'\n",
       "# ==== 2 programs: 0 passed, 0 failed, 0 skipped, 2 not run",
       {"not run: the suite could not run inside the guest: line 1: cannot read 'timeout 0'",
        "not run: the suite could not run inside the guest: line 1: cannot read 'timeout 0'"},
       true},
      {"a kernel that never reached the suite",
       {ended({RunEnd::How::not_booted, 0, "the kernel did not reach the suite within 9 s", {}})},
       2,
       {"# beta: not run: the kernel did not reach the suite within 9 s"},
       "zute-run: the kernel did not reach the suite within 9 s\n",
       "# ==== 2 programs: 0 passed, 0 failed, 0 skipped, 2 not run",
       {"not run: the kernel did not reach the suite within 9 s",
        "not run: the kernel did not reach the suite within 9 s"},
       true},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each case, so an earlier case's junit.xml cannot stand in for this
    // one's.
    TempDir results;
    Fed o = feed(c.events, results);
    EXPECT_EQ(c.status, o.status);
    std::vector<std::string> lines = zt::lines(o.console.out);
    auto at = lines.begin();
    for (const std::string& want : c.lines) {
      // Searching on from the previous match is what enforces the order. After a miss, at stays at
      // the end, so every later line of the case is reported as well; the first report is the one
      // to read.
      at = std::find(at, lines.end(), want);
      EXPECT_NE(lines.end(), at) << "missing or out of order: " << want << "\n" << o.console.out;
    }
    EXPECT_EQ(c.err, o.console.err);
    zrt::Summary s = zrt::parse_summary(o.console.out);
    EXPECT_EQ(c.last_line, s.last_line);
    // Every program has its testsuite, the ones not run included; a kernel
    // that never reached the suite is a failed boot case besides.
    zrt::Junit junit(o.junit);
    // Stops here without a document: eval would answer "(no document)" and count would throw on
    // it.
    ASSERT_TRUE(junit.loaded());
    EXPECT_EQ("", zrt::schema_problems(o.junit));
    ASSERT_EQ(static_cast<int>(PROGRAMS.size()), junit.count("//testsuite[@name!='boot']"));
    // Cuts the 10 characters of "zute-run: " from the front and the newline from the end, 11 in
    // all, leaving the bare message. This needs a boot case's err to be a single line. Without a
    // boot suite XPath's string() gives "", which is what the other cases expect.
    EXPECT_EQ(c.boot_case ? c.err.substr(10, c.err.size() - 11) : "",
              junit.eval("string(//testsuite[@name='boot']/testcase/failure/@message)"));
    for (size_t i = 0; i < PROGRAMS.size(); i++) {
      std::string suite = "//testsuite[@name='" + PROGRAMS[i].name + "']";
      // string() takes the first matching node, so this is the program's first failure message, or
      // "" if it has none.
      EXPECT_EQ(c.failures[i], junit.eval("string(" + suite + "/testcase/failure/@message)"))
          << PROGRAMS[i].name;
    }
  }
}

// Expectations judge results, not where they came from: the same results
// from a run here and from a booted kernel are classified alike.
TEST(RunEvents, ExpectationsClassifyALocalAndABootedRunAlike) {
  std::vector<zrun::Expectation> known;
  std::string error;
  ASSERT_TRUE(
      zrun::parse_expectations("beta works fail kernel < 6.18 # broken before 6.18\n"
                               "alpha skip\n",
                               "known", known, error))
      << error;
  // Index 0 holds the run here, index 1 the booted one.
  std::vector<std::string> closing[2];
  int status[2];
  std::string junit[2];
  const zrun::RunInfo infos[2] = {here_info(), booted_info()};
  for (int i = 0; i < 2; i++) {
    TempDir results;
    Fed o = feed({started(infos[i]), program("alpha", PASSING, exited(0)),
                  program("beta", FAILING, exited(1)), ended({RunEnd::How::finished, 0, {}, {}})},
                 results, known);
    std::vector<std::string> lines = zt::lines(o.console.out);
    // Keeps everything from the expectations heading to the end. If the heading is missing, the
    // list is empty and the comparison below fails.
    auto from = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.starts_with("# ==== exp"); });
    closing[i].assign(from, lines.end());
    status[i] = o.status;
    zrt::Junit j(o.junit);
    // A failure that was expected is looked for under skipped, not under failure.
    junit[i] = j.eval("string(//testsuite[@name='beta']/testcase/skipped/@message)");
  }
  // beta's failure is the one "as expected". alpha passed where a skip was expected, which counts
  // as fixed and not as a regression.
  EXPECT_EQ((std::vector<std::string>{
                "# ==== expectations from known: 1 as expected, 0 regressions, 1 fixed, "
                "0 new skips",
                "# fixed: alpha works: pass, expected skip (known:2)"}),
            closing[0]);
  EXPECT_EQ(closing[0], closing[1]);
  // beta exited with 1, yet the run succeeds, because its failure is a known one.
  EXPECT_EQ(0, status[0]);
  EXPECT_EQ(status[0], status[1]);
  EXPECT_EQ("known failure (known:1: broken before 6.18): broken", junit[0]);
  EXPECT_EQ(junit[0], junit[1]);
}

// A run that was stopped fails even when its expectations accept every
// program's outcome, the programs it never reached included: what was
// asked was not done.
TEST(RunEvents, AStoppedRunFailsWhateverItsExpectationsAccept) {
  std::vector<zrun::Expectation> known;
  std::string error;
  // Each line names a program and no test, and must accept whatever becomes of it: failed, passed
  // or not run.
  ASSERT_TRUE(zrun::parse_expectations("alpha flaky\nbeta flaky\n", "known", known, error))
      << error;
  struct Case {
    const char* what;
    std::vector<Event> events;
    std::string closing;
  };
  // The stop comes at three moments: with a program under way, with none left to run, and before
  // any could start.
  const std::vector<Case> cases = {
      {"in the first program",
       {started(here_info()), program("alpha", "1..1\n", std::nullopt),
        ended({RunEnd::How::stopped, SIGTERM, {}, {}})},
       "# ==== 2 programs: 0 passed, 1 failed, 0 skipped, 1 not run"},
      {"after the last program",
       {started(here_info()), program("alpha", PASSING, exited(0)),
        program("beta", PASSING, exited(0)), ended({RunEnd::How::stopped, SIGTERM, {}, {}})},
       "# ==== 2 programs: 2 passed, 0 failed, 0 skipped"},
      {"while the kernel booted",
       {ended({RunEnd::How::stopped, SIGINT, {}, {}})},
       "# ==== 2 programs: 0 passed, 0 failed, 0 skipped, 2 not run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir results;
    Fed o = feed(c.events, results, known);
    // The expectations report no regression in any of these cases, so only the stop can account
    // for the 1.
    EXPECT_EQ(1, o.status);
    std::vector<std::string> lines = zt::lines(o.console.out);
    // Looked up in the whole output, because the expectations line also starts with "# ==== " and
    // parse_summary's last_line would hold that later one.
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), c.closing)) << o.console.out;
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(),
                                     "# ==== expectations from known: 2 as expected, 0 "
                                     "regressions, 0 fixed, 0 new skips"))
        << o.console.out;
  }
}

// --compare reads any two results directories: here, one written by a run
// on this machine and one by a run in a booted kernel.
TEST(RunEvents, CompareTakesALocalAndABootedRun) {
  // Both directories must live until compare_dirs has read them.
  TempDir here, booted;
  zrun::RunInfo guest = booted_info();
  // A different kernel lets the "old:" and "new:" lines show that each version was read from its
  // own directory.
  guest.kernel = "6.18.0";
  // The result is dropped: only the files left in the directory matter here.
  feed({started(here_info()), program("alpha", PASSING, exited(0)),
        program("beta", FAILING, exited(1)), ended({RunEnd::How::finished, 0, {}, {}})},
       here);
  // The outcomes are swapped between the runs. Each program therefore changes twice, once for its
  // test "works" and once for itself, which gives "regression 2, fixed 2".
  feed({started(guest), program("alpha", FAILING, exited(1)), program("beta", PASSING, exited(0)),
        ended({RunEnd::How::finished, 0, {}, {}})},
       booted);
  std::string output, error;
  // The first directory is the old side, the second the new; with regressions found, the expected
  // result is 1.
  EXPECT_EQ(1, zrun::compare_dirs(here.path(), booted.path(), false, output, error)) << error;
  EXPECT_EQ("old: " + here.path() + " (kernel 6.1.0-28-amd64)\n" + "new: " + booted.path() +
                " (kernel 6.18.0)\n" +
                "regression: alpha works: pass -> fail (broken)\n"
                "regression: alpha (the program itself): pass -> fail\n"
                "fixed: beta works: fail (broken) -> pass\n"
                "fixed: beta (the program itself): fail -> pass\n"
                "differences: regression 2, fixed 2, now skipped 0, no longer skipped 0, skip "
                "reason changed 0, new 0, vanished 0\n",
            output);
}

}  // namespace
