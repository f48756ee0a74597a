// Booting a kernel image under qemu with the suite as its initramfs, as a
// source of run events (run/events.h): zute-init (guest/) runs the programs
// inside under the same time limits as a run here and reports in messages
// over the serial console (guestlink.h); this side turns them back into
// events and keeps every console byte. qemu reads the kernel and the
// initramfs from descriptors it inherits, so a run leaves no files behind;
// it runs in a process group of its own and dies with the runner.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "judge/kconfig.h"
#include "process/process.h"
#include "run/events.h"
#include "vm/guest_part.h"
#include "vm/kernel_image.h"
#include "vm/qemu.h"

namespace zrun {

struct VmOptions {
  // KVM when it can run a machine of the image's architecture here, else
  // TCG; automatic also falls back to TCG when a kernel under KVM writes
  // nothing on the console for a while (a nested KVM that does not work).
  enum class Accel { automatic, kvm, tcg };
  std::string image;
  std::string modules_dir;   // empty: no modules
  std::optional<Arch> arch;  // overrides what the image says
  unsigned memory_mib = 1024;
  unsigned cpus = 2;
  std::chrono::seconds boot_timeout{120};
  std::vector<std::string> qemu_args;  // appended to qemu's command line
  std::string guest_dir;               // empty: found beside the runner
  // The programs' architecture when it is not the kernel's own: one the
  // kernel runs through its compat layer (arch_runs).
  std::optional<Arch> guest_arch;
  Accel accel = Accel::automatic;
  KernelSource source;  // what the user told of the kernel's source
};

// Everything needed to start the machine, checked before anything starts.
struct VmPlan {
  KernelImage image;
  QemuMachine machine;
  GuestPart part;
  std::string initramfs;           // the cpio archive
  std::vector<std::string> notes;  // modules that could not be packed, one line each
  // The kernel's configuration, when it is found beside the image, in the
  // kernel tree it was built in, or in the modules directory's build link.
  std::optional<KernelConfig> config;
  bool modules_given = false;
};

// The configuration of the kernel in image_path (release: its release, if
// known): config-RELEASE or config beside the image, the .config of the
// kernel tree it was built in (arch/ARCH/boot/IMAGE), or
// MODULES_DIR/build/.config.
std::optional<KernelConfig> find_kernel_config(const std::string& image_path,
                                               const std::string& release,
                                               const std::string& modules_dir);

// Finds qemu, checks the chosen programs of the guest part and the modules
// (they must be the kernel's own release) and packs the initramfs with
// them. Returns nothing with error set on failure.
std::optional<VmPlan> plan_vm(const VmOptions& options, KernelImage image, GuestPart part,
                              const std::vector<Program>& programs, const Limits& limits,
                              std::string& error);

// Where a run of options.image, a kernel for arch, happens: the image, the
// architectures, the machine (plan's, else the qemu on PATH and KVM where
// it would be used), its size, the configuration read and the kernel's
// source, for the run's info.
RunInfo vm_place(const VmOptions& options, Arch arch, const VmPlan* plan);

// Starts qemu and reports the run inside to events, from run_started (when
// the kernel reaches the suite) to run_ended; qemu is gone when it
// returns. signal_fd: the descriptor from prepare_runner.
void run_vm(const VmPlan& plan, const VmOptions& options, const Limits& limits, int signal_fd,
            RunEvents& events);

}  // namespace zrun
