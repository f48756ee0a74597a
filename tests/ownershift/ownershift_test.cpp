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

constexpr const char* UNMAPPED_TEST = "ownershift.unmapped_caller_is_refused";
constexpr const char* MAPPED_TEST = "ownershift.mapped_caller_creates_and_links";

const zt::TestOutcome PASS{};
const zt::TestOutcome FAIL{.verdict = zt::Verdict::fail};
const zt::TestOutcome SKIP{.verdict = zt::Verdict::skip, .reason = "idmapped mounts not supported"};

// The standard output of a run whose two tests end so.
std::string stream(zt::TestOutcome unmapped, zt::TestOutcome mapped) {
  unmapped.name = UNMAPPED_TEST;
  mapped.name = MAPPED_TEST;
  return zt::harness_stdout({unmapped, mapped}, 1);
}

const std::string PASSED_OUT = stream(PASS, PASS);
const std::string SKIPPED_OUT = stream(SKIP, SKIP);
const std::string SKIPPED_ERR = zt::skip_report(SKIP.reason) + zt::skip_report(SKIP.reason);
// The kernel refuses both tests' setups the same way.
const std::string BOTH_FAILED_OUT = stream(FAIL, FAIL);

// A report of the test on the unmapped or the mapped caller.
std::string unmapped_report(const std::string& comparison) {
  return zt::check_report("ownershift", "unmapped_caller_is_refused", comparison);
}
std::string mapped_report(const std::string& comparison) {
  return zt::check_report("ownershift", "mapped_caller_creates_and_links", comparison);
}

// Both tests' setups stop at the same failed assertion.
std::string both_setups_stop(const std::string& comparison) {
  return zt::assertion_failure("ownershift", "unmapped_caller_is_refused", comparison) +
         zt::assertion_failure("ownershift", "mapped_caller_creates_and_links", comparison);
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
  const std::array<RunCase, 3> cases{{
      {.name = "no_user_namespaces",
       .shim = "no_user_namespaces",
       .exit_code = 0,
       .out = stream(no_userns, no_userns),
       .err = zt::skip_report(no_userns.reason) + zt::skip_report(no_userns.reason)},
      {.name = "no_open_tree",
       .shim = "no_open_tree",
       .exit_code = 0,
       .out = SKIPPED_OUT,
       .err = SKIPPED_ERR},
      {.name = "no_mount_setattr",
       .shim = "no_mount_setattr",
       .exit_code = 0,
       .out = SKIPPED_OUT,
       .err = SKIPPED_ERR},
  }};
  for (const RunCase& c : cases) check_run(c);
}

