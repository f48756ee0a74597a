// The KCIDB report: scripted runs judged by Run, written as KCIDB and
// checked against the schema of KCIDB 5.3 (a copy in tests/kcidb) by
// tests/kcidb/check-kcidb, which also prints each test's path and status;
// then local runs of the runner on stand-in programs.
#include "report/kcidb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/arch.h"
#include "judge/expect.h"
#include "report/results_files.h"
#include "report/run.h"
#include "runner/runner_helpers.h"
#include "runner/scripted.h"
#include "support/support.h"

namespace {

using zrt::exited;
using zrt::killed;
using zrt::Script;
using zrt::Step;
using zrun::RunEnd;

using Checked = zrt::KcidbCheck;

Checked check(const std::string& path) { return zrt::check_kcidb(path); }

// The run's identifier and where it happens, as its set-up and its info
// event tell the report.
struct KcidbSetup {
  std::string id;
  zrun::RunInfo place;
};

KcidbSetup booted_setup(const std::string& id) {
  KcidbSetup s;
  s.id = id;
  s.place.hostname = "testhost";
  s.place.arch = "x86_64";
  s.place.image = "/boot/vmlinuz-6.1.0-1-amd64";
  s.place.qemu = "/usr/bin/qemu-system-x86_64";
  s.place.cpus = 2;
  s.place.memory_mib = 1024;
  return s;
}

// A scripted run judged by Run, with expectations when given, as KCIDB
// objects (made while the run's expectations, which they point to, live).
zrun::KcidbObjects judged(const Script& script, const std::vector<std::string>& names,
                          const KcidbSetup& kcidb, const std::string& expectations = "") {
  zrun::RunSetup setup{zrt::scripted_programs(names), true, std::nullopt, {}, false};
  setup.place = kcidb.place;
  if (!expectations.empty()) {
    std::string error;
    setup.expectations.emplace();
    EXPECT_TRUE(zrun::parse_expectations(expectations, "known", *setup.expectations, error))
        << error;
    setup.expect_files = {"known"};
  }
  zrun::Run run(std::move(setup), {});
  zrt::play(script, run, kcidb.place);
  zrun::KcidbObjects objects = zrun::kcidb_objects(run.report(), "zute", kcidb.id);
  // The same run gives the same objects: identifiers are stable.
  EXPECT_EQ(zrun::kcidb_objects(run.report(), "zute", kcidb.id).tests, objects.tests);
  return objects;
}

std::string written(const zt::TempDir& dir, const std::string& name,
                    const std::vector<zrun::KcidbObjects>& runs) {
  std::string path = dir.path() + "/" + name, error;
  std::optional<zrun::OutputFile> file = zrun::open_output_file(path, "--kcidb", error);
  EXPECT_TRUE(file && zrun::write_whole_file(*file, zrun::kcidb_document(runs), error)) << error;
  return path;
}

// Every outcome of a result and of a program, as KCIDB statuses: each
// program of one booted run is a case.
struct StatusCase {
  const char* program;
  const char* out;
  zrun::ProgramEnd end;
  std::vector<std::string> statuses;  // "PATH STATUS": the program, then its results
};

TEST(Kcidb, MapsEveryOutcomeToItsStatus) {
  const std::vector<StatusCase> cases = {
      {"passes",
       "1..2\nok 1 a\nok 2 b\n",
       exited(0),
       {"zute.passes PASS", "zute.passes.a PASS", "zute.passes.b PASS"}},
      {"fails",
       "1..2\nok 1 a\nnot ok 2 b\n",
       exited(1),
       {"zute.fails FAIL", "zute.fails.a PASS", "zute.fails.b FAIL"}},
      {"skips-a-test",
       "1..2\nok 1 a\nok 2 b # SKIP no vsock\n",
       exited(0),
       {"zute.skips-a-test PASS", "zute.skips-a-test.a PASS", "zute.skips-a-test.b SKIP"}},
      {"skips-itself", "1..0 # SKIP no hugetlb\n", exited(4), {"zute.skips-itself SKIP"}},
      // The program's own marks: its verdict counts them as passes.
      {"marks-its-own",
       "1..2\nok 1 a # XFAIL known\nok 2 b # TODO later\n",
       exited(0),
       {"zute.marks-its-own PASS", "zute.marks-its-own.a PASS", "zute.marks-its-own.b PASS"}},
      // What a plan promised and never came is missed.
      {"crashes",
       "1..2\nok 1 a\n",
       killed(SIGSEGV),
       {"zute.crashes ERROR", "zute.crashes.a PASS", "zute.crashes.result_2 MISS"}},
      {"crashes-after-a-failure",
       "1..2\nnot ok 1 a\n",
       killed(SIGSEGV),
       {"zute.crashes-after-a-failure FAIL", "zute.crashes-after-a-failure.a FAIL",
        "zute.crashes-after-a-failure.result_2 MISS"}},
      {"overruns",
       "1..1\n",
       {.signal = SIGTERM, .timed_out = true, .time_limit = std::chrono::seconds(300)},
       {"zute.overruns ERROR", "zute.overruns.result_1 MISS"}},
      {"bails-out",
       "1..2\nok 1 a\nBail out! no pool\n",
       exited(1),
       {"zute.bails-out ERROR", "zute.bails-out.a PASS", "zute.bails-out.result_2 MISS"}},
      // A program that skips the rest of its plan misses nothing.
      {"skips-the-rest",
       "1..3\nok 1 a\nok 2 b # SKIP no pool\n",
       exited(4),
       {"zute.skips-the-rest SKIP", "zute.skips-the-rest.a PASS", "zute.skips-the-rest.b SKIP"}},
      {"broken-tap", "ok 1 a\n", exited(0), {"zute.broken-tap ERROR", "zute.broken-tap.a PASS"}},
      {"cannot-start",
       "",
       {.started = false, .start_error = "No such file or directory"},
       {"zute.cannot-start ERROR"}},
      // Path parts keep letters, digits, '_' and '-'; a result without a
      // name is "result N"; a name used again gets its count.
      // A test's name is one part, without the program's name before it.
      {"names",
       "1..5\nok 1 hugetlb anonymous mmap\nok 2\nok 3 hugetlb anonymous mmap\n"
       "ok 4 ns.pidns_fd\nok 5 names.mapped_caller\n",
       exited(0),
       {"zute.names PASS", "zute.names.hugetlb_anonymous_mmap PASS", "zute.names.result_2 PASS",
        "zute.names.hugetlb_anonymous_mmap_2 PASS", "zute.names.ns_pidns_fd PASS",
        "zute.names.mapped_caller PASS"}},
      // zute-run was asked to stop while it ran, and never reached the next.
      {"stopped",
       "1..2\nok 1 a\n",
       {.signal = SIGTERM, .stop_signal = SIGINT},
       {"zute.stopped MISS", "zute.stopped.a PASS", "zute.stopped.result_2 MISS"}},
  };
  Script script;
  std::vector<std::string> names;
  std::vector<std::string> expected = {"boot PASS"};
  for (const StatusCase& c : cases) {
    names.push_back(c.program);
    script.steps.push_back({c.program, c.out, c.end});
    expected.insert(expected.end(), c.statuses.begin(), c.statuses.end());
  }
  names.push_back("not-reached");
  expected.push_back("zute.not-reached MISS");
  script.end = {RunEnd::How::stopped, SIGINT, {}, {}};

  zt::TempDir dir;
  std::string path = written(dir, "statuses.json", {judged(script, names, booted_setup("r"))});
  Checked c = check(path);
  EXPECT_EQ("", c.problems);
  EXPECT_EQ(expected, c.tests);
}

// The place a run happens and how it ends: every file valid, the boot test
// only for a booted kernel, and its status.
TEST(Kcidb, EveryKindOfRunGivesAValidReport) {
  struct Case {
    const char* what;
    Script script;
    bool booted_setup;
    std::vector<std::string> statuses;
  };
  const std::vector<Step> steps = {{"one", "1..1\nok 1 a\n", exited(0)}};
  const std::vector<Case> cases = {
      {"this machine",
       {.steps = steps},
       false,
       {"zute.one PASS", "zute.one.a PASS", "zute.two MISS"}},
      {"a booted kernel",
       {.steps = steps},
       true,
       {"boot PASS", "zute.one PASS", "zute.one.a PASS", "zute.two MISS"}},
      {"a kernel that did not boot",
       {.booted = false,
        .steps = {},
        .end = {RunEnd::How::not_booted,
                0,
                "the kernel did not reach the suite within 1 s",
                {"Kernel panic - not syncing"}}},
       true,
       {"boot FAIL", "zute.one MISS", "zute.two MISS"}},
      {"stopped while it booted",
       {.booted = false, .steps = {}, .end = {RunEnd::How::stopped, SIGTERM, {}, {}}},
       true,
       {"boot MISS", "zute.one MISS", "zute.two MISS"}},
      {"the guest died",
       {.steps = steps, .end = {RunEnd::How::died, 0, "the machine went down", {}}},
       true,
       {"boot PASS", "zute.one PASS", "zute.one.a PASS", "zute.two MISS"}},
  };
  zt::TempDir dir;
  for (const Case& c : cases) {
    KcidbSetup setup = booted_setup("r");
    if (!c.booted_setup) setup.place.image.clear();
    zrun::KcidbObjects objects = judged(c.script, {"one", "two"}, setup);
    Checked checked = check(written(dir, "run.json", {objects}));
    EXPECT_EQ("", checked.problems) << c.what;
    EXPECT_EQ(c.statuses, checked.tests) << c.what;
  }
}

// The object of the test with this id ("boot", "one.2") in a report's
// text: each object is a line of its own.
std::string object_of(const std::string& text, const std::string& id) {
  for (const std::string& line : zt::lines(text))
    if (line.find("\"id\": \"zute:r." + id + "\"") != std::string::npos) return line;
  return "";
}

// What each event of a run means for the kernel: every report valid, each
// test with the status it must have, and the parts of its object that say
// why (ID: the test's id after the run's; TEXT: what its object holds).
TEST(Kcidb, EachEventGivesTheKernelItsStatus) {
  struct Part {
    const char* id;
    std::string text;
  };
  struct Case {
    const char* what;
    Script script;
    std::string expectations;
    std::vector<std::string> statuses;
    std::vector<Part> parts;
    std::vector<Part> absent;
  };
  const std::string panic = "Kernel panic - not syncing: VFS: Unable to mount root fs";
  const std::vector<Case> cases = {
      // zute-run could not set the run up (modules of another release):
      // the harness failed, qemu never started; nothing is said of the
      // kernel.
      {"a set-up error",
       {.booted = false,
        .steps = {},
        .end = {RunEnd::How::not_set_up,
                0,
                "--modules /m holds modules for kernel 6.2.0, but /boot/vmlinuz-6.1.0-1-amd64 is "
                "kernel 6.1.0-1-amd64",
                {}}},
       "",
       {"boot MISS", "zute.one MISS"},
       {{"boot", R"j("comment": "kernel /boot/vmlinuz-6.1.0-1-amd64 not booted: zute-run could )j"
                 R"j(not set up its run (--modules /m holds modules for kernel 6.2.0, )j"},
        {"boot", R"j("log_excerpt": "--modules /m holds modules for kernel 6.2.0)j"}},
       {{"boot", "booted under"}, {"boot", "start_time"}}},
      // A crash after one result of three: the two never reported are
      // missed, and the program's own excerpt says why.
      {"a crash in the middle of the plan",
       {.steps = {{"one", "TAP version 13\n1..3\n# starting\nnot ok 1 a # no vsock\n",
                   killed(SIGSEGV)}}},
       "",
       {"boot PASS", "zute.one FAIL", "zute.one.a FAIL", "zute.one.result_2 MISS",
        "zute.one.result_3 MISS"},
       {{"one", R"j("log_excerpt": "killed by SIGSEGV (Segmentation fault); TAP: plan 1..3 but 1 )j"
                R"j(result\u000anot ok 1 a: no vsock")j"},
        {"one", R"j("signal": "SIGSEGV")j"},
        {"one.1", R"j("log_excerpt": "no vsock\u000a# starting\u000a")j"},
        {"one.2", R"j("comment": "result 2 of the plan 1..3, never reported", )j"
                  R"j("log_excerpt": "never reported: killed by SIGSEGV (Segmentation fault); )j"
                  R"j(TAP: plan 1..3 but 1 result")j"}},
       {{"one.1", "TAP version"}, {"one.1", "1..3"}, {"one", R"j("exit":)j"}}},
      // A kernel that panicked: a failed boot, with its time and the
      // kernel's own lines that say why heading the excerpt.
      {"a failed boot with its panic line",
       {.booted = false,
        .steps = {},
        .end = {RunEnd::How::not_booted,
                0,
                "the kernel went down before it reached the suite: " + panic,
                {"[    9.9] Rebooting in 1 seconds.."},
                {panic, "---[ end Kernel panic - not syncing ]---"}}},
       "",
       {"boot FAIL", "zute.one MISS"},
       {{"boot", R"j("log_excerpt": ")j" + panic +
                     "\\u000a---[ end Kernel panic - not syncing ]---\\u000athe kernel went down "
                     "before it reached the suite: " +
                     panic + "\\u000a[    9.9] Rebooting in 1 seconds..\""},
        {"boot", R"j("comment": "kernel /boot/vmlinuz-6.1.0-1-amd64 did not reach the suite )j"},
        {"boot", R"j("start_time": ")j"},
        {"boot", R"j("duration": )j"}},
       {{"boot", "booted under"}}},
      // A kernel that went down under a program failed that program, whose
      // excerpt starts with the kernel's own lines; the boot passed, the
      // results it never reported are missed.
      {"a panic in the middle of a program",
       {.steps = {{"one", "1..3\nok 1 a\nok 2 b\n", {}, false}},
        .end = {RunEnd::How::died,
                0,
                "the kernel went down during the run: " + panic,
                {},
                {panic, "CPU: 0 PID: 1 Comm: one"}}},
       "",
       {"boot PASS", "zute.one FAIL", "zute.one.a PASS", "zute.one.b PASS",
        "zute.one.result_3 MISS"},
       {{"one",
         R"j("log_excerpt": ")j" + panic +
             "\\u000aCPU: 0 PID: 1 Comm: one\\u000athe kernel went down while it ran: " + panic},
        {"one", R"j("problems": "the kernel went down while it ran: )j" + panic}},
       {}},
      // qemu failed once the kernel had started writing: the harness, not
      // the kernel, so the boot is an error and nothing fails.
      {"qemu failed while the kernel booted",
       {.booted = false,
        .steps = {},
        .end = {RunEnd::How::harness,
                0,
                "/usr/bin/qemu-system-x86_64 ended with signal Killed",
                {"[    0.5] Linux version 6.1.0"}}},
       "",
       {"boot ERROR", "zute.one MISS"},
       {{"boot", R"j("comment": "kernel /boot/vmlinuz-6.1.0-1-amd64 not judged: the harness )j"
                 R"j(failed (/usr/bin/qemu-system-x86_64 ended with signal Killed)")j"}},
       {}},
      // Expectations change no status; each test says how they classed it.
      {"expectations",
       {.steps = {{"one", "1..2\nnot ok 1 a\nnot ok 2 b\n", exited(1)}}},
       "one a fail # known\n",
       {"boot PASS", "zute.one FAIL", "zute.one.a FAIL", "zute.one.b FAIL"},
       {{"one.1", R"j("expectation": {"class": "as expected", "expected": "fail", )j"
                  R"j("by": "known:1: known"})j"},
        {"one.2", R"j("expectation": {"class": "regression"})j"},
        {"one", R"j("exit": 1, )j"},
        {"one", R"j("log_excerpt": "not ok 1 a: not ok\u000anot ok 2 b: not ok")j"}},
       {}},
  };
  zt::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path =
        written(dir, "run.json", {judged(c.script, {"one"}, booted_setup("r"), c.expectations)});
    Checked checked = check(path);
    EXPECT_EQ("", checked.problems);
    EXPECT_EQ(c.statuses, checked.tests);
    std::string text = zt::read_file(path);
    for (const Part& p : c.parts)
      EXPECT_NE(std::string::npos, object_of(text, p.id).find(p.text))
          << p.id << ": " << p.text << "\n"
          << text;
    for (const Part& p : c.absent)
      EXPECT_EQ(std::string::npos, object_of(text, p.id).find(p.text)) << p.id << ": " << p.text;
  }
}

