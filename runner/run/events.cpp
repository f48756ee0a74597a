#include "run/events.h"

#include <sys/wait.h>

namespace zrun {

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
  if (end.collected && WIFEXITED(end.status)) p.exit_code = WEXITSTATUS(end.status);
  if (end.collected && WIFSIGNALED(end.status)) p.signal = WTERMSIG(end.status);
  return p;
}

}  // namespace zrun
