// qemu for a kernel's architecture: finding it, its command line, and the
// machine as a process group of its own that dies with the runner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "fd/unique_fd.h"
#include "process/process.h"
#include "vm/kernel_image.h"

namespace zrun {

// The executable file name on PATH, or "".
std::string find_on_path(const std::string& name);

// Whether /dev/kvm can run a machine of arch here: this machine's own
// architecture, or one whose qemu runs under KVM here too (i386 on x86_64).
bool kvm_usable(Arch arch);

struct QemuMachine {
  Arch arch = nullptr;
  std::string binary;
  bool kvm = false;
  unsigned memory_mib = 1024;
  unsigned cpus = 2;
  std::vector<std::string> extra;  // appended to the command line
};

// The command line: the kernel and the initramfs are read from descriptors
// 3 and 4, the serial console is standard output.
std::vector<std::string> qemu_command(const QemuMachine& machine);

// Starts argv in a process group of its own, with kernel_fd and initrd_fd
// as its descriptors 3 and 4 (start_child); its pid is -1 and start_error
// says why when it could not start.
Child start_qemu(const std::vector<std::string>& argv, int kernel_fd, int initrd_fd);

// Ends qemu: SIGTERM, then SIGKILL after grace. Returns its wait status.
int stop_qemu(Child& q, std::chrono::seconds grace);

}  // namespace zrun
