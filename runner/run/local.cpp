/*
 * Runs the given programs one by one and reports them through a RunEvents, with a small sink that
 * passes each program's output on. run_started comes first and a single run_ended comes last,
 * whichever way the loop is left.
 */
#include "run/local.h"

#include <fcntl.h>
#include <sys/utsname.h>

#include "base/file_reader.h"

namespace zrun {
namespace {

class EventSink : public OutputSink {
 public:
  explicit EventSink(RunEvents& events) : events_(events) {}
  void output(std::string_view out, std::string_view err) override {
    events_.program_output(out, err);
  }

 private:
  RunEvents& events_;
};

}  // namespace

RunInfo this_machine(const std::string& programs_from) {
  utsname uts;
  uname(&uts);
  RunInfo info;
  info.kernel = uts.release;
  info.hostname = uts.nodename;
  // The start is the moment of this call, not of run_here.
  info.start = std::chrono::system_clock::now();
  info.programs_from = programs_from;
  info.machine = uts.machine;
  return info;
}

void run_here(const RunInfo& info, const std::string& dir, const std::vector<Program>& programs,
              const Limits& limits, int signal_fd, RunEvents& events) {
  // The running kernel's banner names what built it.
  RunInfo here = info;
  std::string why;
  // When /proc/version cannot be read the banner stays empty and the run goes on; the reason in
  // why is dropped.
  std::string version = read_regular_file(AT_FDCWD, "/proc/version", 4096, why, true).value_or("");
  here.banner = version.substr(0, version.find('\n'));
  events.run_started(here);
  for (const Program& program : programs) {
    // Catches a signal that came between programs, before the next one is announced or started.
    if (int sig = pending_stop_signal(signal_fd)) {
      events.run_ended({RunEnd::How::stopped, sig, {}, {}});
      return;
    }
    events.program_started(program.name);
    EventSink sink(events);
    ProcessEnd end = run_program(dir + "/" + program.name, limits, signal_fd, sink);
    // Comes before the test of stop_signal, so a program that was stopped still gets its end event
    // ahead of run_ended.
    events.program_ended(program_end(end, limits));
    if (end.stop_signal) {
      events.run_ended({RunEnd::How::stopped, end.stop_signal, {}, {}});
      return;
    }
  }
  events.run_ended({RunEnd::How::finished, 0, {}, {}});
}

}  // namespace zrun
