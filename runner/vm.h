// Booting a kernel image under qemu with the suite as its initramfs, and
// following the run inside over the serial console.
//
// The initramfs holds zute-init (guest/) as /init, the chosen programs, the
// kernel modules they need and the run's configuration. zute-init runs the
// programs under the same time limits as a local run and reports in frames
// (lib/frame); this side turns the frames back into the programs' output
// and ends, and keeps the whole console. qemu reads the kernel and the
// initramfs from memory files it inherits, so a run leaves no files behind;
// it runs in a process group of its own and dies with the runner.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel_image.h"
#include "process.h"

namespace zrun {

struct VmOptions {
  std::string image;
  std::string modules_dir;   // empty: no modules
  std::optional<Arch> arch;  // overrides what the image says
  unsigned memory_mib = 1024;
  unsigned cpus = 2;
  std::chrono::seconds boot_timeout{120};
  std::vector<std::string> qemu_args;  // appended to qemu's command line
  std::string guest_dir;               // empty: found beside the runner
};

// Everything needed to start the machine, checked before anything starts.
struct VmPlan {
  KernelImage image;
  std::string qemu;  // the qemu binary's path
  bool kvm = false;
  std::string guest_dir;           // zute-init, programs.list and the programs
  std::string initramfs;           // the cpio archive
  std::vector<std::string> notes;  // modules that could not be packed, one line each
};

// The guest part for arch: options.guest_dir, else a directory beside the
// runner ("guest-ARCH" in the program directory, or the program directory
// itself when it holds a zute-init for arch). Returns "" with error set when
// none is usable.
std::string find_guest_dir(const VmOptions& options, Arch arch, const std::string& program_dir,
                           std::string& error);

// Reads the image, finds qemu and the guest part and packs the initramfs
// for the named programs. Returns nothing with error set on failure.
std::optional<VmPlan> plan_vm(const VmOptions& options, const std::string& program_dir,
                              const std::vector<std::string>& programs, const Limits& limits,
                              std::string& error);

// What the run inside reports, as it happens.
class GuestEvents {
 public:
  virtual ~GuestEvents() = default;
  // The kernel reached the suite.
  virtual void booted(const std::string& release, const std::string& machine) = 0;
  // zute-init could not set something up (a mount, a module).
  virtual void note(const std::string& text) = 0;
  virtual void started(const std::string& program) = 0;
  virtual void output(std::string_view out, std::string_view err) = 0;
  virtual void ended(const ProcessEnd& end) = 0;
  // Every byte of the console, as it comes.
  virtual void console(std::string_view bytes) = 0;
};

struct VmEnd {
  enum class How {
    finished,      // every program ran, the machine powered off
    qemu_failed,   // qemu could not start or run the machine
    no_suite,      // the kernel did not reach the suite in time, or died before
    guest_failed,  // zute-init reported that it could not run
    died,          // the machine ended or hung in the middle of the run
    stopped,       // the runner was asked to stop
  } how = How::finished;
  std::string message;                  // what went wrong, for people
  std::vector<std::string> last_lines;  // the console's last lines, when it matters
  int stop_signal = 0;
  double seconds = 0;
};

// Starts qemu and follows the run to its end; qemu is gone when it returns.
// signal_fd: the descriptor from prepare_runner.
VmEnd run_vm(const VmPlan& plan, const VmOptions& options, const Limits& limits, int signal_fd,
             GuestEvents& events);

}  // namespace zrun
