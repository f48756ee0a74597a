// The page-table and address-space routines against real mappings of this
// process, and their exit paths through the mmprobe fixture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "mm/mm.h"
#include "support/streams.h"
#include "support/support.h"

namespace {

constexpr uint64_t KPF_ANON = 1ULL << 12;

// An anonymous private mapping owned by a test, between two inaccessible
// guard pages so that the kernel cannot merge it with a neighbour: its
// first page is the start of its own mapping.
class Mapping {
 public:
  explicit Mapping(size_t pages, int prot = PROT_READ | PROT_WRITE)
      : size_(pages * page_size_cached()),
        guarded_(static_cast<char*>(mmap(nullptr, size_ + 2 * page_size_cached(), PROT_NONE,
                                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {
    if (guarded_ != MAP_FAILED && mprotect(page(0), size_, prot)) {
      munmap(guarded_, size_ + 2 * page_size_cached());
      guarded_ = static_cast<char*>(MAP_FAILED);
    }
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (guarded_ != MAP_FAILED) munmap(guarded_, size_ + 2 * page_size_cached());
  }
  bool ok() const { return guarded_ != MAP_FAILED; }
  char* page(size_t i) const { return guarded_ + (i + 1) * page_size_cached(); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  char* guarded_;
};

UniqueFd open_ro(const char* path) { return UniqueFd(open(path, O_RDONLY | O_CLOEXEC)); }

class MmQueries : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(pagemap.get(), 0); }

  zt::MachineUnchanged machine;
  UniqueFd pagemap = open_ro("/proc/self/pagemap");
};

TEST_F(MmQueries, PagemapEntriesOfPresentAndUntouchedPages) {
  Mapping m(2);
  ASSERT_TRUE(m.ok());
  m.page(0)[0] = 1;

  uint64_t entry = pagemap_entry_read(pagemap.get(), m.page(0));
  uint64_t pfn = pagemap_entry_pfn(pagemap.get(), m.page(0));
  EXPECT_NE(entry & PM_PRESENT, 0u);
  EXPECT_EQ(pfn, entry & PM_PFN_MASK);
  EXPECT_NE(pfn, 0u) << "root reads real frame numbers";
  EXPECT_TRUE(page_is_populated(pagemap.get(), m.page(0)));
  EXPECT_FALSE(page_is_swapped(pagemap.get(), m.page(0)));

  EXPECT_EQ(pagemap_entry_pfn(pagemap.get(), m.page(1)), NO_PFN);
  EXPECT_FALSE(page_is_populated(pagemap.get(), m.page(1)));
}

TEST_F(MmQueries, SoftDirtyFollowsWritesAndClearRefs) {
  if (!vma_soft_dirty_supported()) GTEST_SKIP() << "kernel without soft-dirty tracking";
  Mapping m(1);
  ASSERT_TRUE(m.ok());
  m.page(0)[0] = 1;
  EXPECT_TRUE(page_is_soft_dirty(pagemap.get(), m.page(0)));
  soft_dirty_clear_all();
  EXPECT_FALSE(page_is_soft_dirty(pagemap.get(), m.page(0)));
  m.page(0)[0] = 2;
  EXPECT_TRUE(page_is_soft_dirty(pagemap.get(), m.page(0)));
}

// The cross-check inside page_is_soft_dirty only means something when the
// kernel answers PAGEMAP_SCAN: prove it does, and what it reports.
TEST_F(MmQueries, PagemapScanAnswersLikeTheEntry) {
  Mapping m(2);
  ASSERT_TRUE(m.ok());
  m.page(0)[0] = 1;

  errno = 0;
  EXPECT_EQ(pagemap_scan_one_page(pagemap.get(), m.page(0), ~0ULL), -1);
  EXPECT_EQ(errno, EFAULT);

  page_region region{};
  ASSERT_EQ(pagemap_scan_one_page(pagemap.get(), m.page(0), reinterpret_cast<uintptr_t>(&region)),
            1);
  EXPECT_EQ(region.start, reinterpret_cast<uintptr_t>(m.page(0)));
  EXPECT_EQ(region.end, reinterpret_cast<uintptr_t>(m.page(1)));
  EXPECT_NE(region.categories & PAGE_IS_PRESENT, 0u);

  region = {};
  EXPECT_EQ(pagemap_scan_one_page(pagemap.get(), m.page(1), reinterpret_cast<uintptr_t>(&region)),
            1);
  EXPECT_EQ(region.categories & PAGE_IS_PRESENT, 0u);
}

TEST_F(MmQueries, KpageflagsOfAnAnonymousFrameAndPastTheEnd) {
  Mapping m(1);
  ASSERT_TRUE(m.ok());
  UniqueFd kpageflags = open_ro("/proc/kpageflags");
  ASSERT_GE(kpageflags.get(), 0);
  m.page(0)[0] = 1;
  uint64_t pfn = pagemap_entry_pfn(pagemap.get(), m.page(0));
  ASSERT_NE(pfn, NO_PFN);

  uint64_t flags = 0;
  ASSERT_EQ(kpageflags_read(pfn, kpageflags.get(), &flags), 0);
  EXPECT_NE(flags & KPF_ANON, 0u) << std::hex << flags;

  struct Case {
    const char* what;
    uint64_t pfn;
  };
  for (const Case& c :
       {Case{"far past the last frame", 1ULL << 40}, Case{"offset beyond off_t", NO_PFN}}) {
    uint64_t untouched = 0x5a5a5a5a5a5a5a5aULL;
    EXPECT_EQ(kpageflags_read(c.pfn, kpageflags.get(), &untouched), -1) << c.what;
    EXPECT_EQ(untouched, 0x5a5a5a5a5a5a5a5aULL) << c.what;
  }
}

// A name matches a whole flag only: "s" is not "sd", "m" is not "mr".
TEST_F(MmQueries, VmFlagsMatchWholeNames) {
  Mapping m(1);
  ASSERT_TRUE(m.ok());
  struct Case {
    const char* flag;
    bool expected;
  };
  constexpr Case cases[] = {
      {.flag = "mr", .expected = true},  {.flag = "m", .expected = false},
      {.flag = "rd", .expected = true},  {.flag = "r", .expected = false},
      {.flag = "ex", .expected = false}, {.flag = "mrx", .expected = false},
      {.flag = "s", .expected = false},
  };
  for (const Case& c : cases) EXPECT_EQ(check_vmflag(m.page(0), c.flag), c.expected) << c.flag;
  // "sd" is there exactly when the kernel tracks soft-dirty pages.
  EXPECT_EQ(check_vmflag(m.page(0), "sd"),
            zt::read_file("/proc/self/smaps").find(" sd ") != std::string::npos);
  EXPECT_FALSE(vma_has_flag_io(m.page(0)));
  EXPECT_FALSE(vma_has_flag_pf(m.page(0)));
}

TEST_F(MmQueries, SmapsSizeOfABasePageMapping) {
  Mapping m(4);
  ASSERT_TRUE(m.ok());
  memset(m.page(0), 1, m.size());
  constexpr uint64_t TWO_MIB = 2UL << 20;
  EXPECT_TRUE(backed_by_anon_huge(m.page(0), 0, TWO_MIB));
  EXPECT_FALSE(backed_by_anon_huge(m.page(0), 1, TWO_MIB));
  EXPECT_TRUE(backed_by_file_pmd(m.page(0), 0, TWO_MIB));
  EXPECT_TRUE(backed_by_shmem_pmd(m.page(0), 0, TWO_MIB));
  // Rss of the four written pages, as the kernel counts it.
  EXPECT_TRUE(smap_size_matches(m.page(0), "Rss:", 4, page_size_cached()));
  // Not the start of a mapping: no block, so no size.
  EXPECT_FALSE(smap_size_matches(m.page(1), "Rss:", 0, page_size_cached()));
}

// A field is taken from the mapping's own block only. Three mappings in a
// row (the middle one with other protection); the header of the middle one
// must not answer for the first.
TEST_F(MmQueries, SmapsEntryStaysInsideItsBlock) {
  Mapping m(3, PROT_READ);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(mprotect(m.page(1), page_size_cached(), PROT_READ | PROT_WRITE), 0);
  char next_block[32];
  snprintf(next_block, sizeof next_block, "%08lx-", reinterpret_cast<unsigned long>(m.page(1)));

  char buf[500];
  EXPECT_EQ(__get_smap_entry(m.page(0), next_block, buf, sizeof buf), nullptr);
  const char* rss = __get_smap_entry(m.page(0), "Rss:", buf, sizeof buf);
  ASSERT_NE(rss, nullptr);
  unsigned long kb = 1;
  EXPECT_EQ(sscanf(rss, "%lu kB", &kb), 1) << rss;
  EXPECT_EQ(kb, 0u);
  EXPECT_EQ(strchr(rss, '\n'), nullptr);
  EXPECT_NE(__get_smap_entry(m.page(1), "Rss:", buf, sizeof buf), nullptr);
}

TEST_F(MmQueries, RssAnonGrowsWithTouchedMemory) {
  constexpr size_t PAGES = 8192;  // 32 MiB with 4 KiB pages
  uint64_t before = rss_anon();
  EXPECT_GT(before, 0u);
  Mapping m(PAGES);
  ASSERT_TRUE(m.ok());
  memset(m.page(0), 1, m.size());
  uint64_t after = rss_anon();
  // The kernel's per-CPU counters may lag by a few pages per CPU.
  EXPECT_GE(after, before + m.size() / 1024 * 7 / 8) << before << " -> " << after;
}

TEST_F(MmQueries, ProcmapQueryFindsMappingsAndGaps) {
  Mapping m(4);
  ASSERT_TRUE(m.ok());
  // A hole: the last page is unmapped again.
  ASSERT_EQ(munmap(m.page(3), page_size_cached()), 0);

  ProcmapHandle handle;
  ASSERT_EQ(procmap_open(getpid(), &handle), 0);
  EXPECT_GE(handle.fd, 0);
  EXPECT_EQ(handle.query.size, sizeof(procmap_query));

  EXPECT_TRUE(find_vma_procmap(&handle, m.page(1) + 5));
  EXPECT_EQ(handle.query.vma_start, reinterpret_cast<uintptr_t>(m.page(0)));
  EXPECT_EQ(handle.query.vma_end, reinterpret_cast<uintptr_t>(m.page(3)));
  EXPECT_EQ(handle.query.vma_page_size, page_size_cached());
  EXPECT_NE(handle.query.vma_flags & PROCMAP_QUERY_VMA_WRITABLE, 0u);

  EXPECT_FALSE(find_vma_procmap(&handle, m.page(3)));
  EXPECT_EQ(procmap_close(&handle), 0);
}

TEST_F(MmQueries, ProcmapOpenOfAMissingProcess) {
  ProcmapHandle handle;
  handle.fd = 123;
  // Above the kernel's largest possible pid (2^22).
  EXPECT_EQ(procmap_open(INT_MAX, &handle), -ENOENT);
  EXPECT_LT(handle.fd, 0);
}

// userfaultfd registration and the raw mremap, on a mapping of our own.
TEST_F(MmQueries, UffdRegistrationAndRawMremap) {
  UniqueFd uffd(static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK)));
  ASSERT_GE(uffd.get(), 0) << strerror(errno);
  uffdio_api api{.api = UFFD_API, .features = 0, .ioctls = 0};
  ASSERT_EQ(ioctl(uffd.get(), UFFDIO_API, &api), 0) << strerror(errno);

