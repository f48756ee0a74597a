// ownershift on this kernel, and with the kernel made to misbehave through
// the fault shim: exact output, exit status, valid TAP, no process left
// behind, host mount table unchanged and nothing left in the host's /tmp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/streams.h"
#include "support/support.h"

namespace {

// The program's tests in run order: the three callers the id-mapped mount
// must refuse, then the caller it lets create.
constexpr std::array TEST_NAMES{"unmapped_fsuid_is_refused", "unmapped_fsgid_is_refused",
                                "unmapped_fsuid_and_fsgid_are_refused",
                                "mapped_caller_creates_and_links"};
constexpr const char* MAPPED_TEST = "mapped_caller_creates_and_links";

const zt::TestOutcome PASS{};
const zt::TestOutcome FAIL{.verdict = zt::Verdict::fail};
const zt::TestOutcome SKIP{.verdict = zt::Verdict::skip, .reason = "idmapped mounts not supported"};

// How each test of TEST_NAMES ends, in the same order.
using Outcomes = std::array<zt::TestOutcome, TEST_NAMES.size()>;

Outcomes all(const zt::TestOutcome& o) { return {o, o, o, o}; }
// Only the mapped caller's test ends as `mapped`.
Outcomes mapped_only(const zt::TestOutcome& mapped) { return {PASS, PASS, PASS, mapped}; }

// The standard output of a run whose tests end so.
std::string stream(Outcomes outcomes) {
  for (size_t i = 0; i < TEST_NAMES.size(); i++)
    outcomes[i].name = std::string("ownershift.") + TEST_NAMES[i];
  return zt::harness_stdout({outcomes.begin(), outcomes.end()}, 1);
}

// The same text for every test, each formed by `line` from the test's name.
template <typename Line>
std::string for_each_test(Line line) {
  std::string text;
  for (const char* name : TEST_NAMES) text += line(name);
  return text;
}

const std::string PASSED_OUT = stream(all(PASS));

// A check report of one test.
std::string report(const std::string& test, const std::string& comparison) {
  return zt::check_report("ownershift", test, comparison);
}
std::string mapped_report(const std::string& comparison) { return report(MAPPED_TEST, comparison); }

// The create let through: the assertion on the descriptor ends the test,
// and the errno check never runs.
std::string refused_create_allowed(const std::string& test) {
  return report(test, "Expected fd (FD) < 0 (0)") + zt::ended_by_assertion(test);
}

// Every test's setup stops at the same failed assertion.
std::string every_setup_stops(const std::string& comparison) {
  return for_each_test([&](const std::string& name) {
    return zt::assertion_failure("ownershift", name, comparison);
  });
}

// Masks what varies from run to run: check line numbers, process ids in
// procfs paths, and the descriptor number an unexpected open returned.
std::string masked(const std::string& text) {
  static const std::regex pid(R"(/proc/[0-9]+/)");
  static const std::regex fd(R"(Expected fd \([0-9]+\))");
  std::string s = zt::mask_line_numbers(text);
  s = std::regex_replace(s, pid, "/proc/PID/");
  return std::regex_replace(s, fd, "Expected fd (FD)");
}

struct RunCase {
  const char* name;
  const char* shim;  // faults, or "" for a plain run
  int exit_code;
  std::string out;
  std::string err;  // after masking
};

bool exists(const char* path) { return access(path, F_OK) == 0; }

void check_run(const RunCase& c) {
  SCOPED_TRACE(c.name);
  // What this program makes in its own /tmp (the directory d and d/linked)
  // must not reach the host's; the guard compares /tmp/d among the suite's
  // names.
  zt::MachineUnchanged unchanged;
  const bool had_dir = exists("/tmp/d");
  zt::RunOptions options;
  options.shim = c.shim;
  options.timeout_s = 60;
  zt::RunResult r = zt::run({zt::program("ownershift")}, options);
  EXPECT_EQ(c.exit_code, r.exit_code()) << r.out << r.err;
  EXPECT_EQ(c.out, r.out);
  EXPECT_EQ(c.err, masked(r.err));
  EXPECT_EQ(std::vector<std::string>{}, zt::tap_problems(r.out));
  EXPECT_EQ(std::vector<pid_t>{}, r.leftovers) << "processes left behind";
  EXPECT_EQ(had_dir, exists("/tmp/d"));
  EXPECT_FALSE(exists("/tmp/d/linked"));
}

TEST(Ownershift, PassesOnThisKernel) {
  check_run({.name = "real run", .shim = "", .exit_code = 0, .out = PASSED_OUT, .err = ""});
}

// open_tree or mount_setattr missing: no id-mapped mount, so both tests
// skip; the namespace holder is gone either way. A kernel without user
// namespaces cannot make id-mapped mounts either: a skip that names the
// option, not a failure.
TEST(Ownershift, SkipsWithoutIdmappedMounts) {
  const zt::TestOutcome no_userns{.verdict = zt::Verdict::skip,
                                  .reason = "user namespaces not supported (CONFIG_USER_NS)"};
  const std::string skipped_err = for_each_test([](auto&) { return zt::skip_report(SKIP.reason); });
  const std::array<RunCase, 3> cases{{
      {.name = "no_user_namespaces",
       .shim = "no_user_namespaces",
       .exit_code = 0,
       .out = stream(all(no_userns)),
       .err = for_each_test([&](auto&) { return zt::skip_report(no_userns.reason); })},
      {.name = "no_open_tree",
       .shim = "no_open_tree",
       .exit_code = 0,
       .out = stream(all(SKIP)),
       .err = skipped_err},
      {.name = "no_mount_setattr",
       .shim = "no_mount_setattr",
       .exit_code = 0,
       .out = stream(all(SKIP)),
       .err = skipped_err},
  }};
  for (const RunCase& c : cases) check_run(c);
}

TEST(Ownershift, FailsOnAMisbehavingKernel) {
  auto map_refused = [](const std::string& test) {
    return "Input/output error - Failed to write uid mapping to \"/proc/PID/uid_map\"\n"
           "Input/output error - Failed to write mapping: 10000 0 10000\n\n# " +
           test + ": id-mapped mount: user namespace: Input/output error\n" +
           zt::ended_failed(test);
  };
  auto wrong_errno = [](const std::string& test) {
    return report(test, "Expected errno (13) == EOVERFLOW (75)") + zt::ended_failed(test);
  };
  const std::array<RunCase, 17> cases{{
      // A failed create or link is named by its own call: the test ends
      // there, and no later check speaks for it.
      {.name = "mapped caller's create refused",
       .shim = "tmpfile_mapped_refused",
       .exit_code = 1,
       .out = stream(mapped_only(FAIL)),
       .err = zt::assertion_failure("ownershift", MAPPED_TEST, "Expected fd (-1) >= 0 (0)")},
      {.name = "link refused",
       .shim = "idmapped_linkat_refused",
       .exit_code = 1,
       .out = stream(mapped_only(FAIL)),
       .err = zt::assertion_failure(
           "ownershift", MAPPED_TEST,
           "Expected linkat(fd, \"\", mfd, \"linked\", AT_EMPTY_PATH) (-1) == 0 (0)")},
      // The id map refused is not a missing feature: every test fails.
      {.name = "short uid_map write",
       .shim = "write_short=/proc/",
       .exit_code = 1,
       .out = stream(all(FAIL)),
       .err = for_each_test(map_refused)},
      // Only the two checks of the stored ids fail; the body runs to its end.
      {.name = "stored under id 0",
       .shim = "linked_owned_by_root",
       .exit_code = 1,
       .out = stream(mapped_only(FAIL)),
       .err = mapped_report("Expected st.st_uid (0) == MAP_HOST (10000)") +
              mapped_report("Expected st.st_gid (0) == MAP_HOST + CALLER_GID (12000)") +
              zt::ended_failed(MAPPED_TEST)},
      // The group stored is the fsuid's id, in each of the three views.
      {.name = "group taken from the fsuid",
       .shim = "idmapped_create_gid_from_fsuid",
       .exit_code = 1,
       .out = stream(mapped_only(FAIL)),
       .err = mapped_report("Expected st.st_gid (0) == CALLER_GID (2000)") +
              mapped_report("Expected st.st_gid (0) == CALLER_GID (2000)") +
              mapped_report("Expected st.st_gid (10000) == MAP_HOST + CALLER_GID (12000)") +
              zt::ended_failed(MAPPED_TEST)},
      {.name = "unmapped callers allowed",
       .shim = "tmpfile_unmapped_succeeds",
       .exit_code = 1,
       .out = stream({FAIL, FAIL, FAIL, PASS}),
       .err = refused_create_allowed(TEST_NAMES[0]) + refused_create_allowed(TEST_NAMES[1]) +
              refused_create_allowed(TEST_NAMES[2])},
      // A guard that looks at one id lets through the caller whose other id
      // alone is unmapped: only that row fails.
      {.name = "guard checks the fsuid only",
       .shim = "idmap_guard_fsuid_only",
       .exit_code = 1,
       .out = stream({PASS, FAIL, PASS, PASS}),
       .err = refused_create_allowed("unmapped_fsgid_is_refused")},
      {.name = "guard checks the fsgid only",
       .shim = "idmap_guard_fsgid_only",
       .exit_code = 1,
       .out = stream({FAIL, PASS, PASS, PASS}),
       .err = refused_create_allowed("unmapped_fsuid_is_refused")},
      // The refused ids are the first past the mapped range.
      {.name = "range check off by one",
       .shim = "idmap_range_off_by_one",
       .exit_code = 1,
       .out = stream({FAIL, FAIL, FAIL, PASS}),
       .err = refused_create_allowed(TEST_NAMES[0]) + refused_create_allowed(TEST_NAMES[1]) +
              refused_create_allowed(TEST_NAMES[2])},
      {.name = "unmapped callers refused with the wrong errno",
       .shim = "tmpfile_unmapped_eacces",
       .exit_code = 1,
       .out = stream({FAIL, FAIL, FAIL, PASS}),
       .err = wrong_errno(TEST_NAMES[0]) + wrong_errno(TEST_NAMES[1]) + wrong_errno(TEST_NAMES[2])},
      {.name = "fstat shows the stored ids",
       .shim = "idmapped_fstat_shows_stored_ids",
       .exit_code = 1,
       .out = stream(mapped_only(FAIL)),
       .err = mapped_report("Expected st.st_uid (10000) == 0 (0)") +
              mapped_report("Expected st.st_gid (12000) == CALLER_GID (2000)") +
              zt::ended_failed(MAPPED_TEST)},
      {.name = "fstatat shows the stored ids",
       .shim = "idmapped_fstatat_shows_stored_ids",
       .exit_code = 1,
       .out = stream(mapped_only(FAIL)),
       .err = mapped_report("Expected st.st_uid (10000) == 0 (0)") +
              mapped_report("Expected st.st_gid (12000) == CALLER_GID (2000)") +
              zt::ended_failed(MAPPED_TEST)},
      {.name = "fstatat refused",
       .shim = "idmapped_fstatat_refused",
       .exit_code = 1,
       .out = stream(mapped_only(FAIL)),
       .err = zt::assertion_failure("ownershift", MAPPED_TEST,
                                    "Expected fstatat(mfd, \"linked\", &st, 0) (-1) == 0 (0)")},
      // The ids fstat left in the record must not stand in for fstatat's.
      {.name = "fstatat fills in nothing",
       .shim = "idmapped_fstatat_unwritten",
       .exit_code = 1,
       .out = stream(mapped_only(FAIL)),
       .err = mapped_report("Expected st.st_uid (4294967295) == 0 (0)") +
              mapped_report("Expected st.st_gid (4294967295) == CALLER_GID (2000)") +
              zt::ended_failed(MAPPED_TEST)},
      {.name = "no mount namespace",
       .shim = "unshare_fails",
       .exit_code = 1,
       .out = stream(all(FAIL)),
       .err = every_setup_stops("Expected unshare(CLONE_NEWNS) (-1) == 0 (0)")},
      {.name = "mount refused",
       .shim = "mount_fails",
       .exit_code = 1,
       .out = stream(all(FAIL)),
       .err = every_setup_stops(
           "Expected sys_mount(NULL, \"/\", NULL, MS_SLAVE | MS_REC, NULL) (-1) == 0 (0)")},
      // The setup stops before it makes /tmp/d: nothing reaches the host's
      // /tmp (check_run compares it).
      {.name = "tmpfs mount refused",
       .shim = "tmpfs_mount_refused",
       .exit_code = 1,
       .out = stream(all(FAIL)),
       .err = every_setup_stops(
           "Expected sys_mount(\"tmpfs\", \"/tmp\", \"tmpfs\", 0, NULL) (-1) == 0 (0)")},
  }};
  for (const RunCase& c : cases) check_run(c);
}

}  // namespace
