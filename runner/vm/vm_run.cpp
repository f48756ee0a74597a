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
#include <cstdio>
#include <cstdlib>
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

// The boot timeout is for an idle host: on a loaded one it is stretched by
// the load average per CPU (a load of 16 on 8 CPUs gives the kernel twice
// as long), at most BOOT_STRETCH_MAX times, since an emulated kernel boots
// as fast as the host lets qemu run.
constexpr double BOOT_STRETCH_MAX = 8;

double host_load_factor() {
  double load[1];
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (getloadavg(load, 1) != 1 || cpus < 1) return 1;
  return std::clamp(load[0] / static_cast<double>(cpus), 1.0, BOOT_STRETCH_MAX);
}

// A console that wrote this recently is a kernel still booting.
constexpr std::chrono::seconds BOOT_PROGRESS{10};
// Once the kernel said it is gone (a panic, a halt), what it writes next
// (the rest of its panic report) comes within this; then it is judged.
constexpr std::chrono::seconds GONE_GRACE{3};

std::string seconds_text(double seconds) {
  char text[32];
  snprintf(text, sizeof text, "%.0f s", seconds);
  return text;
}

// How the machine ended, as the loop saw it.
struct BootEnd {
  bool stopped = false;    // by a stop request
  bool timed_out = false;  // the boot timeout or the guest's silence
  bool cut = false;        // the kernel said it was gone; stopped GONE_GRACE after
  bool kvm_silent = false;
  int stop_signal = 0;
  int status = 0;  // qemu's wait status
  std::string qemu_errors;
  double boot_limit = 0;  // the boot timeout as stretched, in seconds
  Clock::time_point last_console{};
  Clock::time_point ended{};  // when the loop gave up on it or saw it end
};

// What a boot that ended says: of the kernel (it went down, it did not
// reach the suite), or of the harness (qemu failed, the host too slow),
// never the one for the other.
RunEnd judge_boot(const GuestFollower& guest, const QemuMachine& machine, const VmOptions& options,
                  const BootEnd& e) {
  const zlink::ConsoleReader& reader = guest.reader();
  RunEnd end;
  end.kernel_lines = reader.down_lines();
  // The console's last lines, after the kernel's own account when that is
  // further up (the account itself is not repeated).
  const std::deque<std::string>& last = reader.last_lines();
  auto from = last.begin();
  if (!end.kernel_lines.empty()) {
    auto cause = std::find(last.begin(), last.end(), end.kernel_lines.front());
    from = cause != last.end() ? last.end() : last.begin();
  }
  end.last_lines.assign(from, last.end());

  if (e.stopped) return {RunEnd::How::stopped, e.stop_signal, {}, {}, {}};
  if (guest.done) return {RunEnd::How::finished, 0, {}, {}, {}};
  if (!guest.failure.empty()) {
    end.how = RunEnd::How::no_suite;
    end.message = "the suite could not run inside the guest: " + guest.failure;
    return end;
  }
  // qemu that ended by itself with an error (it refused its arguments, the
  // host had no memory for the machine, it crashed) failed the harness,
  // not the kernel: a guest that shuts its machine down ends qemu with 0.
  bool ended_itself = !e.timed_out && !e.cut;
  if (ended_itself && !(WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0)) {
    std::string errors = e.qemu_errors;
    while (!errors.empty() && errors.back() == '\n') errors.pop_back();
    end.how = reader.seen_bytes() ? RunEnd::How::harness : RunEnd::How::not_set_up;
    end.message = machine.binary + " ended with " + describe_status(e.status) +
                  (errors.empty() ? "" : ": " + errors);
    if (!reader.seen_bytes()) end.message = "qemu could not run the machine: " + end.message;
    return end;
  }
  // How long the console had been silent when the time ran out (stopping
  // qemu afterwards takes its own time).
  const double quiet = e.last_console == Clock::time_point{}
                           ? -1
                           : std::chrono::duration<double>(e.ended - e.last_console).count();
  if (!guest.booted) {
    end.how = RunEnd::How::not_booted;
    if (!end.kernel_lines.empty()) {
      end.message = "the kernel went down before it reached the suite: " + end.kernel_lines.front();
    } else if (e.timed_out && quiet >= 0 && quiet < BOOT_PROGRESS.count()) {
      // Still writing: a slow host, not a stuck kernel.
      end.how = RunEnd::How::harness;
      end.message = "the kernel was still booting (its console wrote " + seconds_text(quiet) +
                    " before) when the boot timeout of " + seconds_text(e.boot_limit) +
                    " ran out: this host is too slow or too busy for it; give it longer with "
                    "--boot-timeout";
    } else if (e.timed_out) {
      end.message = "the kernel did not reach the suite within " + seconds_text(e.boot_limit) +
                    " (--boot-timeout" +
                    (e.boot_limit > static_cast<double>(options.boot_timeout.count())
                         ? " " + std::to_string(options.boot_timeout.count()) +
                               " s, stretched by the host's load)"
                         : ")") +
                    (quiet < 0 ? ": the kernel wrote nothing on the console"
                               : "; its console had been silent for " + seconds_text(quiet));
    } else {
      end.message = "the machine went down before the kernel reached the suite (" + machine.binary +
                    " ended with " + describe_status(e.status) +
                    (reader.seen_bytes() ? ")"
                                         : "; the kernel wrote nothing on the console: too "
                                           "little memory, or not a kernel for this machine?)");
    }
    return end;
  }
  if (!end.kernel_lines.empty()) {
    end.how = RunEnd::How::died;
    end.message = "the kernel went down during the run: " + end.kernel_lines.front();
  } else if (ended_itself) {
    end.how = RunEnd::How::died;
    end.message =
        "the machine restarted or powered off in the middle of the run, without a "
        "kernel message (" +
        machine.binary + " ended with " + describe_status(e.status) + ")";
  } else {
    end.how = RunEnd::How::harness;
    end.message = "the guest sent nothing for " + std::to_string(GUEST_SILENCE.count()) +
                  " s (frozen, or its console stalled); the machine was stopped";
  }
  return end;
}

