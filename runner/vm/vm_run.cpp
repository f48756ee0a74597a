#include "vm/vm_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/file_reader.h"
#include "base/output.h"
#include "guestlink/guestlink.h"
#include "run/local.h"
#include "vm/initramfs.h"
#include "vm/modules.h"

namespace zrun {
namespace {

using Clock = std::chrono::steady_clock;

// How long a booted guest may send nothing before the host gives up on it:
// while a program runs the guest says it is alive every few seconds
// (IDLE_INTERVAL), whatever the program's own limits.
constexpr std::chrono::seconds GUEST_SILENCE{30};
constexpr size_t QEMU_ERR_MAX = 64 * 1024;
// A kernel under KVM writes its first console line within a second; one
// that stays silent this long is taken as a KVM that cannot run it.
constexpr std::chrono::seconds KVM_SILENCE{10};

int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Turns the guest's messages into run events, and keeps what the end of
// the run needs to know.
class GuestFollower {
 public:
  GuestFollower(const RunInfo& place, const QemuMachine& machine, const Limits& limits,
                RunEvents& events)
      : place_(place),
        machine_(machine),
        limits_(limits),
        events_(events),
        reader_([this](const zlink::Message& m) {
          last_message = Clock::now();
          std::visit(*this, m);
        }) {}

  void feed(std::string_view bytes) {
    events_.console(bytes);
    // Booting takes seconds (minutes for a silent kernel): the user sees
    // when the kernel starts to write, and when it reaches the suite.
    if (!bytes.empty() && !reader_.seen_bytes())
      complain("the kernel is writing on the console (%.1f s after qemu started)", since_start());
    reader_.feed(bytes);
  }
  void finish() { reader_.finish(); }

  void operator()(const zlink::Hello& m) {
    booted = true;
    // The place, this host and this moment, with the guest's kernel and
    // machine and what qemu really ran with.
    RunInfo info = place_;
    RunInfo here = this_machine(place_.programs_from);
    info.hostname = here.hostname;
    info.start = here.start;
    info.kernel = m.release;
    info.machine = m.machine;
    info.qemu = machine_.binary;
    info.kvm = machine_.kvm;
    info.boot_seconds = since_start();
    complain("kernel %s reached the suite in %.1f s", m.release.c_str(), info.boot_seconds);
    events_.run_started(info);
  }
  void operator()(const zlink::Note& m) { events_.note("guest: " + m.text); }
  void operator()(const zlink::Fail& m) { failure = m.text; }
  void operator()(const zlink::Start& m) { events_.program_started(m.program); }
  void operator()(const zlink::Output& m) { events_.program_output(m.out, m.err); }
  void operator()(const zlink::End& m) {
    ProgramEnd end = program_end(m.end, limits_);
    unsigned broken = reader_.damaged() + reader_.lost();
    if (end.start_error.empty() && broken)
      end.start_error = std::to_string(broken) +
                        " frames of its report were damaged on the console; its output is "
                        "incomplete";
    events_.program_ended(end);
  }
  void operator()(const zlink::Alive&) {}
  void operator()(const zlink::Done&) { done = true; }

  const zlink::ConsoleReader& reader() const { return reader_; }
  double since_start() const {
    return std::chrono::duration<double>(Clock::now() - started_).count();
  }

  bool booted = false;
  Clock::time_point last_message;
  bool done = false;
  std::string failure;  // from a Fail message

