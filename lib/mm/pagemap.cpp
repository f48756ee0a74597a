// Page-table queries: pagemap entries, the PAGEMAP_SCAN cross-check,
// soft-dirty clearing, a PMD-sized transparent huge page at a fixed address,
// and kpageflags words.
#include "mm/mm.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr size_t PMD_SIZE_2M = 2UL << 20;

// -1: not probed yet; 1: PAGEMAP_SCAN works; 0: it does not.
int32_t scan_supported = -1;

uint64_t read_entry(int fd, const void* address) {
  uint64_t entry;
  off_t offset = static_cast<off_t>(reinterpret_cast<uintptr_t>(address) /
                                    static_cast<uintptr_t>(getpagesize()) * sizeof entry);
  if (pread(fd, &entry, sizeof entry, offset) != static_cast<ssize_t>(sizeof entry))
    zute_exit_fail_msg("reading pagemap failed\n");
  return entry;
}

}  // namespace

uint64_t pagemap_entry_read(int fd, const void* address) { return read_entry(fd, address); }

uint64_t pagemap_entry_pfn(int fd, const void* address) {
  uint64_t entry = read_entry(fd, address);
  return entry & PM_PRESENT ? entry & PM_PFN_MASK : NO_PFN;
}

int64_t pagemap_scan_one_page(int fd, const void* address, uint64_t vec) {
  uint64_t start = reinterpret_cast<uintptr_t>(address);
  pm_scan_arg arg{
      .size = sizeof(pm_scan_arg),
      .flags = 0,
      .start = start,
      .end = start + page_size_cached(),
      .walk_end = 0,
      .vec = vec,
      .vec_len = 1,
      .max_pages = 0,
      .category_inverted = 0,
      .category_mask = 0,
      .category_anyof_mask = 0xff,
      .return_mask = 0xff,
  };
  return ioctl(fd, PAGEMAP_SCAN, &arg);
}

bool pagemap_bit_check(int fd, const void* address, const char* name, uint64_t entry_mask,
                       uint64_t category_mask) {
  bool by_entry = (read_entry(fd, address) & entry_mask) != 0;
  if (scan_supported == -1) {
    // A region buffer the kernel cannot write: a kernel that knows the
    // request answers EFAULT, one that does not answers something else.
    if (pagemap_scan_one_page(fd, address, ~0ULL) == 0)
      zute_exit_fail_msg("PAGEMAP_SCAN succeeded unexpectedly\n");
    scan_supported = errno == EFAULT ? 1 : 0;
  }
  if (scan_supported == 0) return by_entry;
  page_region region{};
  int64_t found = pagemap_scan_one_page(fd, address, reinterpret_cast<uintptr_t>(&region));
  if (found < 0) zute_exit_fail_msg("PAGEMAP_SCAN failed: %s\n", strerror(errno));
  bool by_scan = found != 0 && (region.categories & category_mask) != 0;
  if (by_entry != by_scan)
    // Ends with a line end so that the totals line that follows stays a
    // line of its own.
    zute_exit_fail_msg("read and ioctl return unmatched results for %s: %d %d\n", name, by_entry,
                       by_scan);
  return by_entry;
}

bool page_is_soft_dirty(int fd, const void* address) {
  return pagemap_bit_check(fd, address, "soft-dirty", PM_SOFT_DIRTY, PAGE_IS_SOFT_DIRTY);
}

bool page_is_swapped(int fd, const void* address) {
  return pagemap_bit_check(fd, address, "swap", PM_SWAP, PAGE_IS_SWAPPED);
}

bool page_is_populated(int fd, const void* address) {
  return pagemap_bit_check(fd, address, "populated", PM_PRESENT | PM_SWAP,
                           PAGE_IS_PRESENT | PAGE_IS_SWAPPED);
}

void soft_dirty_clear_all() {
  UniqueFd fd(open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) zute_exit_fail_msg("opening clear_refs failed\n");
  // "4" clears the soft-dirty bits of every page of the process.
  if (write(fd.get(), "4", 1) != 1) zute_exit_fail_msg("writing clear_refs failed\n");
}

uint64_t thp_allocate_at(void* address, int fd) {
  void* got = mmap(address, PMD_SIZE_2M, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  if (got != address) zute_exit_fail_msg("mmap transhuge\n");
  if (madvise(address, PMD_SIZE_2M, MADV_HUGEPAGE)) zute_exit_fail_msg("MADV_HUGEPAGE\n");
  // The first write faults the whole range in, as one huge page if it can.
  *static_cast<uint64_t*>(address) = reinterpret_cast<uintptr_t>(address);

  uint64_t entries[2];
  off_t offset =
      static_cast<off_t>(reinterpret_cast<uintptr_t>(address) >> (page_shift_cached() - 3));
  if (pread(fd, entries, sizeof entries, offset) != static_cast<ssize_t>(sizeof entries))
    zute_exit_fail_msg("read pagemap\n");
  if (!(entries[0] & PM_PRESENT) || !(entries[1] & PM_PRESENT)) return NO_PFN;
  uint64_t first = entries[0] & PM_PFN_MASK;
  uint64_t second = entries[1] & PM_PFN_MASK;
  uint64_t frames_per_pmd = PMD_SIZE_2M >> page_shift_cached();
  if (second != first + 1 || first % frames_per_pmd != 0) return NO_PFN;
  return first;
}

int kpageflags_read(uint64_t pfn, int fd, uint64_t* out) {
  uint64_t flags;
  // A frame number whose offset does not fit off_t is past the end anyway.
  if (pfn > static_cast<uint64_t>(INT64_MAX) / sizeof flags) return -1;
  if (pread(fd, &flags, sizeof flags, static_cast<off_t>(pfn * sizeof flags)) !=
      static_cast<ssize_t>(sizeof flags))
    return -1;
  *out = flags;
  return 0;
}