Boot boot(const VmPlan& plan, const RunInfo& place, const QemuMachine& machine,
          const VmOptions& options, const Limits& limits, int signal_fd, int initrd_fd,
          RunEvents& events) {
  auto started = Clock::now();
  Child q = start_qemu(qemu_command(machine), plan.image.fd.get(), initrd_fd);
  if (q.pid < 0) {
    events.run_ended(
        {RunEnd::How::not_set_up, 0, "cannot start " + machine.binary + ": " + q.start_error, {}});
    return Boot::ended;
  }

  GuestFollower guest(place, machine, limits, events);
  BootEnd e;
  auto boot_deadline = [&] {
    e.boot_limit = static_cast<double>(options.boot_timeout.count()) * host_load_factor();
    return started +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(e.boot_limit));
  };
  auto deadline = boot_deadline();
  bool watch_kvm = machine.kvm && options.accel == VmOptions::Accel::automatic;
  if (watch_kvm) deadline = std::min(deadline, started + KVM_SILENCE);
  std::optional<Clock::time_point> gone_at;
  while (q.out.get() >= 0 || q.err.get() >= 0) {
    pollfd fds[4] = {{q.out.get(), POLLIN, 0},
                     {q.err.get(), POLLIN, 0},
                     {q.pidfd.get(), POLLIN, 0},
                     {signal_fd, POLLIN, 0}};
    int n = poll(fds, 4, ms_until(gone_at ? std::min(deadline, *gone_at + GONE_GRACE) : deadline));
    if (n < 0 && errno != EINTR) break;
    if (n > 0) {
      std::string bytes;
      if (fds[0].revents && q.out.get() >= 0 && read_some(q.out, bytes)) {
        guest.feed(bytes);
        if (!bytes.empty()) e.last_console = Clock::now();
      }
      std::string err_bytes;
      if (fds[1].revents && q.err.get() >= 0 && read_some(q.err, err_bytes) &&
          e.qemu_errors.size() < QEMU_ERR_MAX)
        e.qemu_errors += err_bytes;
      if (fds[3].revents & POLLIN) {
        if (int sig = pending_stop_signal(signal_fd)) {
          e.stop_signal = sig;
          e.stopped = true;
          break;
        }
      }
      // qemu has ended: what it wrote is all in the pipes; read on to
      // their end.
      if (fds[2].revents & POLLIN) continue;
    }
    if (watch_kvm && guest.reader().seen_bytes()) {
      watch_kvm = false;
      deadline = boot_deadline();
    }
    // A kernel that says it is gone is judged at once, not at a timeout.
    if (!gone_at && guest.reader().gone() && !guest.done) gone_at = Clock::now();
    if (gone_at && Clock::now() >= *gone_at + GONE_GRACE) {
      e.cut = true;
      break;
    }
    // Booting has its own limit; once the suite runs, the guest must not
    // fall silent.
    if (guest.booted) deadline = guest.last_message + GUEST_SILENCE;
    if (Clock::now() >= deadline) {
      // A host that grew busier while the kernel booted gives it longer.
      if (!guest.booted && !watch_kvm && boot_deadline() > Clock::now()) {
        deadline = boot_deadline();
        continue;
      }
      e.kvm_silent = watch_kvm;
      e.timed_out = true;
      break;
    }
  }
  e.ended = Clock::now();
  e.status = stop_qemu(q, limits.grace);
  if (e.kvm_silent) return Boot::kvm_silent;
  guest.finish();
  events.run_ended(judge_boot(guest, machine, options, e));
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
  // What the image says of itself, for a kernel that never tells (it does
  // not boot); a kernel that reaches the suite says it again.
  if (plan) {
    info.kernel = plan->image.release;
    info.banner = plan->image.banner;
  }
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
