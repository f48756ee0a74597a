// The runner's two voices: its report on standard output (flushed at once,
// so it stays in order with the programs' output) and its complaints on
// standard error, each line starting "zute-run: ".
#pragma once

namespace zrun {

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void complain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zrun
