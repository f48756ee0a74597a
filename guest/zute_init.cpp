// zute-init: the suite's part inside a kernel booted by `zute-run --kernel`.
//
// As the initramfs's /init (process 1) it mounts /proc, /sys, /dev and
// /tmp, lowers the console log level so that kernel messages stay off the
// console, loads the modules the runner packed (in the order given, which
// puts dependencies first), runs the programs one after another under the
// runner's own time limits and sends everything back over the console in
// frames (lib/frame): the kernel release, notes on what could not be set
// up, each program's standard output and standard error as they come, and
// how and when it ended. Then it powers the machine off.
//
// The runner does the judging and the reporting, so this part needs nothing
// but the C library. Its configuration is /zute/guest.conf:
//
//   timeout S   grace S   module PATH   program NAME   (one per line)
//   programs DIR   (where the programs are; /zute/bin by default)
//
// Run as any other process, `zute-init CONFIG` does only the running and
// the reporting, on its standard output; the suite's tests use that.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "process.h"

namespace {

constexpr char CONFIG[] = "/zute/guest.conf";

uint32_t next_seq = 0;

// Frames go out in one write each, so that the console carries them whole
// between kernel messages.
void send(std::string_view kind, std::initializer_list<std::string_view> fields) {
  std::string line = zframe::encode(next_seq++, kind, fields);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void note(const std::string& text) { send("note", {text}); }

struct Config {
  std::string program_dir = "/zute/bin";
  zrun::Limits limits;
  std::vector<std::string> modules;
  std::vector<std::string> programs;
};

// Reads path as the configuration. Plain stdio, not iostreams: they would
// double the size of this static binary.
bool read_config(const char* path, Config& config, std::string& error) {
  FILE* in = fopen(path, "re");
  if (!in) {
    error = std::string(path) + ": " + strerror(errno);
    return false;
  }
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length;
  bool ok = true;
  for (unsigned line_no = 1; ok && (length = getline(&buffer, &capacity, in)) >= 0; line_no++) {
    std::string line(buffer, static_cast<size_t>(length));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.empty()) continue;
    size_t space = line.find(' ');
    std::string key = line.substr(0, space);
    std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "module") {
      config.modules.push_back(value);
    } else if (key == "program") {
      config.programs.push_back(value);
    } else if (key == "programs" && !value.empty()) {
      config.program_dir = value;
    } else if ((key == "timeout" || key == "grace") && !value.empty() && value.size() < 9 &&
               value.find_first_not_of("0123456789") == std::string::npos) {
      (key == "timeout" ? config.limits.timeout : config.limits.grace) =
          std::chrono::seconds(std::stoul(value));
    } else {
      error =
          std::string(path) + " line " + std::to_string(line_no) + ": cannot read '" + line + "'";
      ok = false;
    }
  }
  free(buffer);
  fclose(in);
  return ok;
}

// Hands each round of a program's output to the host as it comes: pieces
// of at most MAX_CHUNK bytes, "io+" while more of the same round follows
// and "io" for its last piece, so that the host sees the rounds as the
// program wrote them.
class FrameSink : public zrun::OutputSink {
 public:
  void output(std::string_view out, std::string_view err) override {
    do {
      std::string_view o = out.substr(0, zframe::MAX_CHUNK);
      std::string_view e = err.substr(0, zframe::MAX_CHUNK);
      out.remove_prefix(o.size());
      err.remove_prefix(e.size());
      send(out.empty() && err.empty() ? "io" : "io+", {o, e});
    } while (!out.empty() || !err.empty());
  }
};

void run_programs(const Config& config, int signal_fd) {
  for (const std::string& name : config.programs) {
    send("start", {name});
    FrameSink sink;
    zrun::ProcessEnd end =
        zrun::run_program(config.program_dir + "/" + name, config.limits, signal_fd, sink);
    std::string unkillable;
    for (pid_t pid : end.unkillable) {
      if (!unkillable.empty()) unkillable += ' ';
      unkillable += std::to_string(pid);
    }
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.3f", end.seconds);
    send("end", {end.started ? "1" : "0", end.collected ? "1" : "0", std::to_string(end.status),
                 end.timed_out ? "1" : "0", seconds, std::to_string(end.leftovers), end.start_error,
                 unkillable});
  }
}

void mount_one(const char* source, const char* target, const char* type) {
  mkdir(target, 0755);
  if (mount(source, target, type, MS_NOSUID, nullptr) < 0 && errno != EBUSY)
    note(std::string("mount ") + type + " on " + target + ": " + strerror(errno));
}

// Only emergencies reach the console while the programs run: their frames
// must not be broken up by kernel messages. The kernel log itself keeps
// everything.
void quiet_console() {
  int fd = open("/proc/sys/kernel/printk", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (write(fd, "1", 1) != 1) note(std::string("console log level: ") + strerror(errno));
    close(fd);
  }
}

void load_module(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // finit_module has no C library wrapper.
  if (fd < 0 || (syscall(SYS_finit_module, fd, "", 0) < 0 && errno != EEXIST))
    note("module " + name + ": " + strerror(errno));
  if (fd >= 0) close(fd);
}

[[noreturn]] void power_off() {
  sync();
  reboot(RB_POWER_OFF);
  // Only when power-off failed: process 1 must not end.
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  bool init = getpid() == 1;
  if (!init && argc != 2) {
    fprintf(stderr, "usage: zute-init CONFIG (as process 1 it reads %s)\n", CONFIG);
    return 2;
  }
  if (init) {
    mount_one("proc", "/proc", "proc");
    mount_one("sysfs", "/sys", "sysfs");
    mount_one("devtmpfs", "/dev", "devtmpfs");
    mount_one("tmpfs", "/tmp", "tmpfs");
    quiet_console();
    setenv("PATH", "/zute/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
  }
  utsname uts;
  uname(&uts);
  send("hello", {uts.release, uts.machine});

  Config config;
  std::string error;
  int signal_fd = zrun::prepare_runner();
  if (!read_config(init ? CONFIG : argv[1], config, error)) {
    send("fail", {error});
  } else if (signal_fd < 0) {
    send("fail", {std::string("cannot set up: ") + strerror(errno)});
  } else {
    if (init)
      for (const std::string& module : config.modules) load_module(module);
    run_programs(config, signal_fd);
    send("done", {});
  }
  if (init) power_off();
  return 0;
}
