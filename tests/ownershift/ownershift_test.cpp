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

#include "support/support.h"

namespace {

constexpr const char* UNMAPPED_TEST = "ownershift.unmapped_caller_is_refused";
constexpr const char* MAPPED_TEST = "ownershift.mapped_caller_creates_and_links";

constexpr const char* PASSED_OUT =
    "TAP version 13\n"
    "1..2\n"
    "# Starting 2 tests from 1 test cases.\n"
    "#  RUN           ownershift.unmapped_caller_is_refused ...\n"
    "#            OK  ownershift.unmapped_caller_is_refused\n"
    "ok 1 ownershift.unmapped_caller_is_refused\n"
    "#  RUN           ownershift.mapped_caller_creates_and_links ...\n"
    "#            OK  ownershift.mapped_caller_creates_and_links\n"
    "ok 2 ownershift.mapped_caller_creates_and_links\n"
    "# PASSED: 2 / 2 tests passed.\n"
    "# Totals: pass:2 fail:0 xfail:0 xpass:0 skip:0 error:0\n";

constexpr const char* SKIPPED_OUT =
    "TAP version 13\n"
    "1..2\n"
    "# Starting 2 tests from 1 test cases.\n"
    "#  RUN           ownershift.unmapped_caller_is_refused ...\n"
    "#            OK  ownershift.unmapped_caller_is_refused\n"
    "ok 1 ownershift.unmapped_caller_is_refused # SKIP idmapped mounts not supported\n"
    "#  RUN           ownershift.mapped_caller_creates_and_links ...\n"
    "#            OK  ownershift.mapped_caller_creates_and_links\n"
    "ok 2 ownershift.mapped_caller_creates_and_links # SKIP idmapped mounts not supported\n"
    "# PASSED: 2 / 2 tests passed.\n"
    "# 2 skipped test(s) detected. Consider enabling relevant config options to improve "
    "coverage.\n"
    "# Totals: pass:0 fail:0 xfail:0 xpass:0 skip:2 error:0\n";

constexpr const char* SKIPPED_ERR =
    "#      SKIP      idmapped mounts not supported\n"
    "#      SKIP      idmapped mounts not supported\n";

// The kernel refuses both tests' setups the same way.
constexpr const char* BOTH_FAILED_OUT =
    "TAP version 13\n"
    "1..2\n"
    "# Starting 2 tests from 1 test cases.\n"
    "#  RUN           ownershift.unmapped_caller_is_refused ...\n"
    "#          FAIL  ownershift.unmapped_caller_is_refused\n"
    "not ok 1 ownershift.unmapped_caller_is_refused\n"
    "#  RUN           ownershift.mapped_caller_creates_and_links ...\n"
    "#          FAIL  ownershift.mapped_caller_creates_and_links\n"
    "not ok 2 ownershift.mapped_caller_creates_and_links\n"
    "# FAILED: 0 / 2 tests passed.\n"
    "# Totals: pass:0 fail:2 xfail:0 xpass:0 skip:0 error:0\n";

std::string one_failed_out(int failed) {
  const char* names[] = {UNMAPPED_TEST, MAPPED_TEST};
  std::string out = "TAP version 13\n1..2\n# Starting 2 tests from 1 test cases.\n";
  for (int i = 0; i < 2; i++) {
    bool ok = i + 1 != failed;
    out += std::string("#  RUN           ") + names[i] + " ...\n";
    out += std::string(ok ? "#            OK  " : "#          FAIL  ") + names[i] + "\n";
    out += std::string(ok ? "ok " : "not ok ") + std::to_string(i + 1) + " " + names[i] + "\n";
  }
  out += "# FAILED: 1 / 2 tests passed.\n";
  out += "# Totals: pass:1 fail:1 xfail:0 xpass:0 skip:0 error:0\n";
  return out;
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
  // The whole listing of /tmp is not compared: other work on the machine
  // creates and removes files there. What this program makes in its own
  // /tmp (the directory d and d/linked) must not reach the host's.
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
// skip; the namespace holder is gone either way.
TEST(Ownershift, SkipsWithoutIdmappedMounts) {
  const std::array<RunCase, 2> cases{{
      {.name = "no_open_tree", .shim = "no_open_tree", .exit_code = 0, .out = SKIPPED_OUT,
       .err = SKIPPED_ERR},
      {.name = "no_mount_setattr", .shim = "no_mount_setattr", .exit_code = 0,
       .out = SKIPPED_OUT, .err = SKIPPED_ERR},
  }};
  for (const RunCase& c : cases) check_run(c);
}

TEST(Ownershift, FailsOnAMisbehavingKernel) {
  auto map_refused = [](const char* test) {
    return std::string(
               "Input/output error - Failed to write uid mapping to \"/proc/PID/uid_map\"\n"
               "Input/output error - Failed to write mapping: 10000 0 10000\n\n# ") +
           test + ": id-mapped mount: user namespace: Input/output error\n# " + test +
           ": Test failed\n";
  };
  const std::array<RunCase, 5> cases{{
      // The id map refused is not a missing feature: both tests fail.
      {.name = "short uid_map write", .shim = "write_short=/proc/", .exit_code = 1,
       .out = BOTH_FAILED_OUT,
       .err = map_refused("unmapped_caller_is_refused") +
              map_refused("mapped_caller_creates_and_links")},
      // Only the two checks of the stored ids fail; the body runs to its end.
      {.name = "stored under id 0", .shim = "linked_owned_by_root", .exit_code = 1,
       .out = one_failed_out(2),
       .err = "# ownershift:N:mapped_caller_creates_and_links:Expected st.st_uid (0) == "
              "MAP_HOST (10000)\n"
              "# ownershift:N:mapped_caller_creates_and_links:Expected st.st_gid (0) == "
              "MAP_HOST (10000)\n"
              "# mapped_caller_creates_and_links: Test failed\n"},
      // The assertion ends the test: the errno check never runs.
      {.name = "unmapped caller allowed", .shim = "tmpfile_unmapped_succeeds", .exit_code = 1,
       .out = one_failed_out(1),
       .err = "# ownershift:N:unmapped_caller_is_refused:Expected fd (FD) < 0 (0)\n"
              "# unmapped_caller_is_refused: Test terminated by assertion\n"},
      {.name = "no mount namespace", .shim = "unshare_fails", .exit_code = 1,
       .out = BOTH_FAILED_OUT,
       .err = "# ownershift:N:unmapped_caller_is_refused:Expected unshare(CLONE_NEWNS) (-1) "
              "== 0 (0)\n"
              "# unmapped_caller_is_refused: Test terminated by assertion\n"
              "# ownershift:N:mapped_caller_creates_and_links:Expected unshare(CLONE_NEWNS) (-1) "
              "== 0 (0)\n"
              "# mapped_caller_creates_and_links: Test terminated by assertion\n"},
      {.name = "mount refused", .shim = "mount_fails", .exit_code = 1, .out = BOTH_FAILED_OUT,
       .err = "# ownershift:N:unmapped_caller_is_refused:Expected sys_mount(NULL, \"/\", NULL, "
              "MS_SLAVE | MS_REC, NULL) (-1) == 0 (0)\n"
              "# unmapped_caller_is_refused: Test terminated by assertion\n"
              "# ownershift:N:mapped_caller_creates_and_links:Expected sys_mount(NULL, \"/\", "
              "NULL, MS_SLAVE | MS_REC, NULL) (-1) == 0 (0)\n"
              "# mapped_caller_creates_and_links: Test terminated by assertion\n"},
  }};
  for (const RunCase& c : cases) check_run(c);
}

}  // namespace
