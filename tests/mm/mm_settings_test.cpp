// The library on this machine's own settings: the THP settings round trip,
// and page-table and address-space queries that need machine-wide settings
// changed for a moment: transparent huge pages (through the library's
// settings stack) and KSM. Everything changed goes back before the test
// ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "mm/mm.h"
#include "support/support.h"

namespace {

constexpr uint64_t TWO_MIB = 2UL << 20;
constexpr uint64_t KPF_COMPOUND_HEAD = 1ULL << 15;
constexpr uint64_t KPF_THP = 1ULL << 22;

// THP settings changed for one scope: the variant is pushed onto the
// library's stack and popped again, which re-applies the settings found at
// start. Those stay at the bottom of the stack (and are re-applied at exit
// and on the handled signals) for the life of the process.
class ThpVariant {
 public:
  explicit ThpVariant(ThpEnabled enabled) {
    static const bool bottom = [] {
      mm_state_capture(true, false);
      ThpTunables found;
      thp_settings_load(found);
      thp_settings_push(found);
      return true;
    }();
    (void)bottom;
    ThpTunables s = thp_settings_top();
    s.enabled_mode = enabled;
    // The PMD size follows the global switch.
    s.anon_orders[TWO_MIB_ORDER] = THP_INHERIT;
    thp_settings_push(s);
  }
  ~ThpVariant() { thp_settings_pop(); }
  ThpVariant(const ThpVariant&) = delete;
  ThpVariant& operator=(const ThpVariant&) = delete;

 private:
  static constexpr int TWO_MIB_ORDER = 9;
};

// A 2 MiB-aligned 2 MiB range inside a reservation of this test.
class AlignedRange {
 public:
  AlignedRange()
      : base_(mmap(nullptr, 2 * TWO_MIB, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
                   0)) {}
  ~AlignedRange() {
    if (base_ != MAP_FAILED) munmap(base_, 2 * TWO_MIB);
  }
  AlignedRange(const AlignedRange&) = delete;
  AlignedRange& operator=(const AlignedRange&) = delete;
  bool ok() const { return base_ != MAP_FAILED; }
  void* start() const {
    auto at = reinterpret_cast<uintptr_t>(base_);
    return reinterpret_cast<void*>((at + TWO_MIB - 1) & ~(TWO_MIB - 1));
  }

 private:
  void* base_;
};

TEST(MmQueriesMachine, ThpAllocateAtFollowsTheThpSetting) {
  if (!thp_sysfs_present()) GTEST_SKIP() << "kernel without transparent huge pages";
  if (page_size_cached() != 4096) GTEST_SKIP() << "a 2 MiB page is not order 9 here";
  zt::MachineUnchanged machine;
  UniqueFd pagemap(open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  UniqueFd kpageflags(open("/proc/kpageflags", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(pagemap.get(), 0);
  ASSERT_GE(kpageflags.get(), 0);

  struct Case {
    const char* name;
    ThpEnabled enabled;
    bool huge;
  };
  constexpr Case cases[] = {
      {.name = "madvise", .enabled = THP_MADVISE, .huge = true},
      {.name = "never", .enabled = THP_NEVER, .huge = false},
  };
  for (const Case& c : cases) {
    AlignedRange range;
    ASSERT_TRUE(range.ok());
    ThpVariant variant(c.enabled);
    uint64_t pfn = thp_allocate_at(range.start(), pagemap.get());
    if (!c.huge) {
      EXPECT_EQ(pfn, NO_PFN) << c.name;
      EXPECT_TRUE(backed_by_anon_huge(range.start(), 0, TWO_MIB)) << c.name;
      continue;
    }
    ASSERT_NE(pfn, NO_PFN) << c.name;
    EXPECT_EQ(pfn % (TWO_MIB / page_size_cached()), 0u) << c.name;
    EXPECT_EQ(pagemap_entry_pfn(pagemap.get(), range.start()), pfn) << c.name;
    EXPECT_TRUE(backed_by_anon_huge(range.start(), 1, TWO_MIB)) << c.name;
    EXPECT_FALSE(backed_by_anon_huge(range.start(), 2, TWO_MIB)) << c.name;
    uint64_t flags = 0;
    ASSERT_EQ(kpageflags_read(pfn, kpageflags.get(), &flags), 0) << c.name;
    EXPECT_EQ(flags & (KPF_COMPOUND_HEAD | KPF_THP), KPF_COMPOUND_HEAD | KPF_THP)
        << c.name << " " << std::hex << flags;
  }
}

// Puts a sysfs switch back to the text it held.
class RestoreFile {
 public:
  explicit RestoreFile(const char* path) : path_(path), saved_(zt::read_file(path)) {}
  ~RestoreFile() {
    UniqueFd fd(open(path_, O_WRONLY | O_CLOEXEC));
    EXPECT_GE(fd.get(), 0) << path_;
    EXPECT_EQ(write(fd.get(), saved_.data(), saved_.size()), static_cast<ssize_t>(saved_.size()))
        << path_;
    EXPECT_EQ(zt::read_file(path_), saved_) << path_;
  }
  RestoreFile(const RestoreFile&) = delete;
  RestoreFile& operator=(const RestoreFile&) = delete;

 private:
  const char* path_;
  std::string saved_;
};

TEST(MmQueriesMachine, KsmMergesIdenticalPagesAndUnmerges) {
  constexpr char RUN[] = "/sys/kernel/mm/ksm/run";
  if (access(RUN, W_OK)) GTEST_SKIP() << "kernel without KSM";
  zt::MachineUnchanged machine;
  RestoreFile run(RUN);

  constexpr size_t PAGES = 8;
  size_t length = PAGES * page_size_cached();
  void* area = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  memset(area, 0x5a, length);
  ASSERT_EQ(madvise(area, length, MADV_MERGEABLE), 0) << strerror(errno);

  EXPECT_EQ(ksm_self_merging_pages(), 0);
  ASSERT_EQ(ksm_run_and_wait(), 0);
  EXPECT_EQ(ksm_self_merging_pages(), static_cast<int64_t>(PAGES));
  EXPECT_EQ(ksm_self_zero_pages(), 0) << "no page was zero";
  ASSERT_EQ(ksm_unmerge_and_stop(), 0);
  EXPECT_EQ(ksm_self_merging_pages(), 0);
  munmap(area, length);
}

TEST(ThpMachine, LoadAndApplyLeaveEveryFileAsItWas) {
  if (access("/sys/kernel/mm/transparent_hugepage/enabled", R_OK)) GTEST_SKIP() << "no THP";
  zt::MachineUnchanged guard;
  zt::RunResult r = zt::run({zt::test_program("mmprobe"), "thp_load_apply"});
  EXPECT_EQ(0u, r.out.rfind("thp_load_apply: enabled ", 0)) << r.out << r.err;
  EXPECT_EQ(0, r.exit_code());
}

}  // namespace
