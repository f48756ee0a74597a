// zute-init: the suite's part inside a kernel booted by `zute-run --kernel`.
//
// As the initramfs's /init (process 1) it mounts /proc, /sys, /dev, /tmp
// and /run (where the programs keep the machine lock and their change
// records, so that what a killed program changed is put back by the next
// one, as on a host), lowers the console log level so that kernel messages stay off the
// console, loads the modules the runner packed (in the order given, which
// puts dependencies first; one refused for unknown symbols is noted with
// them and the modules it needs that are not loaded), runs the programs one
// after another under the runner's own time limits and sends everything
// back over the console in messages (lib/guestlink): the kernel release,
// notes on what could not be set up, each program's standard output and
// standard error as they come, and how and when it ended. Then it powers
// the machine off.
//
// The runner does the judging and the reporting, so this part needs nothing
// but the C library. Its configuration is /zute/guest.conf (guestlink.h).
//
// Run as any other process, `zute-init CONFIG` does only the running and
// the reporting, on its standard output; the suite's tests use that.
#include <fcntl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fd/write_all.h"
#include "guestlink/guestlink.h"
#include "process/process.h"

namespace {

constexpr char CONFIG[] = "/zute/guest.conf";

uint32_t next_seq = 0;

// Messages go out in one write each, so that the console carries their
// frames whole between kernel messages.
void send(const zlink::Message& message) {
  write_all(STDOUT_FILENO, zlink::encode(next_seq++, message));
}

void note(const std::string& text) { send(zlink::Note{text}); }

// The configuration file's text. Plain reads, not iostreams: they would
// double the size of this static binary.
std::optional<zlink::GuestConfig> read_config(const char* path, std::string& error) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (fd < 0 || n < 0) {
    error = std::string(path) + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return std::nullopt;
  }
  close(fd);
  std::optional<zlink::GuestConfig> config = zlink::parse_config(text, error);
  if (!config) error = std::string(path) + " " + error;
  return config;
}

// Hands each round of a program's output to the host as it comes.
class MessageSink : public zrun::OutputSink {
 public:
  void output(std::string_view out, std::string_view err) override {
    for (zlink::Output& piece : zlink::split_output(out, err)) send(piece);
  }
  void idle() override { send(zlink::Alive{}); }
};

void run_programs(const zlink::GuestConfig& config, int signal_fd) {
  for (const std::string& name : config.programs) {
    send(zlink::Start{name});
    MessageSink sink;
    send(zlink::End{
        zrun::run_program(config.program_dir + "/" + name, config.limits, signal_fd, sink)});
  }
}

void mount_one(const char* source, const char* target, const char* type,
               const char* options = nullptr) {
  mkdir(target, 0755);
  if (mount(source, target, type, MS_NOSUID, options) < 0 && errno != EBUSY)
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

// syslog(2)'s actions: the C library names none.
constexpr int SYSLOG_READ_ALL = 3, SYSLOG_SIZE_BUFFER = 10;

// The symbols the kernel could not resolve for the module name, as it
// logged them ("vsock_loopback: Unknown symbol vsock_core_register (err
// -2)"), each once.
std::vector<std::string> unknown_symbols(const std::string& name) {
  int size = klogctl(SYSLOG_SIZE_BUFFER, nullptr, 0);
  std::string log(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  int n = size > 0 ? klogctl(SYSLOG_READ_ALL, log.data(), size) : -1;
  log.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const std::string mark = name + ": Unknown symbol ";
  std::vector<std::string> symbols;
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    // Not the end of another module's name.
    if (at > 0 && (isalnum(static_cast<unsigned char>(log[at - 1])) || log[at - 1] == '_'))
      continue;
    size_t start = at + mark.size();
    std::string symbol = log.substr(start, log.find_first_of(" \n", start) - start);
    if (!symbol.empty() && std::find(symbols.begin(), symbols.end(), symbol) == symbols.end())
      symbols.push_back(symbol);
  }
  return symbols;
}

// "a, b and 3 more": the first few of names.
std::string first_few(const std::vector<std::string>& names) {
  constexpr size_t SHOWN = 3;
  std::string text;
  for (size_t i = 0; i < names.size() && i < SHOWN; i++) {
    if (i) text += ", ";
    text += names[i];
  }
  if (names.size() > SHOWN) text += " and " + std::to_string(names.size() - SHOWN) + " more";
  return text;
}

// Why a module the kernel refused with ENOENT could not be loaded: symbols
// it needs are nowhere in the kernel, mostly because a module it needs is
// not loaded (every loaded module has its /sys/module directory).
std::string unknown_symbols_note(const zlink::GuestModule& module, const std::string& file) {
  std::string text = "module " + file + ": unknown symbols";
  std::vector<std::string> symbols = unknown_symbols(file.substr(0, file.rfind(".ko")));
  if (!symbols.empty()) text += ' ' + first_few(symbols);
  std::vector<std::string> absent;
  for (const std::string& need : module.needs)
    if (access(("/sys/module/" + need).c_str(), F_OK) != 0) absent.push_back(need);
  if (!absent.empty()) text += " (needs " + first_few(absent) + ", not loaded)";
  return text;
}

void load_module(const zlink::GuestModule& module) {
  std::string file = module.path.substr(module.path.rfind('/') + 1);
  int fd = open(module.path.c_str(), O_RDONLY | O_CLOEXEC);
  // finit_module has no C library wrapper.
  if (fd < 0 || (syscall(SYS_finit_module, fd, "", 0) < 0 && errno != EEXIST)) {
    if (fd >= 0 && errno == ENOENT) {
      note(unknown_symbols_note(module, file));
    } else {
      note("module " + file + ": " + strerror(errno));
    }
  }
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
    mount_one("tmpfs", "/run", "tmpfs", "mode=0755");
    quiet_console();
    setenv("PATH", "/zute/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
  }
  utsname uts;
  uname(&uts);
  send(zlink::Hello{uts.release, uts.machine});

  std::string error;
  int signal_fd = zrun::prepare_runner();
  std::optional<zlink::GuestConfig> config = read_config(init ? CONFIG : argv[1], error);
  if (!config) {
    send(zlink::Fail{error});
  } else if (signal_fd < 0) {
    send(zlink::Fail{std::string("cannot set up: ") + strerror(errno)});
  } else {
    if (init) {
      for (const zlink::GuestModule& module : config->modules) load_module(module);
      send(zlink::Alive{});
    }
    run_programs(*config, signal_fd);
    send(zlink::Done{});
  }
  if (init) power_off();
  return 0;
}
