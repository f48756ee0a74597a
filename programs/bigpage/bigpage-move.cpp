// bigpage-move: a shared huge-page mapping registered with userfaultfd can
// be moved with mremap onto another mapping; the moved mapping holds what
// is written through it (every page a page of its own), and once unmapped
// it is really gone. The handshake asks for no event features, so the
// move drops the registration: a fault in the moved range that still goes
// to the userfaultfd (which would wait for a handler forever) is taken by
// a small fault handler and reported as a failure. The pages must be huge
// pages from the pool (the mapping's page size, the pool's counts), and the
// file's pages, first touched through the moved mapping, must read as
// zeros before they are written.
//
// Usage: bigpage-move [length_in_MB | -h]
//   length_in_MB  length of each mapping (default 10), raised to whole
//                 huge pages
//
// Needs root: the default huge page pool is grown when it has too few free
// pages, and userfaultfd may be restricted to privileged callers. Every
// pool is put back to its size at start when the program ends, also on
// SIGTERM, SIGINT, SIGHUP and SIGQUIT.
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mm/mm.h"

namespace {

constexpr uint64_t MIB = uint64_t{1} << 20;
constexpr int DEFAULT_LENGTH_MIB = 10;

// Hints, 1 GiB-aligned and 1 TiB apart; the kernel may place the mappings
// elsewhere, and everything below uses the addresses it returned. A 32-bit
// program has 3 or 4 GiB in all: its hints are 256 MiB apart below 2 GiB.
constexpr bool WIDE = sizeof(uintptr_t) == 8;
constexpr uintptr_t HADDR_HINT = WIDE ? uintptr_t(0x7eaa40000000) : 0x50000000;  // registered
constexpr uintptr_t DADDR_HINT = WIDE ? uintptr_t(0x7daa40000000) : 0x40000000;  // left in place
constexpr uintptr_t VADDR_HINT = WIDE ? uintptr_t(0x7faa40000000) : 0x60000000;  // moved onto

// Maps the memfd at the hint, prints what came back, and ends the program
// under failure_label if the mapping failed.
void* map_at(uintptr_t hint, uint64_t length, int memfd, const char* name,
             const char* failure_label) {
  void* addr = mmap(reinterpret_cast<void*>(hint), length, PROT_READ | PROT_WRITE | PROT_EXEC,
                    MAP_SHARED | MAP_HUGETLB, memfd, 0);
  int err = errno;
  zute_print_msg("Map %s: Returned address is %p\n", name, addr);
  if (addr == MAP_FAILED) zute_exit_fail_msg("%s: %s\n", failure_label, strerror(err));
  return addr;
}

// A handler for faults in the moved range, in a child process of its own
// (the program has no threads): the move dropped the registration, so no
// fault there may reach the userfaultfd. Should one arrive (the range
// still registered), the child sends its address on a pipe and unregisters
// the range, which wakes the write that waits on it; the kernel then
// resolves the fault as any other. Without it such a write would wait for
// a handler forever.
struct FaultMonitor {
  pid_t pid = -1;
  UniqueFd report;  // the address of a fault taken from the userfaultfd
  UniqueFd done;    // closed by the program when its writes and reads are over
};

// Closes every descriptor of the child but the three it works with: one
// it kept of the program's (the memfd) would hold the file's huge pages
// after the program ended, until the child did.
void close_all_but(std::initializer_list<int> kept) {
  int highest = 0;
  for (int fd : kept) highest = std::max(highest, fd);
  for (int fd = 3; fd <= highest; fd++)
    if (std::find(kept.begin(), kept.end(), fd) == kept.end()) close(fd);
  if (close_range(static_cast<unsigned>(highest) + 1, ~0U, 0) == 0) return;
  for (int fd = highest + 1; fd < 4096; fd++) close(fd);
}

[[noreturn]] void monitor_faults(int uffd, void* start, uint64_t length, int report, int done) {
  close_all_but({uffd, report, done});
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (;;) {
    pollfd fds[] = {{uffd, POLLIN, 0}, {done, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) _exit(1);
    if (fds[1].revents) _exit(0);
    uffd_msg msg;
    if (!(fds[0].revents & POLLIN) || read(uffd, &msg, sizeof msg) != sizeof msg) continue;
    if (msg.event != UFFD_EVENT_PAGEFAULT) continue;
    uint64_t address = msg.arg.pagefault.address;
    if (write(report, &address, sizeof address) != sizeof address) _exit(1);
    uffd_unregister_range(uffd, start, length);
    _exit(0);
  }
}

// The mappings in others are left out of the child (MADV_DONTFORK), with
// the moved one: a child that kept them would hold their huge pages while
// it lived, after the program had put its pool back.
FaultMonitor start_fault_monitor(int uffd, void* start, uint64_t length,
                                 std::initializer_list<void*> others) {
  madvise(start, length, MADV_DONTFORK);
  for (void* other : others) madvise(other, length, MADV_DONTFORK);
  int report[2], done[2];
  if (pipe2(report, O_CLOEXEC) || pipe2(done, O_CLOEXEC))
    zute_exit_fail_msg("pipe: %s\n", strerror(errno));
  FaultMonitor monitor;
  {
    // The child must not run the program's stop handlers or its restore.
    StopSignalsHeld held;
    monitor.pid = fork();
    if (monitor.pid == 0) {
      close(report[0]);
      close(done[1]);
      monitor_faults(uffd, start, length, report[1], done[0]);
    }
  }
  close(report[1]);
  close(done[0]);
  if (monitor.pid < 0) zute_exit_fail_msg("fork: %s\n", strerror(errno));
  monitor.report = UniqueFd(report[0]);
  monitor.done = UniqueFd(done[1]);
  return monitor;
}

// Ends the monitor; false, saying so, when a fault reached the userfaultfd.
bool faults_resolved(FaultMonitor& monitor) {
  monitor.done = UniqueFd();
  waitpid(monitor.pid, nullptr, 0);
  uint64_t address;
  if (read(monitor.report.get(), &address, sizeof address) != sizeof address) return true;
  zute_print_msg(
      "A fault at %p in the moved mapping went to the userfaultfd: mremap left the range "
      "registered\n",
      reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
  return false;
}

int open_userfaultfd() {
  // By number: the C library of this machine has no wrapper.
  int uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
  if (uffd >= 0) return uffd;
  if (errno == EPERM) zute_exit_skip("Insufficient permissions, try running as root.\n");
  if (errno == ENOSYS) zute_exit_skip("userfaultfd is not supported/not enabled.\n");
  zute_exit_fail_msg("userfaultfd failed with %s\n", strerror(errno));
}

// After the mapping at addr was unmapped, even a same-size mremap of it
// must fail.
void expect_gone(void* addr, uint64_t length) {
  if (mremap_raw(addr, length, length, 0, nullptr) != MAP_FAILED)
    zute_exit_fail_msg("mremap: Expected failure, but call succeeded\n");
}

}  // namespace

int main(int argc, char** argv) {
  zute_print_header();
  zute_set_plan(1);

  int length_mib = DEFAULT_LENGTH_MIB;
  const char* length_text = argc > 1 ? argv[1] : "10";
  if (argc > 1) {
    if (!strcmp(argv[1], "-h")) zute_exit_fail_msg("Usage: %s [length_in_MB]\n", argv[0]);
    // Text without digits reads as 0. A negative or too large length would
    // wrap into an enormous pool request; it ends the run before the pool
    // is touched.
    errno = 0;
    long mib = strtol(argv[1], nullptr, 10);
    if (errno == ERANGE || mib < 0 || mib > INT32_MAX)
      zute_exit_fail_msg("Length of %s MiB is out of range\n", argv[1]);
    length_mib = static_cast<int>(mib);
  }

  uint64_t size = hugetlb_default_size();
  if (!size) hugetlb_exit_no_size("Could not detect default hugetlb page size\n");
  uint64_t length = (static_cast<uint64_t>(length_mib) * MIB + size - 1) & ~(size - 1);
  if (length / size > INT32_MAX)
    zute_exit_fail_msg("Length of %s MiB is out of range\n", length_text);
  auto pages = static_cast<int32_t>(length / size);
  if (!hugetlb_reserve_default(static_cast<uint64_t>(pages)))
    hugetlb_exit_short(size, static_cast<uint64_t>(pages), "Not enough huge pages\n");

  UniqueFd memfd(memfd_create(argv[0], MFD_HUGETLB | MFD_CLOEXEC));
  if (memfd.get() < 0) zute_exit_fail_msg("Open failed: %s\n", strerror(errno));

  // Three mappings of one file reserve its pages once.
  HugetlbUse use = hugetlb_use_begin(size, static_cast<uint64_t>(pages), "bigpage-move");
  void* haddr = map_at(HADDR_HINT, length, memfd.get(), "haddr", "mmap1");
  void* daddr = map_at(DADDR_HINT, length, memfd.get(), "daddr", "mmap3");
  void* vaddr = map_at(VADDR_HINT, length, memfd.get(), "vaddr", "mmap2");
  bool backed = hugetlb_use_check(use, HugetlbStage::mapped, haddr);

  // Kept open until the process ends; read only by the fault monitor.
  int uffd = open_userfaultfd();
  uffdio_api api{.api = UFFD_API, .features = 0, .ioctls = 0};
  if (ioctl(uffd, UFFDIO_API, &api)) zute_exit_fail_msg("ioctl-UFFDIO_API: %s\n", strerror(errno));
  if (int ret = uffd_register_range(uffd, haddr, length, true, false, false))
    zute_exit_fail_msg("ioctl-UFFDIO_REGISTER: %s\n", strerror(-ret));
  zute_print_msg("Registered memory at address %p with userfaultfd\n", haddr);

  // The mapping at vaddr is replaced by the one from haddr.
  void* moved = mremap_raw(haddr, length, length, MREMAP_MAYMOVE | MREMAP_FIXED, vaddr);
  if (moved == MAP_FAILED) zute_exit_fail_msg("mremap: %s\n", strerror(errno));
  zute_print_msg("Mremap: Returned address is %p\n", moved);
  // MREMAP_FIXED puts the mapping at vaddr, in place of the one there. One
  // put elsewhere leaves that one mapped: it goes here, so that the pool's
  // counts below judge the moved mapping alone.
  bool in_place = moved == vaddr;
  if (!in_place) {
    zute_print_msg("Mremap: the mapping was moved to %p, not to %p as MREMAP_FIXED asks\n", moved,
                   vaddr);
    munmap(vaddr, length);
  }
  FaultMonitor monitor = start_fault_monitor(uffd, moved, length, {daddr});
  zute_print_msg("First hex is %x\n", *static_cast<uint32_t*>(moved));
  PatternFill fill = pattern_fill(moved, length);
  zute_print_msg("First hex is %x\n", *static_cast<uint32_t*>(moved));
  bool zeroed = pattern_fill_was_zero(fill, length, "bigpage-move");

  size_t mismatch = pattern_mismatch(moved, length);
  bool resolved = faults_resolved(monitor);
  if (mismatch < length) zute_print_msg("Mismatch at %lu\n", static_cast<unsigned long>(mismatch));
  backed = hugetlb_use_check(use, HugetlbStage::filled, moved) && backed;
  munmap(moved, length);
  expect_gone(moved, length);
  munmap(daddr, length);
  memfd = UniqueFd();
  backed = hugetlb_use_check(use, HugetlbStage::released, moved) && backed;
  if (mismatch < length || !resolved || !backed || !zeroed || !in_place) {
    zute_test_result_fail("Read same data\n");
    zute_exit_fail();
  }
  zute_test_result_pass("Read same data\n");
  zute_exit_pass();
}