// A plan is the program's word: what it promised beyond its results is
// missed, up to a thousand results, however large the plan.
TEST(Kcidb, APlanThatWasNotKeptIsMissedUpToAThousandResults) {
  Script script{.steps = {{"one", "1..4000000000\nok 1 a\n", killed(SIGSEGV)}}};
  zt::TempDir dir;
  Checked c = check(written(dir, "plan.json", {judged(script, {"one"}, booted_setup("r"))}));
  EXPECT_EQ("", c.problems);
  ASSERT_EQ(1003u, c.tests.size());
  EXPECT_EQ("zute.one.result_2 MISS", c.tests[3]);
  EXPECT_EQ("zute.one.result_1001 MISS", c.tests.back());
}

// A kernel that never reached the suite still named its compiler on the
// console.
TEST(Kcidb, AKernelThatDidNotBootNamesItsCompilerOnTheConsole) {
  Script script{.booted = false,
                .steps = {},
                .end = {RunEnd::How::not_booted, 0, "the machine went down", {}},
                .console =
                    "[    0.000000] Linux version 6.1.0-1-amd64 (b@h) (gcc-12 (Debian "
                    "12.2.0-14) 12.2.0, GNU ld 2.40) #1 SMP\r\n[    0.1] Kernel panic\r\n"};
  zt::TempDir dir;
  std::string path = written(dir, "banner.json", {judged(script, {"one"}, booted_setup("r"))});
  EXPECT_EQ("", check(path).problems);
  EXPECT_NE(std::string::npos,
            zt::read_file(path).find(R"("compiler": "gcc-12 (Debian 12.2.0-14) 12.2.0")"));
}

