// bigpage-basic: huge pages from the kernel's pool can be written and read
// back, through an anonymous private MAP_HUGETLB mapping and through a
// shared mapping of an MFD_HUGETLB memfd. Every page written must be a page
// of its own (no two offsets share memory), the mapping must be made of
// huge pages (its page size, and the pool's free and reserved counts while
// it is mapped and after it is released), the memfd must hold what was
// written through its shared mapping, the pages must read as zeros
// before they are first written (a page that keeps an earlier owner's data
// leaks it to this process), and a shortage of free huge
// pages right after the pool was sized is a failure unless something else
// holds them.
//
// Usage: bigpage-basic [length_MiB [page_shift]]
//   length_MiB  mapping length (default 256), raised to whole huge pages
//   page_shift  log2 of the huge page size (default: the default size)
//
// Needs root: it grows the pool of the chosen size by what it lacks for the
// pages it maps (never shrinking it under another user). Every pool is put
// back to its size at start when the program ends, also on SIGTERM, SIGINT,
// SIGHUP and SIGQUIT.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "mm/mm.h"

namespace {

constexpr uint64_t MIB = uint64_t{1} << 20;
constexpr uint64_t DEFAULT_LENGTH = 256 * MIB;
// The kernel's encoding of the page size in mmap and memfd_create flags.
constexpr unsigned HUGE_SHIFT = 26;
constexpr long MAX_PAGE_SHIFT = 63;

// Whether the file behind a shared mapping holds what was written through
// it: its last line, read with pread, against the mapping's. False, saying
// so, when it does not.
bool file_holds_mapping(int fd, const void* addr, uint64_t length, const char* name) {
  unsigned char line[64];
  uint64_t offset = length - sizeof line;
  ssize_t got = pread(fd, line, sizeof line, static_cast<off_t>(offset));
  if (got == static_cast<ssize_t>(sizeof line) &&
      !memcmp(line, static_cast<const unsigned char*>(addr) + offset, sizeof line))
    return true;
  if (got < 0)
    zute_perror("pread");
  else
    zute_print_msg(
        "%s: the file does not hold what was written through its shared mapping at offset %llu\n",
        name, static_cast<unsigned long long>(offset));
  return false;
}

// Maps length bytes of size huge pages (fd, when valid, is the memfd to
// map, closed here after the unmap), fills and verifies them, and proves
// along the way that they are huge pages from the pool.
void run_mapping_test(uint64_t length, uint64_t size, int flags, UniqueFd fd, const char* name) {
  HugetlbUse use = hugetlb_use_begin(size, length / size, name);
  void* addr = mmap(nullptr, length, PROT_READ | PROT_WRITE, flags, fd.get(), 0);
  if (addr == MAP_FAILED) zute_exit_fail_perror("mmap");
  zute_print_msg("Returned address is %p\n", addr);
  // Before the first read, which takes the first page.
  bool backed = hugetlb_use_check(use, HugetlbStage::mapped, addr);
  zute_print_msg("First hex is %x\n", *static_cast<uint32_t*>(addr));
  PatternFill fill = pattern_fill(addr, length);
  zute_print_msg("First hex is %x\n", *static_cast<uint32_t*>(addr));
  bool zeroed = pattern_fill_was_zero(fill, length, name);
  size_t mismatch = pattern_mismatch(addr, length);
  if (mismatch < length)
    zute_print_msg("Error: Mismatch at %lu(%p)\n", static_cast<unsigned long>(mismatch), addr);
  bool shared = fd.get() < 0 || file_holds_mapping(fd.get(), addr, length, name);
  backed = hugetlb_use_check(use, HugetlbStage::filled, addr) && backed;
  if (munmap(addr, length)) zute_exit_fail_perror("munmap");
  fd = UniqueFd();
  backed = hugetlb_use_check(use, HugetlbStage::released, addr) && backed;
  if (mismatch < length || !backed || !zeroed || !shared)
    zute_test_result_fail("%s\n", name);
  else
    zute_test_result_pass("%s\n", name);
}

// A base-10 argument; false when it is not a long.
bool parse_long(const char* text, long* value) {
  errno = 0;
  *value = strtol(text, nullptr, 10);
  return errno != ERANGE;
}

}  // namespace

int main(int argc, char** argv) {
  zute_print_header();

  // Values that cannot be represented end the run here, before anything in
  // the machine is changed.
  const char* length_text = argc > 1 ? argv[1] : "256";
  uint64_t length = DEFAULT_LENGTH;
  if (argc > 1) {
    long mib;
    if (!parse_long(argv[1], &mib) || mib < 0 || static_cast<uint64_t>(mib) > UINT64_MAX / MIB)
      zute_exit_fail_msg("Length of %s MiB is out of range\n", argv[1]);
    length = static_cast<uint64_t>(mib) * MIB;
  }
  unsigned page_shift = 0;
  if (argc > 2) {
    long shift;
    if (!parse_long(argv[2], &shift) || shift < 0 || shift > MAX_PAGE_SHIFT)
      zute_exit_fail_msg("Page shift %s is out of range\n", argv[2]);
    page_shift = static_cast<unsigned>(shift);
  }

  mm_state_setup(false, true);

  uint64_t size;
  if (page_shift) {
    size = uint64_t{1} << page_shift;
    zute_print_msg("%lu kB hugepages\n", static_cast<unsigned long>(size >> 10));
  } else {
    size = hugetlb_default_size();
    if (!size) hugetlb_exit_no_size("Could not detect default hugetlb page size.\n");
    zute_print_msg("Default size hugepages (%lu kB)\n", static_cast<unsigned long>(size / 1024));
  }

  if (length > UINT64_MAX - (size - 1))
    zute_exit_fail_msg("Length of %s MiB is out of range\n", length_text);
  length = (length + size - 1) & ~(size - 1);
  uint64_t page_count = length / size;
  if (page_count > INT32_MAX) zute_exit_fail_msg("Length of %s MiB is out of range\n", length_text);
  auto pages = static_cast<int32_t>(page_count);

  if (!hugetlb_reserve(size, static_cast<uint64_t>(pages)))
    hugetlb_exit_short(size, static_cast<uint64_t>(pages), "Not enough %lu Kb pages\n",
                       static_cast<unsigned long>(size / 1024));

  zute_set_plan(2);
  zute_print_msg("Mapping %lu Mbytes\n", static_cast<unsigned long>(length / MIB));

  auto size_flags = static_cast<int>(page_shift << HUGE_SHIFT);
  run_mapping_test(length, size, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | size_flags, UniqueFd(),
                   "hugetlb anonymous mmap");

  UniqueFd memfd(
      memfd_create("bigpage-basic", MFD_HUGETLB | MFD_CLOEXEC | static_cast<unsigned>(size_flags)));
  if (memfd.get() < 0) zute_exit_fail_perror("memfd_create");
  run_mapping_test(length, size, MAP_SHARED, std::move(memfd), "hugetlb file mmap");

  zute_finish();
}
