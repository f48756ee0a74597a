/*
 * Boots a kernel under qemu and runs the test programs inside that guest. plan_vm makes every
 * check that needs no machine and packs an initramfs with the guest's init, the programs, the
 * modules and a configuration file. run_vm then starts qemu from that plan and polls its console,
 * its standard error, its pidfd and the stop signals against a moving deadline. Console bytes go
 * through ConsoleReader, which turns frames into GuestEvents calls and keeps the state from which
 * run_vm sets its deadline and, once qemu has been stopped, names how the run ended.
 */
#include "vm.h"

#include <fcntl.h>
#include <linux/kvm.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

#include "fd/unique_fd.h"
#include "frame/frame.h"
#include "ramdisk.h"

namespace zrun {

namespace {

using Clock = std::chrono::steady_clock;

// How long the guest may stay silent outside a program (loading modules,
// powering off), and how much longer than its own limits a program may take
// before the host gives up on the guest: emulated machines are slow.
constexpr std::chrono::seconds QUIET_LIMIT{60};
constexpr std::chrono::seconds SLACK{60};
constexpr size_t LAST_LINES = 20;
// Checked before a chunk is added, so the kept text can pass it by up to one read. Later chunks
// are still read and dropped, so that qemu does not block on a full pipe.
constexpr size_t QEMU_ERR_MAX = 64 * 1024;

// What differs between the guest architectures. package serves only the message for a missing
// binary, and tcg_cpu is used only when KVM is not, since KVM takes the host's processor.
struct QemuArch {
  const char* binary;
  const char* package;
  const char* machine;
  const char* tcg_cpu;
  const char* console;
};

const QemuArch& qemu_arch(Arch arch) {
  static const QemuArch x86{"qemu-system-x86_64", "qemu-system-x86", "pc", "max", "ttyS0"};
  // Pointer authentication the way qemu implements it itself is much
  // faster to emulate than the architected algorithm.
  static const QemuArch arm{"qemu-system-aarch64", "qemu-system-arm", "virt", "max,pauth-impdef=on",
                            "ttyAMA0"};
  return arch == Arch::x86_64 ? x86 : arm;
}

bool is_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Returns the first executable regular file in PATH's order, or "" when there is none. Empty
// entries, which a shell takes as the current directory, are passed over.
std::string find_on_path(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (is_file(candidate) && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// KVM runs only guests of the host's own architecture, so that is compared first. The device is
// then really opened, as it may exist without this user being allowed to use it.
bool kvm_usable(Arch arch) {
  utsname u;
  if (uname(&u) < 0 || parse_arch(u.machine) != arch) return false;
  UniqueFd kvm(open("/dev/kvm", O_RDWR | O_CLOEXEC));
  return kvm.get() >= 0 && ioctl(kvm.get(), KVM_GET_API_VERSION, 0) == KVM_API_VERSION;
}

// Why path cannot run as a guest program for arch, or "" when it can.
std::string guest_program_problem(const std::string& path, Arch arch) {
  std::optional<ElfInfo> info = read_elf_info(path);
  if (!info) return path + " is missing or not an executable for x86_64 or arm64";
  if (info->arch != arch) return path + " is built for " + arch_name(info->arch);
  // The initramfs gets no dynamic loader and no shared libraries, so a dynamically linked program
  // could not start in the guest.
  if (!info->is_static) return path + " is not statically linked";
  return "";
}

// Why dir cannot serve as the guest part for arch, or "" when it can.
std::string guest_dir_problem(const std::string& dir, Arch arch) {
  std::string init = dir + "/zute-init";
  if (!is_file(init)) return init + " does not exist";
  if (std::string problem = guest_program_problem(init, arch); !problem.empty()) return problem;
  if (!is_file(dir + "/programs.list")) return dir + "/programs.list does not exist";
  return "";
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes one setting per line, with paths as the guest sees them: they must match the names under
// which pack_initramfs stores the modules. A limit of 30 s with a grace of 5 s begins "timeout
// 30", "grace 5". Modules keep the order in which they were picked.
std::string guest_config(const Limits& limits, const ModulePick& modules,
                         const std::vector<std::string>& programs) {
  std::string text = "timeout " + std::to_string(limits.timeout.count()) + "\ngrace " +
                     std::to_string(limits.grace.count()) + "\n";
  for (const KernelModule& m : modules.modules) text += "module /zute/modules/" + m.name + ".ko\n";
  for (const std::string& p : programs) text += "program " + p + "\n";
  return text;
}

std::optional<std::string> pack_initramfs(const std::string& guest_dir, const ModulePick& modules,
                                          const std::vector<std::string>& programs,
                                          const Limits& limits, std::string& error) {
  // Directories go in before what they hold, because the kernel unpacks the archive in order and
  // does not create missing parents.
  Cpio cpio;
  for (const char* dir : {"dev", "proc", "sys", "zute", "zute/bin", "zute/modules"})
    cpio.add_directory(dir);
  // Writable by everyone, with the sticky bit, as is usual for /tmp.
  cpio.add_directory("tmp", 01777);
  // The kernel opens /dev/console for process 1 before anything is mounted.
  cpio.add_char_device("dev/console", 5, 1);
  std::optional<std::string> init = read_file(guest_dir + "/zute-init");
  if (!init) {
    error = guest_dir + "/zute-init: " + strerror(errno);
    return std::nullopt;
  }
  // Placed at the root as /init, the path that rdinit= names on the kernel's command line in
  // qemu_command.
  cpio.add_file("init", *init, 0755);
  for (const std::string& name : programs) {
    std::string path = guest_dir + "/" + name;
    std::optional<std::string> data = read_file(path);
    if (!data) {
      error = path + ": " + strerror(errno);
      return std::nullopt;
    }
    cpio.add_file("zute/bin/" + name, *data, 0755);
  }
  for (const KernelModule& m : modules.modules)
    cpio.add_file("zute/modules/" + m.name + ".ko", m.data);
  cpio.add_file("zute/guest.conf", guest_config(limits, modules, programs));
  return cpio.finish();
}

// A memory file holding data, for qemu to read as /proc/self/fd/N.
UniqueFd memory_file(const char* name, const std::string& data) {
  // The writes leave this descriptor's offset at the end of the data. That does no harm, since
  // qemu opens the file anew through /proc/self/fd and so reads from the start.
  UniqueFd fd(memfd_create(name, MFD_CLOEXEC));
  if (fd.get() < 0) return fd;
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A partly written file is given up; the caller sees a negative descriptor, as when
    // memfd_create fails.
    if (n <= 0) return UniqueFd();
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return fd;
}

// Rounds up so that poll does not wake just short of the deadline and spin: 0.4 ms left gives 1. A
// deadline that has passed gives 0, not a negative number, which poll would take as no limit.
int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

}  // namespace

// A directory named in the options is the only candidate, so a mistake there is reported and not
// hidden by a fallback. Otherwise the architecture's own subdirectory comes before the program
// directory itself. When none will do, the error gives the problem of each.
std::string find_guest_dir(const VmOptions& options, Arch arch, const std::string& program_dir,
                           std::string& error) {
  std::vector<std::string> candidates;
  if (!options.guest_dir.empty())
    candidates = {options.guest_dir};
  else
    candidates = {program_dir + "/guest-" + arch_name(arch), program_dir};
  std::string why;
  for (const std::string& dir : candidates) {
    std::string problem = guest_dir_problem(dir, arch);
    if (problem.empty()) return dir;
    why += (why.empty() ? "" : "; ") + problem;
  }
  error = std::string("no guest part for ") + arch_name(arch) + ": " + why +
          " (build one with -DZUTE_GUEST=ON, for arm64 with the toolchain file "
          "cmake/aarch64-linux-gnu.cmake, and name its bin directory with --guest DIR)";
  return "";
}

// Goes from cheap checks to the packing and stops at the first failure, with the reason in error.
// No machine is started here.
std::optional<VmPlan> plan_vm(const VmOptions& options, const std::string& program_dir,
                              const std::vector<std::string>& programs, const Limits& limits,
                              std::string& error) {
  std::optional<KernelImage> image = read_kernel_image(options.image, error);
  if (!image) return std::nullopt;
  // An architecture given in the options overrides the one found in the image. It must be set
  // before the lines below, which choose qemu, the guest part and the program checks by it.
  if (options.arch) image->arch = *options.arch;
  VmPlan plan{std::move(*image), {}, false, {}, {}, {}};
  const QemuArch& q = qemu_arch(plan.image.arch);
  plan.qemu = find_on_path(q.binary);
  if (plan.qemu.empty()) {
    error = std::string(q.binary) + " is not on PATH: install the Debian package " + q.package;
    return std::nullopt;
  }
  plan.guest_dir = find_guest_dir(options, plan.image.arch, program_dir, error);
  if (plan.guest_dir.empty()) return std::nullopt;
  for (const std::string& name : programs) {
    std::string problem = guest_program_problem(plan.guest_dir + "/" + name, plan.image.arch);
    if (!problem.empty()) {
      error = problem + " (the guest part needs static programs for " + arch_name(plan.image.arch) +
              ": build them with -DZUTE_GUEST=ON)";
      return std::nullopt;
    }
  }
  ModulePick modules;
  if (!options.modules_dir.empty()) {
    struct stat st;
    if (stat(options.modules_dir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) {
      error = "--modules " + options.modules_dir + ": not a directory";
      return std::nullopt;
    }
    // A module that cannot be used becomes a note and does not fail the plan.
    modules = pick_modules(options.modules_dir, GUEST_MODULES);
    for (const std::string& p : modules.problems) plan.notes.push_back("module " + p);
  }
  std::optional<std::string> initramfs =
      pack_initramfs(plan.guest_dir, modules, programs, limits, error);
  if (!initramfs) return std::nullopt;
  plan.initramfs = std::move(*initramfs);
  // Lack of KVM is no error: qemu_command then falls back to emulation.
  plan.kvm = kvm_usable(plan.image.arch);
  return plan;
}

namespace {

// Follows the console: frames become events, other lines are kept for the
// report of a failure.
class ConsoleReader {
 public:
  explicit ConsoleReader(GuestEvents& events) : events_(events) {}

  // Reads can cut a line anywhere, so the unfinished tail waits in partial_: "ab\ncd" handles "ab"
  // now and keeps "cd" until its newline or finish() comes. The raw bytes go to events_ first,
  // before any event decoded from them.
  void feed(std::string_view bytes) {
    seen_bytes_ = seen_bytes_ || !bytes.empty();
    events_.console(bytes);
    partial_.append(bytes);
    size_t start = 0, nl;
    while ((nl = partial_.find('\n', start)) != std::string::npos) {
      line(std::string_view(partial_).substr(start, nl - start));
      start = nl + 1;
    }
    partial_.erase(0, start);
  }
  // To be called once no more bytes will come; it handles a last line that has no newline.
  void finish() {
    if (!partial_.empty()) line(partial_);
    partial_.clear();
  }
  // True as long as no byte at all has come, which run_vm uses to tell a silent kernel from one
  // that wrote something.
  bool console_empty() const { return !seen_bytes_; }

  bool booted = false;
  bool done = false;
  bool in_program = false;
  std::string failure;  // from a "fail" frame
  // The host's clock when the "start" frame was read; it holds no useful time before the first
  // program.
  Clock::time_point program_start;
  std::deque<std::string> last_lines;

 private:
  void line(std::string_view text) {
    std::string clean;
    // Carriage returns, which a terminal adds before newlines, would otherwise end up in the text
    // to decode.
    for (char c : text)
      if (c != '\r') clean += c;
    zframe::Frame f;
    switch (zframe::decode(clean, f)) {
      case zframe::Scan::none:
        last_lines.push_back(clean);
        if (last_lines.size() > LAST_LINES) last_lines.pop_front();
        return;
      case zframe::Scan::damaged:
        damaged_++;
        return;
      case zframe::Scan::frame:
        // A jump in the sequence numbers shows frames that never arrived: when 5 is expected and 8
        // comes, 5, 6 and 7 are missing, so lost_ grows by 3 and 9 is expected next.
        if (f.seq > next_seq_) lost_ += f.seq - next_seq_;
        next_seq_ = f.seq + 1;
        frame(f);
        return;
    }
  }

  // A frame with too few fields reads as if the rest were empty, so a missing number becomes 0 and
  // a missing flag false.
  std::string field(const zframe::Frame& f, size_t i) {
    return i < f.fields.size() ? f.fields[i] : "";
  }

  void frame(const zframe::Frame& f) {
    if (f.kind == "hello") {
      booted = true;
      events_.booted(field(f, 0), field(f, 1));
    } else if (f.kind == "note") {
      events_.note(field(f, 0));
    } else if (f.kind == "fail") {
      failure = field(f, 0);
    } else if (f.kind == "start") {
      in_program = true;
      program_start = Clock::now();
      // Trouble from before this program, including a gap found just ahead of this very frame, is
      // not held against it.
      damaged_ = lost_ = 0;
      events_.started(field(f, 0));
    } else if (f.kind == "io+" || f.kind == "io") {
      // "io+" says that more of the same output follows, "io" closes it. The pieces are joined
      // here so that events_ gets both streams in one call.
      out_ += field(f, 0);
      err_ += field(f, 1);
      if (f.kind == "io") flush();
    } else if (f.kind == "end") {
      // Output still waiting for its closing "io" must reach events_ before the program's end
      // does.
      flush();
      ProcessEnd end;
      end.started = field(f, 0) == "1";
      end.collected = field(f, 1) == "1";
      end.status = atoi(field(f, 2).c_str());
      end.timed_out = field(f, 3) == "1";
      end.seconds = atof(field(f, 4).c_str());
      end.leftovers = static_cast<unsigned>(atoi(field(f, 5).c_str()));
      end.start_error = field(f, 6);
      std::stringstream pids(field(f, 7));
      for (pid_t pid; pids >> pid;) end.unkillable.push_back(pid);
      // An error the guest itself reported is more telling and is not replaced.
      if (end.start_error.empty() && (damaged_ || lost_))
        end.start_error = std::to_string(damaged_ + lost_) +
                          " frames of its report were damaged on the console; its output is "
                          "incomplete";
      in_program = false;
      events_.ended(end);
    } else if (f.kind == "done") {
      done = true;
    }
  }

  void flush() {
    if (!out_.empty() || !err_.empty()) events_.output(out_, err_);
    out_.clear();
    err_.clear();
  }

  GuestEvents& events_;
  bool seen_bytes_ = false;
  std::string partial_;
  std::string out_, err_;
  uint32_t next_seq_ = 0;
  unsigned damaged_ = 0, lost_ = 0;
};

std::vector<std::string> qemu_command(const VmPlan& plan, const VmOptions& options) {
  const QemuArch& q = qemu_arch(plan.image.arch);
  // With the serial port on stdio, the guest's console arrives on the pipe that start_qemu puts on
  // standard output. Descriptors 3 and 4 are the numbers start_qemu gives the kernel and the
  // initramfs, so the two functions must change together.
  std::vector<std::string> argv = {plan.qemu, "-nodefaults", "-no-user-config", "-display", "none",
                                   "-serial", "stdio", "-no-reboot", "-M", q.machine, "-accel",
                                   plan.kvm ? "kvm" : "tcg", "-cpu", plan.kvm ? "host" : q.tcg_cpu,
                                   "-m", std::to_string(options.memory_mib), "-smp",
                                   std::to_string(options.cpus), "-kernel", "/proc/self/fd/3",
                                   "-initrd", "/proc/self/fd/4", "-append",
                                   // A panic reboots at once, and -no-reboot turns that into
                                   // qemu's end.
                                   std::string("console=") + q.console + " panic=-1 rdinit=/init"};
  // The user's own arguments come last, after the ones set here.
  argv.insert(argv.end(), options.qemu_args.begin(), options.qemu_args.end());
  return argv;
}

// The machine: qemu in a process group of its own, killed with the runner.
struct Qemu {
  pid_t pid = -1;
  UniqueFd pidfd, console, errors;
  std::string start_error;
};

// On failure returns pid -1 with the reason in start_error. A qemu that cannot be executed is not
// such a failure: the child reports it on its standard error and exits with 127, which run_vm sees
// as qemu's own end.
Qemu start_qemu(const std::vector<std::string>& argv, int kernel_fd, int initrd_fd) {
  Qemu q;
  int con[2], err[2];
  if (pipe2(con, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) {
    q.start_error = std::string("pipe: ") + strerror(errno);
    return q;
  }
  // This process's write ends close when the function returns; if they stayed open, the pipes
  // would not reach their end when qemu does.
  UniqueFd con_w(con[1]), err_w(err[1]);
  q.console = UniqueFd(con[0]);
  q.errors = UniqueFd(err[0]);
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t parent = getpid();
  fflush(nullptr);
  q.pid = fork();
  if (q.pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would come.
    if (getppid() != parent) _exit(127);
    // A signal mask survives exec. Were the stop signals left blocked, qemu would not react to the
    // SIGTERM of stop_qemu.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // dup2's copies stay open across exec; the originals close. The memory
    // files go to 3 and 4 by way of copies above both, so neither is
    // overwritten on the way.
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, 0) < 0 || dup2(con_w.get(), 1) < 0 || dup2(err_w.get(), 2) < 0)
      _exit(127);
    int k = fcntl(kernel_fd, F_DUPFD_CLOEXEC, 10), i = fcntl(initrd_fd, F_DUPFD_CLOEXEC, 10);
    if (k < 0 || i < 0 || dup2(k, 3) < 0 || dup2(i, 4) < 0) _exit(127);
    execv(cargv[0], cargv.data());
    dprintf(2, "cannot run %s: %s\n", cargv[0], strerror(errno));
    _exit(127);
  }
  if (q.pid < 0) {
    q.start_error = std::string("fork: ") + strerror(errno);
    return q;
  }
  // Done in the child as well, so that the group exists whichever of the two runs first and
  // kill(-pid) finds it.
  setpgid(q.pid, q.pid);
  q.pidfd = UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, q.pid, 0)));
  // The child is already running, so it is killed and collected before the failure is reported;
  // otherwise it would go on without anyone watching it.
  if (q.pidfd.get() < 0) {
    q.start_error = std::string("pidfd_open: ") + strerror(errno);
    kill(-q.pid, SIGKILL);
    waitpid(q.pid, nullptr, 0);
    q.pid = -1;
  }
  return q;
}

// Ends qemu: SIGTERM, then SIGKILL after grace. Returns its wait status.
int stop_qemu(Qemu& q, std::chrono::seconds grace) {
  int status = 0;
  // Collects a qemu that has ended by itself, whose status then tells how, and sends no signal.
  if (waitpid(q.pid, &status, WNOHANG) == q.pid) return status;
  kill(-q.pid, SIGTERM);
  pollfd p{q.pidfd.get(), POLLIN, 0};
  // The pidfd becomes readable as soon as qemu ends, so the full grace is spent only on one that
  // does not. A failed poll also leads to SIGKILL.
  if (poll(&p, 1, static_cast<int>(grace.count() * 1000)) <= 0) kill(-q.pid, SIGKILL);
  while (waitpid(q.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Returns false at the end of the stream or on an error, and closes fd. Its number is then
// negative, which poll ignores and run_vm's loop takes as finished. An interrupted read returns
// true with nothing added, to be tried again.
bool read_some(UniqueFd& fd, std::string& into) {
  char buf[65536];
  ssize_t n = read(fd.get(), buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  fd = UniqueFd();
  return false;
}

}  // namespace

VmEnd run_vm(const VmPlan& plan, const VmOptions& options, const Limits& limits, int signal_fd,
             GuestEvents& events) {
  VmEnd end;
  auto started = Clock::now();
  // Both files must stay open until start_qemu has forked, as the child copies these descriptors.
  UniqueFd kernel = memory_file("zute-kernel", plan.image.data);
  UniqueFd initrd = memory_file("zute-initramfs", plan.initramfs);
  if (kernel.get() < 0 || initrd.get() < 0) {
    end.how = VmEnd::How::qemu_failed;
    end.message = std::string("cannot hold the kernel and initramfs in memory: ") + strerror(errno);
    return end;
  }
  Qemu q = start_qemu(qemu_command(plan, options), kernel.get(), initrd.get());
  if (q.pid < 0) {
    end.how = VmEnd::How::qemu_failed;
    end.message = "cannot start " + plan.qemu + ": " + q.start_error;
    return end;
  }

  ConsoleReader reader(events);
  std::string qemu_errors;
  // The time to boot counts from before qemu's start, so it includes filling the memory files.
  auto deadline = started + options.boot_timeout;
  bool timed_out = false;
  bool was_booted = false, was_in_program = false;
  while (q.console.get() >= 0 || q.errors.get() >= 0) {
    pollfd fds[4] = {{q.console.get(), POLLIN, 0},
                     {q.errors.get(), POLLIN, 0},
                     {q.pidfd.get(), POLLIN, 0},
                     {signal_fd, POLLIN, 0}};
    int n = poll(fds, 4, ms_until(deadline));
    if (n < 0 && errno != EINTR) break;
    if (n > 0) {
      std::string bytes;
      if (fds[0].revents && q.console.get() >= 0 && read_some(q.console, bytes)) reader.feed(bytes);
      std::string err_bytes;
      if (fds[1].revents && q.errors.get() >= 0 && read_some(q.errors, err_bytes) &&
          qemu_errors.size() < QEMU_ERR_MAX)
        qemu_errors += err_bytes;
      if (fds[3].revents & POLLIN) {
        if (int sig = pending_stop_signal(signal_fd)) {
          end.how = VmEnd::How::stopped;
          end.stop_signal = sig;
          break;
        }
      }
      if (fds[2].revents & POLLIN) {
        // qemu has ended: what it wrote is all in the pipes; read on to
        // their end.
        continue;
      }
    }
    // The limit moves with the run: booting, then each program (its own
    // limits inside the guest, plus slack), then the guest's silence between
    // programs.
    if (reader.booted != was_booted || reader.in_program != was_in_program) {
      was_booted = reader.booted;
      was_in_program = reader.in_program;
      // For a program, the limit counts from its "start" frame and leaves the guest time to
      // enforce its own: a timeout of 30 s and a grace of 5 s give 30 + 2 * 5 + 60 = 100 s.
      deadline = reader.in_program
                     ? reader.program_start + limits.timeout + 2 * limits.grace + SLACK
                     : Clock::now() + QUIET_LIMIT;
    }
    // After "done" only the power-off is left. This can only shorten the wait, and it does not
    // slide: once set, the deadline is no longer later than a minute from now.
    if (reader.done && deadline > Clock::now() + QUIET_LIMIT) deadline = Clock::now() + QUIET_LIMIT;
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
  }
  // Every way out of the loop comes through here, so qemu is ended and collected before the
  // outcome is judged.
  int status = stop_qemu(q, limits.grace);
  // May still decode a last frame, so it has to come before reader's state is looked at below.
  reader.finish();
  end.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  end.last_lines.assign(reader.last_lines.begin(), reader.last_lines.end());

  // A program whose "start" was passed on but whose "end" never came still needs its ended()
  // event. This makes one up from what the host knows, and does nothing between programs.
  auto abandon_program = [&](const std::string& why) {
    if (!reader.in_program) return;
    ProcessEnd pe;
    pe.started = true;
    pe.stop_signal = end.stop_signal;
    pe.start_error = why;
    pe.seconds = std::chrono::duration<double>(Clock::now() - reader.program_start).count();
    events.ended(pe);
  };
  if (end.how == VmEnd::How::stopped) {
    // No reason is given, since stop_signal already carries it.
    abandon_program("");
    return end;
  }
  // Comes before the checks for failure: a guest that reported "done" has finished its run, even
  // if it then had to be stopped because it did not power off.
  if (reader.done) {
    end.how = VmEnd::How::finished;
    return end;
  }
  if (!reader.failure.empty()) {
    end.how = VmEnd::How::guest_failed;
    end.message = "the suite could not run inside the guest: " + reader.failure;
    return end;
  }
  if (!reader.booted) {
    // Blames qemu only if it ended by itself, not with status 0, and wrote something. Status 1
    // with a message is qemu's failure; status 0 with a mere warning means that the kernel did not
    // get as far as the suite.
    bool qemu_error =
        !timed_out && !(WIFEXITED(status) && WEXITSTATUS(status) == 0) && !qemu_errors.empty();
    end.how = qemu_error ? VmEnd::How::qemu_failed : VmEnd::How::no_suite;
    if (qemu_error) {
      while (!qemu_errors.empty() && qemu_errors.back() == '\n') qemu_errors.pop_back();
      end.message = plan.qemu + " ended with " + describe_status(status) + ": " + qemu_errors;
    } else if (timed_out) {
      end.message = "the kernel did not reach the suite within " +
                    std::to_string(options.boot_timeout.count()) + " s (--boot-timeout)";
    } else {
      end.message = "the machine went down before the kernel reached the suite (" + plan.qemu +
                    " ended with " + describe_status(status) +
                    (reader.console_empty() ? "; the kernel wrote nothing on the console: too "
                                              "little memory, or not a kernel for this machine?)"
                                            : ")");
    }
    return end;
  }
  // What is left is a guest that said "hello" but neither "done" nor "fail".
  end.how = VmEnd::How::died;
  end.message = timed_out ? "the guest stopped answering; the machine was stopped"
                          : "the machine went down in the middle of the run";
  abandon_program(end.message);
  return end;
}

}  // namespace zrun