  Mapping m(4);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(uffd_register_range(uffd.get(), m.page(0), m.size(), false, false, false), -EINVAL);
  uint64_t ioctls = 0;
  ASSERT_EQ(uffd_register_range_ex(uffd.get(), m.page(0), m.size(), true, false, false, &ioctls),
            0);
  EXPECT_NE(ioctls & (1ULL << _UFFDIO_COPY), 0u) << std::hex << ioctls;
  EXPECT_EQ(uffd_unregister_range(uffd.get(), m.page(0), m.size()), 0);
  EXPECT_EQ(uffd_register_range(uffd.get(), m.page(0), m.size(), true, false, false), 0);
  EXPECT_EQ(uffd_unregister_range(uffd.get(), m.page(0), m.size()), 0);

  // Move the first two pages onto the last two; the data goes along.
  strcpy(m.page(0), "moved");
  void* moved = mremap_raw(m.page(0), 2 * page_size_cached(), 2 * page_size_cached(),
                           MREMAP_MAYMOVE | MREMAP_FIXED, m.page(2));
  ASSERT_EQ(moved, m.page(2));
  EXPECT_STREQ(m.page(2), "moved");
  errno = 0;
  EXPECT_EQ(mremap_raw(m.page(0), page_size_cached(), page_size_cached(), 0, nullptr), MAP_FAILED);
  EXPECT_EQ(errno, EFAULT);
}

TEST_F(MmQueries, HardwarePoisonFiles) {
  constexpr char UNPOISON[] = "/sys/kernel/debug/hwpoison/unpoison-pfn";
  // Never written for real: unpoisoning a frame is not this test's business.
  if (access(UNPOISON, F_OK) && errno == ENOENT) {
    EXPECT_EQ(hwpoison_unpoison_pfn(4660), -ENOENT);
  }

  std::string meminfo = zt::read_file("/proc/meminfo");
  size_t at = meminfo.find("HardwareCorrupted:");
  uint64_t kb = 77;
  if (at == std::string::npos) {
    EXPECT_EQ(hwpoison_corrupted_kb(&kb), -1);
    EXPECT_EQ(kb, 77u);
  } else {
    EXPECT_EQ(hwpoison_corrupted_kb(&kb), 0);
    EXPECT_EQ(kb, std::stoull(meminfo.substr(at + strlen("HardwareCorrupted:"))));
  }
}

// ---- Exit paths, through the fixture program ----

// mmprobe running one query after the TAP header.
std::vector<std::string> query(const char* command) {
  return {zt::test_program("mmprobe"), "tap_header", command};
}

zt::RunOptions with_shim(const char* faults) {
  zt::RunOptions options;
  options.shim = faults;
  return options;
}

TEST_F(MmQueries, AnswersFromTheEntryAloneWithoutPagemapScan) {
  zt::RunResult r = zt::run(query("populated"), with_shim("pagemap_scan_unsupported"));
  EXPECT_EQ(r.out, "TAP version 13\n# populated 1 0 1\n");
  // Probed once for the whole process, not per call.
  EXPECT_EQ(r.err, "shim: PAGEMAP_SCAN refused\n");
  EXPECT_EQ(r.exit_code(), 0);
}

struct ExitCase {
  const char* name;
  const char* mode;
  const char* shim;
  const char* bail_out;
};

constexpr ExitCase exit_cases[] = {
    {.name = "scan disagrees with the entry",
     .mode = "populated",
     .shim = "pagemap_scan_no_categories",
     .bail_out = "Bail out! read and ioctl return unmatched results for populated: 1 0\n"},
    {.name = "short pagemap read",
     .mode = "pagemap_entry",
     .shim = "pagemap_short",
     .bail_out = "Bail out! reading pagemap failed\n"},
    {.name = "PROCMAP_QUERY refused",
     .mode = "procmap",
     .shim = "procmap_query_einval",
     .bail_out = "Bail out! find_vma_procmap: Error -22 on ioctl(PROCMAP_QUERY)\n"},
};

TEST_F(MmQueries, ExitPathsCarryTheirMessages) {
  for (const ExitCase& c : exit_cases) {
    zt::RunResult r = zt::run(query(c.mode), with_shim(c.shim));
    EXPECT_EQ(r.out, std::string("TAP version 13\n") + c.bail_out + zt::totals_line({})) << c.name;
    EXPECT_EQ(r.exit_code(), 1) << c.name;
  }
}

TEST_F(MmQueries, VmFlagsOfAnAddressInsideAMapping) {
  zt::RunResult r = zt::run(query("vmflag_inside"));
  std::vector<std::string> lines = zt::lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  ASSERT_EQ(lines[1].rfind("# address 0x", 0), 0u) << r.out;
  std::string address = lines[1].substr(strlen("# address "));
  EXPECT_EQ(r.out, "TAP version 13\n# address " + address +
                       "\nBail out! check_vmflag: No VmFlags for " + address + "\n" +
                       zt::totals_line({}));
  EXPECT_EQ(r.exit_code(), 1);
}

}  // namespace