// The build facts the runner knows: the compiler the kernel's banner
// names, and the configuration it read.
TEST(Kcidb, TheBuildSaysItsCompilerAndConfiguration) {
  KcidbSetup setup = booted_setup("r");
  setup.place.config = "/boot/config-6.1.0-1-amd64";
  Script script{.steps = {{"one", "1..1\nok 1 a\n", exited(0)}}};
  zt::TempDir dir;
  std::string path = written(dir, "build.json", {judged(script, {"one"}, setup)});
  EXPECT_EQ("", check(path).problems);
  std::string text = zt::read_file(path);
  EXPECT_NE(std::string::npos,
            text.find(R"j("compiler": "gcc-12 (Debian 12.2.0-14) 12.2.0", )j"
                      R"j("config_name": "config-6.1.0-1-amd64", "status": "PASS", )j"
                      R"j("misc": {"kernel_release": "6.1.0-1-amd64", )j"
                      R"j("image": "/boot/vmlinuz-6.1.0-1-amd64", )j"
                      R"("config": "/boot/config-6.1.0-1-amd64"}})"))
      << text;
  const std::vector<std::pair<std::string, std::string>> banners = {
      {"Linux version 6.12.1 (user@host) (gcc (Debian 14.2.0-8) 14.2.0, GNU ld 2.43.1) #1 SMP",
       "gcc (Debian 14.2.0-8) 14.2.0"},
      {"Linux version 5.4.0 (b@h) (gcc version 9.3.0 (Ubuntu 9.3.0-17ubuntu1~20.04)) #1 SMP",
       "gcc version 9.3.0 (Ubuntu 9.3.0-17ubuntu1~20.04)"},
      {"Linux version 6.6.0 (me@box) (Debian clang version 16.0.6 (15), Debian LLD 16.0.6) #2",
       "Debian clang version 16.0.6 (15)"},
      {"Linux version 6.1.0 (me@box) #1 SMP", ""},
      {"Linux version 6.1.0 (me@box) (gcc (unclosed", ""},
      {"not a banner", ""},
      {"", ""},
  };
  for (const auto& [banner, compiler] : banners)
    EXPECT_EQ(compiler, zrun::kcidb_compiler(banner)) << banner;
}

