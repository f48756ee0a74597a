// bigpage-flags: the kernel describes the frames behind one huge page as a
// huge compound page: the first frame carries the compound-head and huge
// flags, every following frame the compound-tail and huge flags (and not
// the head flags). The page must come from the pool: the mapping's page
// size and the pool's counts say so; it must read as zeros before it is
// first written; and a shortage right after the pool
// was sized is a failure unless something else holds the pages.
//
// Usage: bigpage-flags (no arguments)
//
// Needs root: /proc/kpageflags and the frame numbers in /proc/self/pagemap
// are only readable with CAP_SYS_ADMIN, and the default huge page pool is
// grown when it has no free page. Every pool is put back to its size at
// start when the program ends, also on SIGTERM, SIGINT, SIGHUP and SIGQUIT.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "mm/mm.h"

namespace {

constexpr uint64_t KPF_COMPOUND_HEAD = uint64_t{1} << 15;
constexpr uint64_t KPF_COMPOUND_TAIL = uint64_t{1} << 16;
constexpr uint64_t KPF_HUGE = uint64_t{1} << 17;
constexpr uint64_t HEAD_FLAGS = KPF_COMPOUND_HEAD | KPF_HUGE;
constexpr uint64_t TAIL_FLAGS = KPF_COMPOUND_TAIL | KPF_HUGE;

// One 8-byte word read at the descriptor's position. A failed or short read
// is reported under label and is a failure: no verdict is drawn from a word
// the kernel did not fill.
bool read_word(int fd, const char* label, uint64_t* word) {
  ssize_t got = read(fd, word, sizeof *word);
  if (got == static_cast<ssize_t>(sizeof *word)) return true;
  if (got < 0)
    zute_perror(label);
  else
    zute_print_msg("%s: short read, %zd of %zu bytes\n", label, got, sizeof *word);
  return false;
}

bool seek_to(int fd, uint64_t offset, const char* label) {
  if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset)) return true;
  zute_perror(label);
  return false;
}

// The frame number in the pagemap entry of address. The page was just
// written: an entry without the present bit is a failure, whatever frame
// number it carries.
bool virt_to_pfn(const void* address, uint64_t* pfn) {
  UniqueFd pagemap(open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  if (pagemap.get() < 0) {
    zute_perror("virt_to_pfn");
    return false;
  }
  uint64_t entry;
  uint64_t offset = reinterpret_cast<uintptr_t>(address) / page_size_cached() * sizeof entry;
  if (!seek_to(pagemap.get(), offset, "virt_to_pfn") ||
      !read_word(pagemap.get(), "virt_to_pfn", &entry))
    return false;
  if (!(entry & PM_PRESENT)) {
    zute_print_msg(
        "virt_to_pfn: the page at %p, just written, is not present in pagemap "
        "(entry 0x%llx)\n",
        address, static_cast<unsigned long long>(entry));
    return false;
  }
  *pfn = entry & PM_PFN_MASK;
  return true;
}

// The flags of frames pfn to pfn + frames - 1, read in one sequential pass.
bool verify_compound_flags(uint64_t pfn, uint64_t frames) {
  UniqueFd kpageflags(open("/proc/kpageflags", O_RDONLY | O_CLOEXEC));
  if (kpageflags.get() < 0) return false;
  uint64_t flags;
  if (!seek_to(kpageflags.get(), pfn * sizeof flags, "verify_compound_flags") ||
      !read_word(kpageflags.get(), "verify_compound_flags", &flags))
    return false;
  if ((flags & HEAD_FLAGS) != HEAD_FLAGS) {
    zute_print_msg("Head page flags (%lx) is invalid\n", static_cast<unsigned long>(flags));
    return false;
  }
  for (uint64_t i = 1; i < frames; i++) {
    if (!read_word(kpageflags.get(), "verify_compound_flags", &flags)) return false;
    if ((flags & TAIL_FLAGS) != TAIL_FLAGS || (flags & HEAD_FLAGS) == HEAD_FLAGS) {
      zute_print_msg("Tail page flags (%lx) is invalid\n", static_cast<unsigned long>(flags));
      return false;
    }
  }
  return true;
}

}  // namespace

int main() {
  zute_print_header();
  zute_set_plan(1);

  if (!hugetlb_reserve_default(1)) {
    if (uint64_t size = hugetlb_default_size())
      hugetlb_exit_short(size, 1, "Not enough free huge pages\n");
    hugetlb_exit_no_size("Not enough free huge pages\n");
  }
  uint64_t page_size = page_size_cached();
  uint64_t maplength = hugetlb_default_size();
  if (!maplength) hugetlb_exit_no_size("Unable to determine huge page size\n");

  HugetlbUse use = hugetlb_use_begin(maplength, 1, "bigpage-flags");
  void* addr = mmap(nullptr, maplength, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
  if (addr == MAP_FAILED) zute_exit_fail_perror("mmap");
  bool backed = hugetlb_use_check(use, HugetlbStage::mapped, addr);
  PatternFill fill = pattern_fill(addr, maplength);
  bool zeroed = pattern_fill_was_zero(fill, maplength, "bigpage-flags");
  backed = hugetlb_use_check(use, HugetlbStage::filled, addr) && backed;

  uint64_t pfn;
  if (!virt_to_pfn(addr, &pfn)) {
    munmap(addr, maplength);
    zute_exit_fail();
  }
  zute_print_msg("Returned address is %p whose pfn is %lx\n", addr,
                 static_cast<unsigned long>(pfn));

  bool valid = verify_compound_flags(pfn, maplength / page_size);
  if (munmap(addr, maplength)) zute_exit_fail_perror("munmap");
  backed = hugetlb_use_check(use, HugetlbStage::released, addr) && backed;
  if (valid && backed && zeroed)
    zute_test_result_pass("bigpage-flags page flags\n");
  else
    zute_test_result_fail("bigpage-flags page flags\n");
  zute_finish();
}
