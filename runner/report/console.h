// The runner's two voices: its report on standard output (flushed at once,
// so it stays in order with the programs' output) and its complaints on
// standard error, each line starting "zute-run: ".
//
// A report that cannot be written (a closed pipe, a full disk) is said once
// on standard error, "zute-run: cannot write to standard output: ERROR";
// nothing more is written there, and the run ends with status 1 at the
// least (exit_status).
#pragma once

#include <string_view>

namespace zrun {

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