TEST(Kcidb, KernelsOfOneRunShareAFileWithDistinctIdentifiers) {
  Script one{.steps = {{"one", "1..1\nok 1 a\n", exited(0)}}};
  Script two{.kernel = "6.1.0-1-arm64", .steps = {{"one", "1..1\nnot ok 1 a\n", exited(1)}}};
  KcidbSetup arm = booted_setup("r-2");
  arm.place.arch = "arm64";
  std::vector<zrun::KcidbObjects> runs = {judged(one, {"one"}, booted_setup("r-1")),
                                          judged(two, {"one"}, arm)};
  zt::TempDir dir;
  std::string path = written(dir, "two.json", runs);
  Checked c = check(path);
  EXPECT_EQ("", c.problems);
  EXPECT_EQ((std::vector<std::string>{"boot PASS", "zute.one PASS", "zute.one.a PASS", "boot PASS",
                                      "zute.one FAIL", "zute.one.a FAIL"}),
            c.tests);
  std::string text = zt::read_file(path);
  for (
      const char* part :
      {R"("id": "zute:r-1", "origin": "zute", "checkout_id": "zute:r-1", "architecture": "x86_64")",
       R"("id": "zute:r-2", "origin": "zute", "checkout_id": "zute:r-2", "architecture": "arm64")",
       R"("id": "zute:r-2.one.1", "origin": "zute", "build_id": "zute:r-2")",
       R"("version": {"major": 5, "minor": 3})"})
    EXPECT_NE(std::string::npos, text.find(part)) << part;
}

