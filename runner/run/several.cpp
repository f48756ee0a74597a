#include "run/several.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/file_reader.h"
#include "fd/unique_fd.h"
#include "process/process.h"
#include "run/event_stream.h"

namespace zrun {
namespace {

// What qemu takes beyond the guest's memory (its own code, TCG's
// translation cache), in MiB.
constexpr unsigned QEMU_OVERHEAD_MIB = 256;

unsigned long available_mib() {
  std::string why;
  std::string meminfo =
      read_regular_file(AT_FDCWD, "/proc/meminfo", 1 << 20, why, true).value_or("");
  constexpr std::string_view KEY = "\nMemAvailable:";
  size_t at = ("\n" + meminfo).find(KEY);
  return at == std::string::npos
             ? 0
             : strtoul(meminfo.c_str() + at + KEY.size() - 1, nullptr, 10) / 1024;
}

// One kernel's run going on in its own process, killed (SIGTERM: it ends
// its machine first) when this process dies. It keeps the stop signals
// blocked from this process, so that a stop that comes before it takes
// them is not lost.
struct Running {
  KernelRun* kernel;
  RunEvents* events;
  Child process;
  std::unique_ptr<EventReader> reader;
  zlink::LineCutter errors;  // its standard error, relayed a line at a time
  bool exited = false;
  int status = 0;
};

// What a kernel's run says on standard error, with its label.
void relay(const KernelRun& kernel, std::string_view line) {
  fprintf(stderr, "[%s] %.*s\n", kernel.label.c_str(), static_cast<int>(line.size()), line.data());
}

// The kernel's process for source: its events go to the pipe of its
// standard output.
Child start_source(const RunSource& source) {
  return start_child(
      [&source]() {
        EventWriter writer(1);
        source(writer);
        return 0;
      },
      {.death_signal = SIGTERM, .default_signals = false, .pass = {}});
}

}  // namespace

unsigned default_jobs(size_t kernels, unsigned cpus, unsigned memory_mib) {
  cpu_set_t set;
  long cores =
      sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
  unsigned long by_cores = static_cast<unsigned long>(std::max(1L, cores)) / std::max(1u, cpus);
  unsigned long by_memory = available_mib() / (memory_mib + QEMU_OVERHEAD_MIB);
  unsigned long jobs = std::min({by_cores, by_memory, static_cast<unsigned long>(kernels)});
  return static_cast<unsigned>(std::max(1UL, jobs));
}

void run_kernels(std::vector<KernelRun>& kernels, unsigned jobs, int signal_fd) {
  std::vector<Running> running;
  size_t next = 0;
  int stop = 0;
  while (true) {
    while (!stop && next < kernels.size() && running.size() < jobs) {
      KernelRun& k = kernels[next++];
      k.begun = true;
      auto [events, source] = k.begin();
      if (!source) continue;
      Running run{&k,
                  events,
                  start_source(source),
                  std::make_unique<EventReader>(*events),
                  zlink::LineCutter([kp = &k](std::string_view line) { relay(*kp, line); }),
                  false,
                  0};
      if (run.process.pid < 0) {
        relay(k, "zute-run: cannot start its run: " + run.process.start_error);
        events->run_ended({RunEnd::How::not_set_up,
                           0,
                           "its run could not be started: " + run.process.start_error,
                           {}});
        continue;
      }
      running.push_back(std::move(run));
    }
    if (running.empty()) break;
    std::vector<pollfd> fds = {{signal_fd, POLLIN, 0}};
    for (Running& c : running) {
      fds.push_back({c.process.out.get(), POLLIN, 0});
      fds.push_back({c.process.err.get(), POLLIN, 0});
      fds.push_back({c.exited ? -1 : c.process.pidfd.get(), POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      if (int sig = pending_stop_signal(signal_fd)) {
        stop = sig;
        for (Running& c : running)
          if (!c.exited) kill(c.process.pid, sig);
      }
    }
    for (size_t i = 0; i < running.size(); i++) {
      Running& c = running[i];
      const pollfd* f = &fds[1 + 3 * i];
      std::string bytes, err;
      if (f[0].revents && c.process.out.get() >= 0 && read_some(c.process.out, bytes))
        c.reader->feed(bytes);
      if (f[1].revents && c.process.err.get() >= 0 && read_some(c.process.err, err))
        c.errors.feed(err);
      if ((f[2].revents & POLLIN) && waitpid(c.process.pid, &c.status, WNOHANG) == c.process.pid)
        c.exited = true;
    }
    // A run has ended once its process has exited and said all it had to
    // say; one that never sent its end died with its process.
    for (auto it = running.begin(); it != running.end();) {
      if (!it->exited || it->process.out.get() >= 0 || it->process.err.get() >= 0) {
        ++it;
        continue;
      }
      it->reader->finish();
      it->errors.finish();
      if (!it->reader->ended()) {
        it->kernel->lost = true;
        it->events->run_ended(
            {RunEnd::How::harness, 0, "its run ended with " + describe_status(it->status), {}});
      }
      it = running.erase(it);
    }
  }
  // What a kernel's run left behind (its machine, when it was killed) came
  // to this process, the subreaper: collect it.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace zrun
