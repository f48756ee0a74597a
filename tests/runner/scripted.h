// Runs made of scripted events, for the tests of what consumes them
// (report/run.h and its reporters): no process, no machine.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/program_list.h"
#include "run/events.h"

namespace zrt {

// One program's part of a script: what it wrote and how it ended.
struct Step {
  std::string program;
  std::string out;
  zrun::ProgramEnd end;
  bool ends = true;  // false: the run ends while the program runs
};

struct Script {
  std::string kernel = "6.1.0-1-amd64";
  bool booted = true;  // run_started comes (a kernel that did not boot has none)
  std::vector<Step> steps;
  zrun::RunEnd end = {};
  std::string console = {};  // a booted kernel's console, before everything else
};

// The run's info: the place it was set up for (place) with what the script
// says of its kernel.
inline zrun::RunInfo script_info(const Script& script, const zrun::RunInfo& place = {}) {
  zrun::RunInfo info = place;
  info.kernel = script.kernel;
  info.hostname = "testhost";
  info.start = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  info.programs_from = "/guest";
  info.machine = "x86_64";
  info.qemu = "/usr/bin/qemu-system-x86_64";
  info.boot_seconds = 4.5;
  info.banner =
      "Linux version " + script.kernel +
      " (debian-kernel@lists.debian.org) (gcc-12 (Debian 12.2.0-14) 12.2.0, GNU ld (GNU Binutils "
      "for Debian) 2.40) #1 SMP PREEMPT_DYNAMIC Debian 6.1.1-1 (2023-01-01)";
  return info;
}

inline void play(const Script& script, zrun::RunEvents& events, const zrun::RunInfo& place = {}) {
  // The console a byte at a time, as a slow serial line brings it.
  for (char c : script.console) events.console(std::string_view(&c, 1));
  if (script.booted) events.run_started(script_info(script, place));
  for (const Step& step : script.steps) {
    events.program_started(step.program);
    events.program_output(step.out, "");
    if (step.ends) events.program_ended(step.end);
  }
  events.run_ended(script.end);
}

// Programs named so, in this order, described "the NAME program".
inline std::vector<zrun::Program> scripted_programs(const std::vector<std::string>& names) {
  std::vector<zrun::Program> programs;
  for (const std::string& n : names) programs.push_back({n, "the " + n + " program", false});
  return programs;
}

inline zrun::ProgramEnd exited(int code) { return {.exit_code = code, .seconds = 0.25}; }
inline zrun::ProgramEnd killed(int signal) { return {.signal = signal, .seconds = 0.25}; }

}  // namespace zrt