// 32-bit programs through a 64-bit kernel's compat layer: the build is
// the kernel's, and says whose programs ran on it; the file stays valid.
TEST(Kcidb, CompatProgramsAreNamedBesideTheKernelsBuild) {
  Script script{.steps = {{"one", "1..1\nok 1 a\n", exited(0)}}};
  KcidbSetup compat = booted_setup("r");
  compat.place.programs_arch = "i386";
  zt::TempDir dir;
  std::string path = written(dir, "compat.json", {judged(script, {"one"}, compat)});
  EXPECT_EQ("", check(path).problems);
  std::string text = zt::read_file(path);
  for (
      const char* part :
      {R"("architecture": "x86_64", "comment": "kernel 6.1.0-1-amd64 (/boot/vmlinuz-6.1.0-1-amd64), with i386 programs")",
       R"("programs_architecture": "i386")"})
    EXPECT_NE(std::string::npos, text.find(part)) << part << "\n" << text;
}

// Expectations change no status; each test says how they classed it.
TEST(Kcidb, ExpectationsAreKeptBesideTheStatus) {
  Script script{.steps = {{"one", "1..2\nnot ok 1 a\nnot ok 2 b\n", exited(1)}}};
  zt::TempDir dir;
  std::string path = written(
      dir, "expect.json",
      {judged(script, {"one"}, booted_setup("r"), "one a fail kernel < 6.18 # no pidns option\n")});
  Checked c = check(path);
  EXPECT_EQ("", c.problems);
  EXPECT_EQ((std::vector<std::string>{"boot PASS", "zute.one FAIL", "zute.one.a FAIL",
                                      "zute.one.b FAIL"}),
            c.tests);
  std::string text = zt::read_file(path);
  EXPECT_NE(std::string::npos,
            text.find(R"("expectation": {"class": "as expected", "expected": "fail", )"
                      R"("by": "known:1: no pidns option"})"));
  EXPECT_NE(std::string::npos, text.find(R"("expectation": {"class": "regression"})"));
}