TEST(Ownershift, FailsOnAMisbehavingKernel) {
  auto map_refused = [](const char* test) {
    return std::string(
               "Input/output error - Failed to write uid mapping to \"/proc/PID/uid_map\"\n"
               "Input/output error - Failed to write mapping: 10000 0 10000\n\n# ") +
           test + ": id-mapped mount: user namespace: Input/output error\n" +
           zt::ended_failed(test);
  };
  const std::array<RunCase, 13> cases{{
      // A failed create or link is named by its own call: the test ends
      // there, and no later check speaks for it.
      {.name = "mapped caller's create refused",
       .shim = "tmpfile_mapped_refused",
       .exit_code = 1,
       .out = stream(PASS, FAIL),
       .err = zt::assertion_failure("ownershift", "mapped_caller_creates_and_links",
                                    "Expected fd (-1) >= 0 (0)")},
      {.name = "link refused",
       .shim = "idmapped_linkat_refused",
       .exit_code = 1,
       .out = stream(PASS, FAIL),
       .err = zt::assertion_failure(
           "ownershift", "mapped_caller_creates_and_links",
           "Expected linkat(fd, \"\", mfd, \"linked\", AT_EMPTY_PATH) (-1) == 0 (0)")},
      // The id map refused is not a missing feature: both tests fail.
      {.name = "short uid_map write",
       .shim = "write_short=/proc/",
       .exit_code = 1,
       .out = BOTH_FAILED_OUT,
       .err = map_refused("unmapped_caller_is_refused") +
              map_refused("mapped_caller_creates_and_links")},
      // Only the two checks of the stored ids fail; the body runs to its end.
      {.name = "stored under id 0",
       .shim = "linked_owned_by_root",
       .exit_code = 1,
       .out = stream(PASS, FAIL),
       .err = mapped_report("Expected st.st_uid (0) == MAP_HOST (10000)") +
              mapped_report("Expected st.st_gid (0) == MAP_HOST (10000)") +
              zt::ended_failed("mapped_caller_creates_and_links")},
      // The assertion ends the test: the errno check never runs.
      {.name = "unmapped caller allowed",
       .shim = "tmpfile_unmapped_succeeds",
       .exit_code = 1,
       .out = stream(FAIL, PASS),
       .err = unmapped_report("Expected fd (FD) < 0 (0)") +
              zt::ended_by_assertion("unmapped_caller_is_refused")},
      {.name = "unmapped caller refused with the wrong errno",
       .shim = "tmpfile_unmapped_eacces",
       .exit_code = 1,
       .out = stream(FAIL, PASS),
       .err = unmapped_report("Expected errno (13) == EOVERFLOW (75)") +
              zt::ended_failed("unmapped_caller_is_refused")},
      {.name = "fstat shows the stored ids",
       .shim = "idmapped_fstat_shows_stored_ids",
       .exit_code = 1,
       .out = stream(PASS, FAIL),
       .err = mapped_report("Expected st.st_uid (10000) == 0 (0)") +
              mapped_report("Expected st.st_gid (10000) == 0 (0)") +
              zt::ended_failed("mapped_caller_creates_and_links")},
      {.name = "fstatat shows the stored ids",
       .shim = "idmapped_fstatat_shows_stored_ids",
       .exit_code = 1,
       .out = stream(PASS, FAIL),
       .err = mapped_report("Expected st.st_uid (10000) == 0 (0)") +
              mapped_report("Expected st.st_gid (10000) == 0 (0)") +
              zt::ended_failed("mapped_caller_creates_and_links")},
      {.name = "fstatat refused",
       .shim = "idmapped_fstatat_refused",
       .exit_code = 1,
       .out = stream(PASS, FAIL),
       .err = zt::assertion_failure("ownershift", "mapped_caller_creates_and_links",
                                    "Expected fstatat(mfd, \"linked\", &st, 0) (-1) == 0 (0)")},
      // The ids fstat left in the record must not stand in for fstatat's.
      {.name = "fstatat fills in nothing",
       .shim = "idmapped_fstatat_unwritten",
       .exit_code = 1,
       .out = stream(PASS, FAIL),
       .err = mapped_report("Expected st.st_uid (4294967295) == 0 (0)") +
              mapped_report("Expected st.st_gid (4294967295) == 0 (0)") +
              zt::ended_failed("mapped_caller_creates_and_links")},
      {.name = "no mount namespace",
       .shim = "unshare_fails",
       .exit_code = 1,
       .out = BOTH_FAILED_OUT,
       .err = both_setups_stop("Expected unshare(CLONE_NEWNS) (-1) == 0 (0)")},
      {.name = "mount refused",
       .shim = "mount_fails",
       .exit_code = 1,
       .out = BOTH_FAILED_OUT,
       .err = both_setups_stop(
           "Expected sys_mount(NULL, \"/\", NULL, MS_SLAVE | MS_REC, NULL) (-1) == 0 (0)")},
      // The setup stops before it makes /tmp/d: nothing reaches the host's
      // /tmp (check_run compares it).
      {.name = "tmpfs mount refused",
       .shim = "tmpfs_mount_refused",
       .exit_code = 1,
       .out = BOTH_FAILED_OUT,
       .err = both_setups_stop(
           "Expected sys_mount(\"tmpfs\", \"/tmp\", \"tmpfs\", 0, NULL) (-1) == 0 (0)")},
  }};
  for (const RunCase& c : cases) check_run(c);
}

}  // namespace
