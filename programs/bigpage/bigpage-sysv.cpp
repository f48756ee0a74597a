// bigpage-sysv: a SysV shared-memory segment created with SHM_HUGETLB can
// be attached, filled and read back.
//
// Takes no arguments. Needs root: it grows the default huge page pool to
// hold 256 MiB and raises shmmax and shmall where they are smaller. The pools
// are put back at exit (also on SIGTERM, SIGINT, SIGHUP and SIGQUIT), the
// limits by this program's end routine. After a data mismatch the segment
// (key 2) is left in the system to be examined.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdint>
#include <cstdio>

#include "mm/mm.h"

namespace {

constexpr key_t SEGMENT_KEY = 2;
constexpr uint64_t SEGMENT_SIZE = uint64_t{256} << 20;

// Runs at program end, after the exit handlers, on every path through exit.
__attribute__((destructor)) void restore_limits() { shm_limits_restore(); }

}  // namespace

int main() {
  zute_print_header();
  zute_set_plan(1);

  uint64_t size = hugetlb_default_size();
  if (!size) zute_exit_skip("Unable to determine huge page size\n");
  // The pool and the limits cover whole huge pages; the segment stays 256 MiB.
  uint64_t length = (SEGMENT_SIZE + size - 1) & ~(size - 1);
  if (!hugetlb_reserve_default(length / size)) zute_exit_skip("Not enough free huge pages\n");
  shm_limits_raise(length);

  int shmid = shmget(SEGMENT_KEY, SEGMENT_SIZE, SHM_HUGETLB | IPC_CREAT | 0600);
  if (shmid < 0) zute_exit_fail_perror("shmget");
  zute_print_msg("shmid: 0x%x\n", static_cast<unsigned>(shmid));

  void* addr = shmat(shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    zute_perror("Shared memory attach failure");
    shmctl(shmid, IPC_RMID, nullptr);
    zute_exit_fail();
  }
  zute_print_msg("shmaddr: %p\n", addr);
  zute_print_msg("Starting the writes:\n");
  pattern_fill(addr, SEGMENT_SIZE);

  // No line end: "Done." completes this diagnostic line.
  zute_print_msg("Starting the Check...");
  size_t mismatch = pattern_mismatch(addr, SEGMENT_SIZE);
  if (mismatch < SEGMENT_SIZE) {
    // End the pending diagnostic line, so the bail-out starts a line of its
    // own and TAP consumers see it. The segment is left to be examined.
    putchar('\n');
    zute_exit_fail_msg("Data mismatch at index %lu\n", static_cast<unsigned long>(mismatch));
  }
  zute_print_msg("Done.\n");

  if (shmdt(addr)) {
    zute_perror("Detach failure");
    shmctl(shmid, IPC_RMID, nullptr);
    zute_exit_fail();
  }
  shmctl(shmid, IPC_RMID, nullptr);

  zute_test_result_pass("hugepage using SysV shmget/shmat\n");
  zute_finish();
}