// The check itself fails on what the database would refuse.
TEST(Kcidb, TheCheckRefusesAnInvalidReport) {
  zt::TempDir dir;
  const std::string path = dir.path() + "/bad.json";
  std::ofstream(path) << R"({"version": {"major": 5, "minor": 3}, "tests": [)"
                      << R"({"id": "zute:x", "origin": "zute", "build_id": "zute:none", )"
                      << R"("path": "zute.a b", "status": "XFAIL"}]})";
  Checked c = check(path);
  EXPECT_NE(std::string::npos, c.problems.find("tests/0/status: 'XFAIL' is not one of"))
      << c.problems;
  EXPECT_NE(std::string::npos, c.problems.find("tests/0/path: 'zute.a b' does not match"))
      << c.problems;
  EXPECT_NE(std::string::npos, c.problems.find("test zute:x: no build zute:none")) << c.problems;
}

TEST(Kcidb, ValuesTheSchemaRefusesAreNamed) {
  EXPECT_EQ("", zrun::kcidb_origin_problem("my_lab2"));
  for (const char* bad : {"", "My-Lab", "lab.x"})
    EXPECT_NE("", zrun::kcidb_origin_problem(bad)) << bad;
  const std::string hash(40, 'a');
  EXPECT_EQ("",
            zrun::kcidb_source_problem({"mainline", hash, "https://git.example/linux.git", "x"}));
  EXPECT_EQ("--kcidb-commit wants the full commit hash, 40 lower-case hex digits",
            zrun::kcidb_source_problem({"", "abc123", "", ""}));
  EXPECT_EQ("--kcidb-commit wants the full commit hash, 40 lower-case hex digits",
            zrun::kcidb_source_problem({"", std::string(40, 'A'), "", ""}));
  EXPECT_EQ("--kcidb-repo wants the repository's https:// URL",
            zrun::kcidb_source_problem({"", "", "git://x/linux.git", ""}));
  EXPECT_EQ("20270115T080000.000250Z-host-1.lab",
            zrun::kcidb_default_id(std::chrono::system_clock::time_point(
                                       std::chrono::microseconds(1'800'000'000'000'250)),
                                   "host-1.lab"));
}

// Each source the command line refuses is one the database refuses too:
// written into a report past the runner's check, the schema names it.
TEST(Kcidb, RefusedSourcesAreThoseTheSchemaRefuses) {
  const std::string hash(40, 'a');
  const std::vector<zrun::KernelSource> refused = {
      {"", hash.substr(1), "", ""},
      {"", hash + "a", "", ""},
      {"", hash.substr(1) + "g", "", ""},
      {"", "", "http://git.example/linux.git", ""},
      {"", "", "HTTPS://git.example/linux.git", ""},
  };
  zt::TempDir dir;
  Script script{.steps = {{"one", "1..1\nok 1 a\n", exited(0)}}};
  for (const zrun::KernelSource& source : refused) {
    SCOPED_TRACE(source.commit + source.repo);
    EXPECT_NE("", zrun::kcidb_source_problem(source));
    KcidbSetup setup = booted_setup("r");
    setup.place.source = source;
    EXPECT_NE("", check(written(dir, "source.json", {judged(script, {"one"}, setup)})).problems);
  }
}

TEST(Kcidb, PathParts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ns.pidns_fsconfig_fd", "ns_pidns_fsconfig_fd"},
      {"hugetlb anonymous mmap", "hugetlb_anonymous_mmap"},
      {"hugepage using SysV shmget/shmat", "hugepage_using_SysV_shmget_shmat"},
      {"x-1_y", "x-1_y"},
      {"a..b", "a__b"},
      {".a.", "_a_"},
      {"", "_"},
      {"\xc3\xa9t\xc3\xa9", "__t__"},
  };
  for (const auto& [name, part] : cases) EXPECT_EQ(part, zrun::kcidb_path_part(name)) << name;
}

// The runner itself on this machine's stand-in programs: --kcidb and the
// source the user tells.
TEST(Kcidb, LocalRunWritesItsReport) {
  zt::TempDir programs, out;
  zrt::make_fixture_dir(programs.path(), {"good", "bail-out", "skip-all", "killed"});
  const std::string file = out.path() + "/kcidb.json", hash(40, 'f');
  zt::RunResult r =
      zt::run({zrt::runner(), "--programs", programs.path(), "--kcidb", file, "--kcidb-id", "job-7",
               "--kcidb-origin", "my_lab", "--kcidb-tree", "stable", "--kcidb-commit", hash,
               "--kcidb-repo", "https://git.example/linux.git", "--kcidb-branch", "linux-6.1.y"});
  EXPECT_EQ(1, r.exit_code()) << r.err;
  Checked c = check(file);
  EXPECT_EQ("", c.problems);
  EXPECT_EQ((std::vector<std::string>{
                "zute.good PASS", "zute.good.a PASS", "zute.good.b SKIP", "zute.good.c PASS",
                "zute.bail-out ERROR", "zute.bail-out.a PASS", "zute.bail-out.result_2 MISS",
                "zute.bail-out.result_3 MISS", "zute.skip-all SKIP", "zute.killed ERROR",
                "zute.killed.a PASS", "zute.killed.result_2 MISS"}),
            c.tests);
  std::string text = zt::read_file(file);
  EXPECT_NE(std::string::npos,
            text.find(R"({"id": "my_lab:job-7", "origin": "my_lab", "comment": "kernel )"));
  EXPECT_NE(std::string::npos,
            text.find(R"("tree_name": "stable", "git_commit_hash": ")" + hash +
                      R"(", "git_repository_url": "https://git.example/linux.git", )"
                      R"("git_repository_branch": "linux-6.1.y"})"));
  EXPECT_NE(std::string::npos, text.find(R"("id": "my_lab:job-7.good.2", )"));
  // The running kernel's compiler, from its banner.
  std::string banner = zt::read_file("/proc/version");
  banner = banner.substr(0, banner.find('\n'));
  ASSERT_NE("", zrun::kcidb_compiler(banner)) << banner;
  EXPECT_NE(std::string::npos, text.find(R"("compiler": ")" + zrun::kcidb_compiler(banner) + "\""))
      << text;
}

