// The runner's two voices, and how it ends: its report on standard output
// (flushed at once, so it stays in order with the programs' output), its
// complaints on standard error, each line starting "zute-run: ", and its
// exit statuses.
//
// A report that cannot be written (a closed pipe, a full disk) is said once
// on standard error, "zute-run: cannot write to standard output: ERROR";
// nothing more is written there, and the run ends with status 1 at the
// least (exit_status).
#pragma once

#include <string_view>

namespace zrun {

// The runner's exit statuses.
constexpr int EXIT_PASSED = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;  // bad usage, a set-up error, results not recorded
// With --bisect, for `git bisect run`: this kernel cannot be tested (it
// does not boot or does not reach the suite), and a set-up error that must
// stop the bisection (any status above 127 does).
constexpr int EXIT_UNTESTABLE = 125;
constexpr int EXIT_SETUP = 128;

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void complain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A program's output as it came, on the runner's standard output.
void show(std::string_view bytes);

// Whether descriptor 1 is open for writing; if not, says so (as for a
// failed write) and returns false. Called first thing, so that no file the
// runner opens takes descriptor 1 and receives the report.
bool output_usable();
// The status to exit with: status, but 1 instead of 0 once the report was
// lost.
int exit_status(int status);

}  // namespace zrun
