// Helpers for the suite's own tests: run a program and capture what it
// wrote, mask what legitimately varies, check TAP, and snapshot the machine
// state the suite's programs may touch.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zt {

struct RunResult {
  std::string out;
  std::string err;
  int status = 0;  // raw wait status
  // Processes the program left behind: descendants still alive five
  // seconds after it ended. They are killed and reaped before run returns.
  std::vector<pid_t> leftovers;
  bool exited() const;
  int exit_code() const;  // -1 when the program did not exit
  int signal() const;     // 0 when the program was not killed
};

struct RunOptions {
  std::vector<std::string> env = {};  // "NAME=value" added to the environment
  std::string shim = {};              // non-empty: preload the shim with ZUTE_SHIM set to this
  int timeout_s = 300;                // the whole process group is killed after this
};

// Runs argv[0] (a path) with the rest as arguments, in a process group of
// its own, and collects its output and status.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Paths of built artefacts.
std::string program(const std::string& name);       // a suite program
std::string test_program(const std::string& name);  // a fixture program of the tests
std::string shim_library();

// Lines of text, without their line ends.
std::vector<std::string> lines(const std::string& text);

// Replaces the line number in check reports ("# file:123:test:") by "N".
std::string mask_line_numbers(const std::string& text);

// Runs Perl's TAP::Parser over the text; returns its parse errors and every
// line it could not read as TAP. Empty means valid TAP.
std::vector<std::string> tap_problems(const std::string& tap);

// Everything the suite may change in the machine, by name: pool sizes,
// SysV limits and segments, THP settings, the mount table, and those /tmp
// entries that are the suite's. Other processes may change other things in
// /tmp at any time; those never count.
using MachineState = std::map<std::string, std::string>;
MachineState snapshot_machine();
// One line per difference, empty if equal. Pool sizes show the change in
// pages and MiB, and segments and mounts whether they look like the suite's,
// so that a leak can be told from another process's activity.
std::string machine_difference(const MachineState& before, const MachineState& after);

// Whether a name in /tmp is one the suite's programs or tests create.
bool is_suite_tmp_name(std::string_view name);

// Asserts (GoogleTest) that the machine is as it was when constructed.
class MachineUnchanged {
 public:
  MachineUnchanged();
  ~MachineUnchanged();
  MachineUnchanged(const MachineUnchanged&) = delete;
  MachineUnchanged& operator=(const MachineUnchanged&) = delete;

 private:
  MachineState before_;
};

// Sets a /proc/sys value for its scope and puts the old one back, also
// when the test fails.
class SysctlOverride {
 public:
  SysctlOverride(std::string path, const std::string& value);
  ~SysctlOverride();
  SysctlOverride(const SysctlOverride&) = delete;
  SysctlOverride& operator=(const SysctlOverride&) = delete;

 private:
  void write_value(const std::string& value);
  std::string path_;
  std::string old_;
};

// A directory for the tests' own temporary files, inside the build tree:
// the host's /tmp stays exactly as the programs under test must leave it.
std::string scratch_dir();

// A fresh directory in scratch_dir(), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

// This process's start time (clock ticks after boot, field 22 of
// /proc/self/stat) and the boot's id, as the machine's change records name
// their owner.
unsigned long long own_start_time();
std::string boot_id();

}  // namespace zt
