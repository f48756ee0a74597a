// bigpage-sysv: a SysV shared-memory segment created with SHM_HUGETLB can
// be attached, filled and read back.
//
// Every page written must be a page of its own, the segment must read as
// zeros before it is first written, and it must be made of huge pages (the mapping's page size, and
// the pool's free and reserved counts while it exists and after it is gone).
//
// Takes no arguments. Needs root: it grows the default huge page pool to
// hold 256 MiB and raises shmmax and shmall where they are smaller; both
// are put back at exit, also on SIGTERM, SIGINT, SIGHUP and SIGQUIT. The
// segment is private (IPC_PRIVATE): no other process can plant one for it
// to attach to, or reach it by a key. It is marked for removal as soon as
// it is attached, so the kernel removes it when this process detaches or
// ends, however it ends.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdint>

#include "mm/mm.h"

namespace {

constexpr uint64_t SEGMENT_SIZE = uint64_t{256} << 20;

// Creates, attaches and marks the segment for removal with the stop
// signals held back, so that no way of ending the program leaves it in the
// system. Ends the program when a step fails.
void* attach_segment() {
  // SIGKILL cannot be held back: the next program removes a segment left
  // unmarked.
  shm_segment_record();
  StopSignalsHeld held;
  int shmid = shmget(IPC_PRIVATE, SEGMENT_SIZE, SHM_HUGETLB | IPC_CREAT | 0600);
  if (shmid < 0) zute_exit_fail_perror("shmget");
  void* addr = shmat(shmid, nullptr, 0);
  int attach_error = errno;
  // Attached, it lives until detached; not attached, it goes now. Only
  // then is anything written: a failed write ends the program.
  shmctl(shmid, IPC_RMID, nullptr);
  zute_print_msg("shmid: 0x%x\n", static_cast<unsigned>(shmid));
  if (addr == reinterpret_cast<void*>(-1)) {
    errno = attach_error;
    zute_perror("Shared memory attach failure");
    zute_exit_fail();
  }
  return addr;
}

}  // namespace

int main() {
  zute_print_header();
  zute_set_plan(1);

  uint64_t size = hugetlb_default_size();
  if (!size) hugetlb_exit_no_size("Unable to determine huge page size\n");
  // The pool and the limits cover whole huge pages; the segment stays 256 MiB.
  uint64_t length = (SEGMENT_SIZE + size - 1) & ~(size - 1);
  if (!hugetlb_reserve_default(length / size))
    hugetlb_exit_short(size, length / size, "Not enough free huge pages\n");
  shm_limits_raise(length);

  HugetlbUse use = hugetlb_use_begin(size, length / size, "SysV segment");
  void* addr = attach_segment();
  zute_print_msg("shmaddr: %p\n", addr);
  bool backed = hugetlb_use_check(use, HugetlbStage::mapped, addr);
  zute_print_msg("Starting the writes:\n");
  PatternFill fill = pattern_fill(addr, SEGMENT_SIZE);
  bool zeroed = pattern_fill_was_zero(fill, SEGMENT_SIZE, "SysV segment");

  // No line end: "Done." completes this diagnostic line.
  zute_print_msg("Starting the Check...");
  size_t mismatch = pattern_mismatch(addr, SEGMENT_SIZE);
  // A bail-out line ends the pending diagnostic line first.
  if (mismatch < SEGMENT_SIZE)
    zute_exit_fail_msg("Data mismatch at index %lu\n", static_cast<unsigned long>(mismatch));
  zute_print_msg("Done.\n");
  backed = hugetlb_use_check(use, HugetlbStage::filled, addr) && backed;

  if (shmdt(addr)) {
    zute_perror("Detach failure");
    zute_exit_fail();
  }
  backed = hugetlb_use_check(use, HugetlbStage::released, addr) && backed;

  if (!backed || !zeroed) {
    zute_test_result_fail("hugepage using SysV shmget/shmat\n");
    zute_exit_fail();
  }
  zute_test_result_pass("hugepage using SysV shmget/shmat\n");
  zute_finish();
}