// A report that cannot be written at the run's end is lost output: the
// run says so once and fails, however its programs did. Here the report's
// directory is there when the run starts and gone when it ends (a program
// of the run removes it).
TEST(Kcidb, AReportThatCannotBeWrittenFailsTheRun) {
  zt::TempDir programs, out;
  zrt::make_fixture_dir(programs.path(), {"good"});
  const std::string dir = out.path() + "/reports", file = dir + "/kcidb.json";
  ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
  {
    std::ofstream list(programs.path() + "/programs.list", std::ios::app);
    list << "vanish\tremoves the report's directory\n";
    std::ofstream script(programs.path() + "/vanish");
    script << "#!/bin/sh\nrmdir '" << dir << "' || exit 1\necho 1..1\necho ok 1 removed\n";
  }
  ASSERT_EQ(0, chmod((programs.path() + "/vanish").c_str(), 0755));
  zt::RunResult r =
      zt::run({zrt::runner(), "--programs", programs.path(), "--kcidb", file, "good", "vanish"});
  EXPECT_EQ(1, r.exit_code()) << r.out;
  EXPECT_EQ("zute-run: results incomplete: cannot write " + file + ": No such file or directory\n",
            r.err);
  EXPECT_EQ("# ==== 2 programs: 2 passed, 0 failed, 0 skipped",
            zrt::parse_summary(r.out).last_line);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(Kcidb, CommandLineMistakes) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--kcidb-tree", "mainline"},
       "zute-run: --kcidb-origin, --kcidb-id, --kcidb-tree, --kcidb-commit, --kcidb-repo and "
       "--kcidb-branch go with --kcidb FILE\n"},
      {{"--kcidb", "f", "--kcidb-origin", "My-Lab"},
       "zute-run: --kcidb-origin wants lower-case letters, digits and '_', not 'My-Lab'\n"},
      {{"--kcidb", "f", "--kcidb-commit", "abc"},
       "zute-run: --kcidb-commit wants the full commit hash, 40 lower-case hex digits\n"},
      {{"--kcidb", "f", "--kcidb-repo", "git://x"},
       "zute-run: --kcidb-repo wants the repository's https:// URL\n"},
      // A commit of exactly 40 lower-case hex digits, an https:// URL with
      // more than the scheme: one byte either side of each is refused.
      {{"--kcidb", "f", "--kcidb-commit", std::string(39, 'a')},
       "zute-run: --kcidb-commit wants the full commit hash, 40 lower-case hex digits\n"},
      {{"--kcidb", "f", "--kcidb-commit", std::string(41, 'a')},
       "zute-run: --kcidb-commit wants the full commit hash, 40 lower-case hex digits\n"},
      {{"--kcidb", "f", "--kcidb-commit", std::string(39, 'a') + "g"},
       "zute-run: --kcidb-commit wants the full commit hash, 40 lower-case hex digits\n"},
      {{"--kcidb", "f", "--kcidb-commit", std::string(39, 'a') + "F"},
       "zute-run: --kcidb-commit wants the full commit hash, 40 lower-case hex digits\n"},
      {{"--kcidb", "f", "--kcidb-commit", std::string(39, 'a') + "/"},
       "zute-run: --kcidb-commit wants the full commit hash, 40 lower-case hex digits\n"},
      {{"--kcidb", "f", "--kcidb-repo", "http://git.example/linux.git"},
       "zute-run: --kcidb-repo wants the repository's https:// URL\n"},
      {{"--kcidb", "f", "--kcidb-repo", "HTTPS://git.example/linux.git"},
       "zute-run: --kcidb-repo wants the repository's https:// URL\n"},
      {{"--kcidb", "f", "--kcidb-repo", "https://"},
       "zute-run: --kcidb-repo wants the repository's https:// URL\n"},
      // Each kernel's source is checked alike.
      {{"--kcidb", "f", "--kernel", "k", "--kcidb-commit", std::string(41, 'a')},
       "zute-run: --kcidb-commit wants the full commit hash, 40 lower-case hex digits\n"},
      {{"--kcidb", "f", "--kcidb-id", ""}, "zute-run: --kcidb-id wants a name\n"},
      {{"--kcidb", "f", "--list"}, "zute-run: --kcidb does not go with --list\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {zrt::runner()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    zt::RunResult r = zt::run(argv);
    EXPECT_EQ(2, r.exit_code()) << c.args[0];
    EXPECT_EQ(c.error, r.err);
    EXPECT_EQ("", r.out);
  }
}

