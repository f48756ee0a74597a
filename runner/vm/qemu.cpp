#include "vm/qemu.h"

#include <fcntl.h>
#include <linux/kvm.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>

#include "base/file_reader.h"

namespace zrun {

std::string find_on_path(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (is_regular_file(candidate) && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

bool kvm_usable(Arch arch) {
  utsname u;
  if (uname(&u) < 0) return false;
  std::optional<Arch> host = parse_arch(u.machine);
  if (!host || (*host != arch && !(arch->kvm_also_on && parse_arch(arch->kvm_also_on) == host)))
    return false;
  UniqueFd kvm(open("/dev/kvm", O_RDWR | O_CLOEXEC));
  return kvm.get() >= 0 && ioctl(kvm.get(), KVM_GET_API_VERSION, 0) == KVM_API_VERSION;
}

std::vector<std::string> qemu_command(const QemuMachine& m) {
  const ArchRow& q = *m.arch;
  std::vector<std::string> argv = {
      m.binary, "-nodefaults", "-no-user-config", "-display", "none", "-serial", "stdio",
      "-no-reboot", "-M", q.machine, "-accel", m.kvm ? "kvm" : "tcg", "-cpu",
      m.kvm ? "host" : q.tcg_cpu, "-m", std::to_string(m.memory_mib), "-smp",
      std::to_string(m.cpus), "-kernel", "/proc/self/fd/3", "-initrd", "/proc/self/fd/4", "-append",
      // A panic reboots at once, and -no-reboot turns that into
      // qemu's end.
      std::string("console=") + q.console +
          (q.early_console ? std::string(" ") + q.early_console : "") + " panic=-1 rdinit=/init"};
  if (q.firmware) argv.insert(argv.end(), {"-bios", q.firmware});
  argv.insert(argv.end(), m.extra.begin(), m.extra.end());
  return argv;
}

// The machine: qemu in a process group of its own, killed with the runner.
Child start_qemu(const std::vector<std::string>& argv, int kernel_fd, int initrd_fd) {
  return start_child(
      argv, {.death_signal = SIGKILL, .default_signals = true, .pass = {kernel_fd, initrd_fd}});
}

// Ends qemu: SIGTERM, then SIGKILL after grace. Returns its wait status.
int stop_qemu(Child& q, std::chrono::seconds grace) {
  int status = 0;
  if (waitpid(q.pid, &status, WNOHANG) == q.pid) return status;
  kill(-q.pid, SIGTERM);
  // A stopped qemu (the reason it fell silent, perhaps) acts on SIGTERM
  // only once it runs again.
  kill(-q.pid, SIGCONT);
  pollfd p{q.pidfd.get(), POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(grace.count() * 1000)) <= 0) kill(-q.pid, SIGKILL);
  while (waitpid(q.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace zrun