 private:
  const RunInfo& place_;
  const QemuMachine& machine_;
  const Limits& limits_;
  RunEvents& events_;
  zlink::ConsoleReader reader_;
  Clock::time_point started_ = Clock::now();
};

std::string parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// What the modules directory says of the modules the programs need: the
// problems of the pick in the words of the configuration, and one warning
// when the kernel has them as modules and none were given.
void module_notes(const VmOptions& options, const ModulePick& modules,
                  const std::optional<KernelConfig>& config, std::vector<std::string>& notes) {
  if (!options.modules_dir.empty()) {
    for (const std::string& problem : modules.problems) {
      std::string name = problem.substr(0, problem.find(':'));
      const char* option = module_option(name);
      bool missing =
          std::find(modules.missing.begin(), modules.missing.end(), name) != modules.missing.end();
      if (missing && option && config && config->value(option) == 0)
        notes.push_back("module " + name + ": not built (" + option + " is off)");
      else if (!(missing && option && config && config->value(option) == 'y'))
        notes.push_back("module " + problem);
    }
    return;
  }
  std::vector<std::string> as_modules;
  for (const std::string& name : GUEST_MODULES) {
    const char* option = module_option(name);
    if (!config || (option && config->value(option) == 'm'))
      as_modules.push_back(std::string(name) + (config ? std::string(" (") + option + "=m)" : ""));
  }
  if (as_modules.empty()) return;
  std::string list;
  for (const std::string& m : as_modules) list += (list.empty() ? "" : ", ") + m;
  notes.push_back(
      std::string(config ? "this kernel has " : "no --modules DIR: if this kernel has ") + list +
      " as modules" + (config ? " and no --modules DIR was given" : "") +
      ", lenprobe's vsock tests will skip; give the kernel's lib/modules/RELEASE "
      "directory with --modules");
}

}  // namespace

std::optional<KernelConfig> find_kernel_config(const std::string& image_path,
                                               const std::string& release,
                                               const std::string& modules_dir) {
  std::string dir = parent(image_path);
  std::vector<std::string> candidates;
  if (!release.empty()) candidates.push_back(dir + "/config-" + release);
  candidates.push_back(dir + "/config");
  candidates.push_back(dir + "/../../../.config");  // arch/ARCH/boot/IMAGE in a kernel tree
  if (!modules_dir.empty()) candidates.push_back(modules_dir + "/build/.config");
  // A kernel's .config is a few hundred KiB.
  constexpr size_t CONFIG_MAX = size_t{16} << 20;
  for (const std::string& path : candidates) {
    std::string why;
    if (std::optional<std::string> text = read_regular_file(AT_FDCWD, path, CONFIG_MAX, why))
      if (std::optional<KernelConfig> config = parse_kernel_config(*text, path)) return config;
  }
  return std::nullopt;
}

std::optional<VmPlan> plan_vm(const VmOptions& options, KernelImage image, GuestPart part,
                              const std::vector<Program>& programs, const Limits& limits,
                              std::string& error) {
  Arch arch = options.arch.value_or(image.arch);
  QemuMachine machine{arch,         find_on_path(arch->qemu), false, options.memory_mib,
                      options.cpus, options.qemu_args};
  if (machine.binary.empty()) {
    error = std::string(arch->qemu) + " is not on PATH: install the Debian package " +
            arch->qemu_package;
    return std::nullopt;
  }
  if (std::string problem =
          guest_programs_problem(part, programs, options.guest_arch.value_or(arch));
      !problem.empty()) {
    error = problem;
    return std::nullopt;
  }
  ModulePick modules;
  std::vector<std::string> notes;
  // The kernel's release: the image's, else (an image that does not carry
  // it uncompressed, such as s390's) its modules'.
  std::string kernel_release = image.release;
  if (!options.modules_dir.empty()) {
    struct stat st;
    if (stat(options.modules_dir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) {
      error = "--modules " + options.modules_dir + ": not a directory";
      return std::nullopt;
    }
    modules = pick_modules(options.modules_dir, GUEST_MODULES);
    std::string dir_name = options.modules_dir.substr(options.modules_dir.rfind('/') + 1);
    std::string release = !modules.release.empty()                    ? modules.release
                          : !dir_name.empty() && isdigit(dir_name[0]) ? dir_name
                                                                      : "";
    if (!image.release.empty() && !release.empty() && release != image.release) {
      error = "--modules " + options.modules_dir + " holds modules for kernel " + release +
              ", but " + options.image + " is kernel " + image.release +
              ": give the lib/modules directory of this kernel's own build";
      return std::nullopt;
    }
    if (kernel_release.empty()) kernel_release = release;
  }
  std::optional<KernelConfig> config =
      find_kernel_config(options.image, kernel_release, options.modules_dir);
  module_notes(options, modules, config, notes);
  std::optional<std::string> initramfs = pack_initramfs(part, modules, programs, limits, error);
  if (!initramfs) return std::nullopt;
  bool kvm = options.accel != VmOptions::Accel::tcg && kvm_usable(arch);
  if (options.accel == VmOptions::Accel::kvm && !kvm) {
    error =
        std::string("--accel kvm: /dev/kvm cannot run a machine for ") + arch_name(arch) + " here";
    return std::nullopt;
  }
  machine.kvm = kvm;
  return VmPlan{std::move(image),
                std::move(machine),
                std::move(part),
                std::move(*initramfs),
                std::move(notes),
                std::move(config),
                !options.modules_dir.empty()};
}

namespace {

// One boot of the machine, followed to its end.
enum class Boot { ended, kvm_silent };

Boot boot(const VmPlan& plan, const RunInfo& place, const QemuMachine& machine,
          const VmOptions& options, const Limits& limits, int signal_fd, int initrd_fd,
          RunEvents& events) {
  RunEnd end;
  auto started = Clock::now();
  Child q = start_qemu(qemu_command(machine), plan.image.fd.get(), initrd_fd);
  if (q.pid < 0) {
    events.run_ended(
        {RunEnd::How::not_set_up, 0, "cannot start " + machine.binary + ": " + q.start_error, {}});
    return Boot::ended;
  }

  GuestFollower guest(place, machine, limits, events);
  std::string qemu_errors;
  auto deadline = started + options.boot_timeout;
  bool watch_kvm = machine.kvm && options.accel == VmOptions::Accel::automatic;
  if (watch_kvm) deadline = std::min(deadline, started + KVM_SILENCE);
  bool timed_out = false, stopped = false, kvm_silent = false;
  while (q.out.get() >= 0 || q.err.get() >= 0) {
    pollfd fds[4] = {{q.out.get(), POLLIN, 0},
                     {q.err.get(), POLLIN, 0},
                     {q.pidfd.get(), POLLIN, 0},
                     {signal_fd, POLLIN, 0}};
    int n = poll(fds, 4, ms_until(deadline));
    if (n < 0 && errno != EINTR) break;
    if (n > 0) {
      std::string bytes;
      if (fds[0].revents && q.out.get() >= 0 && read_some(q.out, bytes)) guest.feed(bytes);
      std::string err_bytes;
      if (fds[1].revents && q.err.get() >= 0 && read_some(q.err, err_bytes) &&
          qemu_errors.size() < QEMU_ERR_MAX)
        qemu_errors += err_bytes;
      if (fds[3].revents & POLLIN) {
        if (int sig = pending_stop_signal(signal_fd)) {
          end.how = RunEnd::How::stopped;
          end.stop_signal = sig;
          stopped = true;
          break;
        }
      }
      // qemu has ended: what it wrote is all in the pipes; read on to
      // their end.
      if (fds[2].revents & POLLIN) continue;
    }
    if (watch_kvm && guest.reader().seen_bytes()) {
      watch_kvm = false;
      deadline = started + options.boot_timeout;
    }
    // Booting has its own limit; once the suite runs, the guest must not
    // fall silent.
    if (guest.booted) deadline = guest.last_message + GUEST_SILENCE;
    if (Clock::now() >= deadline) {
      kvm_silent = watch_kvm;
      timed_out = true;
      break;
    }
  }
  int status = stop_qemu(q, limits.grace);
  if (kvm_silent) return Boot::kvm_silent;
  guest.finish();
  const std::deque<std::string>& last = guest.reader().last_lines();
  std::vector<std::string> last_lines(last.begin(), last.end());
  // The line that says why the kernel went down comes first, with a gap
  // mark, when it is further up than the last lines.
  const std::string& cause = guest.reader().cause();
  if (!cause.empty() && std::find(last.begin(), last.end(), cause) == last.end())
    last_lines.insert(last_lines.begin(), {cause, "..."});

  if (stopped) {
    events.run_ended(end);
    return Boot::ended;
  }
  if (guest.done) {
    events.run_ended({RunEnd::How::finished, 0, {}, {}});
    return Boot::ended;
  }
  if (!guest.failure.empty()) {
    events.run_ended({RunEnd::How::no_suite, 0,
                      "the suite could not run inside the guest: " + guest.failure, last_lines});
    return Boot::ended;
  }
  if (!guest.booted) {
    std::string message;
    if (!timed_out && !(WIFEXITED(status) && WEXITSTATUS(status) == 0) && !qemu_errors.empty()) {
      while (!qemu_errors.empty() && qemu_errors.back() == '\n') qemu_errors.pop_back();
      message = machine.binary + " ended with " + describe_status(status) + ": " + qemu_errors;
    } else if (timed_out) {
      message = "the kernel did not reach the suite within " +
                std::to_string(options.boot_timeout.count()) + " s (--boot-timeout)";
    } else {
      message = "the machine went down before the kernel reached the suite (" + machine.binary +
                " ended with " + describe_status(status) +
                (guest.reader().seen_bytes() ? ")"
                                             : "; the kernel wrote nothing on the console: too "
                                               "little memory, or not a kernel for this machine?)");
    }
    events.run_ended({RunEnd::How::not_booted, 0, message, last_lines});
    return Boot::ended;
  }
  events.run_ended({RunEnd::How::died, 0,
                    timed_out
                        ? "the guest sent nothing for " + std::to_string(GUEST_SILENCE.count()) +
                              " s (frozen, or its console stalled); the machine was stopped"
                        : "the machine went down in the middle of the run",
                    last_lines});
  return Boot::ended;
}

}  // namespace

RunInfo vm_place(const VmOptions& options, Arch arch, const VmPlan* plan) {
  RunInfo info;
  info.source = options.source;
  info.image = options.image;
  info.arch = arch->kcidb;
  if (options.guest_arch) info.programs_arch = arch_name(*options.guest_arch);
  info.qemu = plan ? plan->machine.binary : find_on_path(arch->qemu);
  info.kvm = plan ? plan->machine.kvm : kvm_usable(arch);
  info.cpus = options.cpus;
  info.memory_mib = options.memory_mib;
  if (plan) info.programs_from = plan->part.dir;
  if (plan && plan->config) info.config = plan->config->source;
  return info;
}

void run_vm(const VmPlan& plan, const VmOptions& options, const Limits& limits, int signal_fd,
            RunEvents& events) {
  // The console file exists even when the machine never writes to it.
  events.console("");
  UniqueFd initrd = memory_file("zute-initramfs", plan.initramfs);
  if (initrd.get() < 0) {
    events.run_ended({RunEnd::How::not_set_up,
                      0,
                      std::string("cannot hold the initramfs in memory: ") + strerror(errno),
                      {}});
    return;
  }
  QemuMachine machine = plan.machine;
  const RunInfo place = vm_place(options, plan.machine.arch, &plan);
  if (boot(plan, place, machine, options, limits, signal_fd, initrd.get(), events) == Boot::ended)
    return;
  events.note("the kernel wrote nothing on the console in " + std::to_string(KVM_SILENCE.count()) +
              " s under KVM; booting it again under TCG (--accel tcg skips KVM)");
  machine.kvm = false;
  boot(plan, place, machine, options, limits, signal_fd, initrd.get(), events);
}

}  // namespace zrun