// The "duration" of an object, or -1.
double duration_of(const std::string& object) {
  const std::string key = "\"duration\": ";
  size_t at = object.find(key);
  return at == std::string::npos ? -1 : std::stod(object.substr(at + key.size()));
}

// A booted kernel's program sends its output in bursts, so the gaps between
// its lines here say little: its duration is the one it ran (0.020 s), and
// its results, which arrived 50 ms apart, are shrunk to lie within it.
TEST(Kcidb, AProgramsDurationIsItsOwnAndItsResultsLieWithinIt) {
  KcidbSetup k = booted_setup("r");
  zrun::RunSetup setup{zrt::scripted_programs({"one"}), true, std::nullopt, {}, false};
  setup.place = k.place;
  zrun::Run run(std::move(setup), {});
  run.run_started(zrt::script_info(Script{}, k.place));
  run.program_started("one");
  run.program_output("1..2\nok 1 a\n", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  run.program_output("ok 2 b\n", "");
  run.program_ended({.exit_code = 0, .seconds = 0.02});
  run.run_ended({});
  const std::string text = zrun::kcidb_document({zrun::kcidb_objects(run.report(), "zute", "r")});
  EXPECT_DOUBLE_EQ(0.02, duration_of(object_of(text, "one")));
  const double a = duration_of(object_of(text, "one.1")), b = duration_of(object_of(text, "one.2"));
  EXPECT_GE(a, 0);
  EXPECT_GT(b, 0.01);               // the larger gap keeps its share
  EXPECT_LE(a + b, 0.02 + 0.0015);  // each rounded to the millisecond
}

// A run here, in LAVA or in a booted kernel names its architecture alike:
// what uname says maps to the row's KCIDB name, the one a booted run of
// that row gives.
TEST(Kcidb, EveryMachineNameGivesItsRowsArchitecture) {
  const std::pair<const char*, const char*> pinned[] = {
      {"x86_64", "x86_64"},   {"i686", "i386"},  {"aarch64", "arm64"}, {"armv7l", "arm"},
      {"ppc64le", "powerpc"}, {"s390x", "s390"}, {"riscv64", "riscv"}, {"Sparc 64", "sparc_64"}};
  for (const auto& [machine, kcidb] : pinned) EXPECT_EQ(kcidb, zrun::kcidb_arch_name(machine));
  for (const zrun::ArchRow& row : zrun::arch_rows()) {
    std::string unames = row.unames;
    for (size_t at = 0; at < unames.size();) {
      size_t end = std::min(unames.find(' ', at), unames.size());
      EXPECT_EQ(row.kcidb, zrun::kcidb_arch_name(unames.substr(at, end - at))) << row.name;
      at = end + 1;
    }
  }
}

}  // namespace
