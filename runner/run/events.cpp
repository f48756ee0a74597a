/*
 * Holds the one table that pairs each way a run can end with its word, searched in both
 * directions, and turns the wait status of a process into a program's record.
 */
#include "run/events.h"

#include <sys/wait.h>

#include <array>

namespace zrun {
namespace {

struct HowWord {
  RunEnd::How how;
  const char* word;
};
// The words also travel in the done frame of event_stream.cpp, so its writer and reader must agree
// on them.
constexpr std::array<HowWord, 7> HOWS = {{
    {RunEnd::How::finished, "finished"},
    {RunEnd::How::stopped, "stopped"},
    {RunEnd::How::died, "died"},
    {RunEnd::How::not_booted, "not-booted"},
    {RunEnd::How::no_suite, "no-suite"},
    {RunEnd::How::not_set_up, "not-set-up"},
    {RunEnd::How::harness, "harness"},
}};

}  // namespace

const char* how_word(RunEnd::How how) {
  for (const HowWord& h : HOWS)
    if (h.how == how) return h.word;
  // Reached only by a value outside the table, which has all seven of How.
  return "died";
}

std::optional<RunEnd::How> how_named(std::string_view word) {
  for (const HowWord& h : HOWS)
    if (word == h.word) return h.how;
  return std::nullopt;
}

ProgramEnd program_end(const ProcessEnd& end, const Limits& limits) {
  ProgramEnd p{.started = end.started,
               .start_error = end.start_error,
               .exit_code = {},
               .signal = 0,
               .timed_out = end.timed_out,
               .time_limit = limits.timeout,
               .stop_signal = end.stop_signal,
               .seconds = end.seconds,
               .leftovers = end.leftovers,
               .unkillable = end.unkillable};
  // Exit 3 gives exit_code 3 and signal 0; death by signal 9 leaves exit_code empty and sets
  // signal 9. Without collected the status is not looked at, and neither is set.
  if (end.collected && WIFEXITED(end.status)) p.exit_code = WEXITSTATUS(end.status);
  if (end.collected && WIFSIGNALED(end.status)) p.signal = WTERMSIG(end.status);
  return p;
}

}  // namespace zrun
