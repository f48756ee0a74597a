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
#include <fstream>

#include "fd/unique_fd.h"
#include "process/process.h"
#include "report/console.h"
#include "report/run.h"
#include "vm/qemu.h"

namespace zrun {
namespace {

// What qemu takes beyond the guest's memory (its own code, TCG's
// translation cache), in MiB.
constexpr unsigned QEMU_OVERHEAD_MIB = 256;

unsigned long available_mib() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  unsigned long kib;
  while (meminfo >> key >> kib) {
    if (key == "MemAvailable:") return kib / 1024;
    meminfo.ignore(64, '\n');
  }
  return 0;
}

// One kernel's run going on: this program again, for that kernel alone,
// killed (SIGTERM: it ends its machine first) when this process dies. It
// keeps the stop signals blocked from this process, so that a stop that
// comes before it takes them is not lost.
struct Running {
  size_t column;
  Child process;
  std::string line_buffer, error_buffer;
  bool exited = false;
  int status = 0;
};

// Takes the whole lines out of buffer, one at a time.
template <typename Each>
void whole_lines(std::string& buffer, Each each) {
  size_t start = 0, nl;
  while ((nl = buffer.find('\n', start)) != std::string::npos) {
    each(std::string_view(buffer).substr(start, nl - start));
    start = nl + 1;
  }
  buffer.erase(0, start);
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

void run_kernels(const std::string& self, const std::vector<std::vector<std::string>>& commands,
                 unsigned jobs, int signal_fd, std::vector<KernelColumn>& columns) {
  std::vector<Running> running;
  size_t next = 0;
  int stop = 0;
  auto show = [&](Running& c, std::string_view line) {
    std::string shown = columns[c.column].feed(line);
    if (!shown.empty()) say("%s", shown.c_str());
  };
  auto relay = [&](Running& c, std::string_view line) {
    constexpr size_t SAID_MAX = 8;
    std::vector<std::string>& said = columns[c.column].said;
    said.emplace_back(line.substr(0, 4096));
    if (said.size() > SAID_MAX) said.erase(said.begin());
    fprintf(stderr, "[%s] %.*s\n", columns[c.column].label.c_str(), static_cast<int>(line.size()),
            line.data());
  };
  while (true) {
    while (!stop && next < commands.size() && running.size() < jobs) {
      std::vector<std::string> argv = {self};
      argv.insert(argv.end(), commands[next].begin(), commands[next].end());
      Running run{
          next,  start_child(argv, {.death_signal = SIGTERM, .default_signals = false, .pass = {}}),
          {},    {},
          false, 0};
      if (run.process.pid >= 0) {
        running.push_back(std::move(run));
      } else {
        const std::string& error = run.process.start_error;
        complain("[%s] cannot start its run: %s", columns[next].label.c_str(), error.c_str());
        columns[next].ended(EXIT_USAGE, "its run could not be started: " + error);
      }
      next++;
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
      if (f[0].revents && c.process.out.get() >= 0 && read_some(c.process.out, c.line_buffer))
        whole_lines(c.line_buffer, [&](std::string_view l) { show(c, l); });
      if (f[1].revents && c.process.err.get() >= 0 && read_some(c.process.err, c.error_buffer))
        whole_lines(c.error_buffer, [&](std::string_view l) { relay(c, l); });
      if ((f[2].revents & POLLIN) && waitpid(c.process.pid, &c.status, WNOHANG) == c.process.pid)
        c.exited = true;
    }
    // A run has ended once it has exited and said all it had to say.
    for (auto it = running.begin(); it != running.end();) {
      if (!it->exited || it->process.out.get() >= 0 || it->process.err.get() >= 0) {
        ++it;
        continue;
      }
      if (!it->line_buffer.empty()) show(*it, it->line_buffer);
      if (!it->error_buffer.empty()) relay(*it, it->error_buffer);
      int s = it->status;
      if (WIFEXITED(s))
        columns[it->column].ended(WEXITSTATUS(s), "its run ended with " + describe_status(s));
      else
        columns[it->column].ended(EXIT_USAGE, "its run ended with " + describe_status(s));
      it = running.erase(it);
    }
  }
  // What a kernel's run left behind (its machine, when it was killed) came
  // to this process, the subreaper: collect it.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace zrun
