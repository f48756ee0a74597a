// The huge-page programs on a kernel that misbehaves in their own subject,
// through the shim: pages of a shared mapping folded onto one, small pages
// handed out for a huge page request, pages handed out with an earlier
// owner's bytes, a shared file mapping made private, a userfaultfd registration that survives
// mremap, a move put elsewhere than asked, a written page pagemap calls not present, and huge pages
// that vanish from the pool. Each must fail with its exact report; a shortage another holder causes
// stays a skip.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "capture_lines.h"
#include "support/mm_tree.h"
#include "support/streams.h"
#include "support/support.h"

namespace {

using bigpage_test::info_lines;

// Addresses, frame numbers and page flags vary from run to run.
std::string mask(const std::string& out) {
  std::string text = std::regex_replace(out, std::regex("0x[0-9a-f]+"), "ADDR");
  text = std::regex_replace(text, std::regex("pfn is [0-9a-f]+"), "pfn is PFN");
  return std::regex_replace(text, std::regex("flags \\([0-9a-f]+\\)"), "flags (FLAGS)");
}

bool ready_for_2m_runs() {
  return zt::read_file("/proc/meminfo").find("Hugepagesize:       2048 kB\n") !=
             std::string::npos &&
         zt::read_file("/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages") == "0\n";
}

const std::string POOL = "the 2048 kB pool has ";

std::string basic_head(const std::string& mib) {
  return "TAP version 13\n" + info_lines() +
         "# Default size hugepages (2048 kB)\n1..2\n# Mapping " + mib + " Mbytes\n";
}

std::string small_pages(const std::string& who) {
  return "# " + who + ": the mapping at ADDR has 4 kB pages, not 2048 kB huge pages\n";
}

std::string counts(const std::string& who, const std::string& when, const std::string& seen,
                   const std::string& wanted) {
  return "# " + who + ": after " + when + ", " + POOL + seen + " pages, not " + wanted + "\n";
}

std::string move_head() {
  return "TAP version 13\n1..1\n" + info_lines() +
         "# Map haddr: Returned address is ADDR\n"
         "# Map daddr: Returned address is ADDR\n# Map vaddr: Returned address is ADDR\n";
}
// A program's report of memory that did not read as zeros before its first
// write; by default the bytes the shim's stale_bytes fault leaves.
std::string not_zero(const std::string& who, const std::string& offset,
                     const std::string& bytes = "de ad be ef 00 00 00 00 00 00 00 00 00 00 00 00") {
  return "# " + who + ": not zero before the first write at offset " + offset + ": " + bytes + "\n";
}
// What bigpage-basic says when a read of its memfd's last line does not
// show what the mapping shows there.
std::string not_in_file(const std::string& who) {
  return "# " + who +
         ": the file does not hold what was written through its shared mapping at offset "
         "4194240\n";
}
// A second huge page that shows the first, already written: found at its
// first byte that is not zero.
std::string folded(const std::string& who) {
  return not_zero(who, "2097153", "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10");
}
// In the 2nd huge page, the last 8 bytes of a 4 KiB block: the report's 16
// bytes reach into the next block, as it was before the fill.
const std::string STALE_AT = "2121720";

const std::string MOVE_MOVED =
    "# Registered memory at address ADDR with userfaultfd\n# Mremap: Returned address is ADDR\n";

struct FaultCase {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  const char* shim;
  std::string out;  // with info_lines() where the capture prints them
};

// Each run starts from an empty 2 MiB pool: the counts in the reports are
// those of a pool the program sized itself.
TEST(BigpageFaults, EachFaultFailsWithItsReport) {
  if (!ready_for_2m_runs()) GTEST_SKIP() << "needs 2 MiB default pages and none free";
  const std::string info = info_lines();
  const std::string anon = "hugetlb anonymous mmap", file = "hugetlb file mmap";
  const std::vector<FaultCase> cases = {
      {"shared huge pages folded onto one (memfd)",
       "bigpage-basic",
       {"4"},
       "alias_huge_pages",
       basic_head("4") +
           "# Returned address is ADDR\n# First hex is 0\n# First hex is 3020100\n"
           "ok 1 hugetlb anonymous mmap\n"
           "# Returned address is ADDR\n# First hex is 0\n# First hex is 3020300\n" +
           folded(file) + "# Error: Mismatch at 1(ADDR)\n" + not_in_file(file) +
           counts(file, "writing every page", "1 free and 1 reserved", "0 and 0") +
           counts(file, "releasing it", "1 free and 1 reserved", "2 and 0") +
           "not ok 2 hugetlb file mmap\n" + zt::totals_line({.pass = 1, .fail = 1})},
      {"small pages for MAP_HUGETLB and MFD_HUGETLB",
       "bigpage-basic",
       {"4"},
       "drop_hugetlb",
       basic_head("4") + "# Returned address is ADDR\n" + small_pages(anon) +
           counts(anon, "mapping", "2 free and 0 reserved", "2 and 2") +
           "# First hex is 0\n# First hex is 3020100\n" + small_pages(anon) +
           counts(anon, "writing every page", "2 free and 0 reserved", "0 and 0") +
           "not ok 1 hugetlb anonymous mmap\n# Returned address is ADDR\n" + small_pages(file) +
           counts(file, "mapping", "2 free and 0 reserved", "2 and 2") +
           "# First hex is 0\n# First hex is 3020100\n" + small_pages(file) +
           counts(file, "writing every page", "2 free and 0 reserved", "0 and 0") +
           "not ok 2 hugetlb file mmap\n" + zt::totals_line({.fail = 2})},
      {"a SysV segment of one huge page",
       "bigpage-sysv",
       {},
       "alias_huge_pages",
       "TAP version 13\n1..1\n" + info + "# shmid: ADDR\n# shmaddr: ADDR\n" +
           counts("SysV segment", "mapping", "128 free and 1 reserved", "128 and 128") +
           "# Starting the writes:\n" + folded("SysV segment") +
           "# Starting the Check...\nBail out! Data mismatch at index 1\n"
           "# Planned tests != run tests (1 != 0)\n" +
           zt::totals_line({})},
      {"a SysV segment of small pages",
       "bigpage-sysv",
       {},
       "drop_hugetlb",
       "TAP version 13\n1..1\n" + info + "# shmid: ADDR\n# shmaddr: ADDR\n" +
           small_pages("SysV segment") +
           counts("SysV segment", "mapping", "128 free and 0 reserved", "128 and 128") +
           "# Starting the writes:\n# Starting the Check...# Done.\n" +
           small_pages("SysV segment") +
           counts("SysV segment", "writing every page", "128 free and 0 reserved", "0 and 0") +
           "not ok 1 hugepage using SysV shmget/shmat\n" + zt::totals_line({.fail = 1})},
      {"moved huge pages folded onto one",
       "bigpage-move",
       {"4"},
       "alias_huge_pages",
       move_head() + MOVE_MOVED + "# First hex is 0\n# First hex is 3020300\n" +
           folded("bigpage-move") + "# Mismatch at 1\n" +
           counts("bigpage-move", "writing every page", "1 free and 1 reserved", "0 and 0") +
           counts("bigpage-move", "releasing it", "1 free and 1 reserved", "2 and 0") +
           "not ok 1 Read same data\n" + zt::totals_line({.fail = 1})},
      {"moved small pages",
       "bigpage-move",
       {"4"},
       "drop_hugetlb",
       move_head() + small_pages("bigpage-move") +
           counts("bigpage-move", "mapping", "2 free and 0 reserved", "2 and 2") + MOVE_MOVED +
           "# First hex is 0\n# First hex is 3020100\n" + small_pages("bigpage-move") +
           counts("bigpage-move", "writing every page", "2 free and 0 reserved", "0 and 0") +
           "not ok 1 Read same data\n" + zt::totals_line({.fail = 1})},
      {"a registration that survives mremap",
       "bigpage-move",
       {"4"},
       "uffd_survives_mremap",
       move_head() + MOVE_MOVED +
           "# First hex is 0\n# First hex is 3020100\n"
           "# A fault at ADDR in the moved mapping went to the userfaultfd: mremap left the "
           "range registered\nnot ok 1 Read same data\n" +
           zt::totals_line({.fail = 1})},
      // The shim's write takes the page at once, which the counts after
      // mapping show as well.
      {"stale bytes in fresh huge pages",
       "bigpage-basic",
       {"4"},
       "stale_bytes=2121720",
       basic_head("4") + "# Returned address is ADDR\n" +
           counts(anon, "mapping", "1 free and 1 reserved", "2 and 2") +
           "# First hex is 0\n# First hex is 3020100\n" + not_zero(anon, STALE_AT) +
           "not ok 1 hugetlb anonymous mmap\n# Returned address is ADDR\n" +
           counts(file, "mapping", "1 free and 1 reserved", "2 and 2") +
           "# First hex is 0\n# First hex is 3020100\n" + not_zero(file, STALE_AT) +
           "not ok 2 hugetlb file mmap\n" + zt::totals_line({.fail = 2})},
      {"stale bytes in a fresh SysV segment",
       "bigpage-sysv",
       {},
       "stale_bytes=2121720",
       "TAP version 13\n1..1\n" + info + "# shmid: ADDR\n# shmaddr: ADDR\n" +
           counts("SysV segment", "mapping", "127 free and 127 reserved", "128 and 128") +
           "# Starting the writes:\n" + not_zero("SysV segment", STALE_AT) +
           "# Starting the Check...# Done.\nnot ok 1 hugepage using SysV shmget/shmat\n" +
           zt::totals_line({.fail = 1})},
      {"stale bytes in the file's pages, mapped before the move",
       "bigpage-move",
       {"4"},
       "stale_bytes=2121720",
       move_head() + counts("bigpage-move", "mapping", "1 free and 1 reserved", "2 and 2") +
           MOVE_MOVED + "# First hex is 0\n# First hex is 3020100\n" +
           not_zero("bigpage-move", STALE_AT) + "not ok 1 Read same data\n" +
           zt::totals_line({.fail = 1})},
      {"stale bytes in the moved range",
       "bigpage-move",
       {"4"},
       "stale_bytes_moved=2121720",
       move_head() + MOVE_MOVED + "# First hex is 0\n# First hex is 3020100\n" +
           not_zero("bigpage-move", STALE_AT) + "not ok 1 Read same data\n" +
           zt::totals_line({.fail = 1})},
      {"stale bytes in the flags' page",
       "bigpage-flags",
       {},
       "stale_bytes=1048568",
       "TAP version 13\n1..1\n" + info +
           counts("bigpage-flags", "mapping", "0 free and 0 reserved", "1 and 1") +
           not_zero("bigpage-flags", "1048568") +
           "# Returned address is ADDR whose pfn is PFN\nnot ok 1 bigpage-flags page flags\n" +
           zt::totals_line({.fail = 1})},
      {"a shared file mapping made private",
       "bigpage-basic",
       {"4"},
       "shared_as_private",
       basic_head("4") +
           "# Returned address is ADDR\n# First hex is 0\n# First hex is 3020100\n"
           "ok 1 hugetlb anonymous mmap\n"
           "# Returned address is ADDR\n# First hex is 0\n# First hex is 3020100\n" +
           not_in_file(file) + "not ok 2 hugetlb file mmap\n" +
           zt::totals_line({.pass = 1, .fail = 1})},
      {"a move put elsewhere than MREMAP_FIXED asks",
       "bigpage-move",
       {"4"},
       "mremap_elsewhere",
       move_head() + MOVE_MOVED +
           "# Mremap: the mapping was moved to ADDR, not to ADDR as MREMAP_FIXED asks\n"
           "# First hex is 0\n# First hex is 3020100\nnot ok 1 Read same data\n" +
           zt::totals_line({.fail = 1})},
      {"a written huge page not present in pagemap",
       "bigpage-flags",
       {},
       "pagemap_not_present",
       "TAP version 13\n1..1\n" + info +
           "# virt_to_pfn: the page at ADDR, just written, is not present in pagemap (entry "
           "ADDR)\n# Planned tests != run tests (1 != 0)\n" +
           zt::totals_line({})},
      {"a small page for the flags",
       "bigpage-flags",
       {},
       "drop_hugetlb",
       "TAP version 13\n1..1\n" + info + small_pages("bigpage-flags") +
           counts("bigpage-flags", "mapping", "1 free and 0 reserved", "1 and 1") +
           small_pages("bigpage-flags") +
           counts("bigpage-flags", "writing every page", "1 free and 0 reserved", "0 and 0") +
           "# Returned address is ADDR whose pfn is PFN\n# Head page flags (FLAGS) is invalid\n"
           "not ok 1 bigpage-flags page flags\n" +
           zt::totals_line({.fail = 1})},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    zt::MachineUnchanged guard;
    std::vector<std::string> argv = {zt::program(c.program)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    zt::RunOptions options;
    options.shim = c.shim;
    options.timeout_s = 60;
    zt::RunResult r = zt::run(argv, options);
    EXPECT_EQ(c.out, mask(r.out));
    EXPECT_EQ(1, r.exit_code()) << r.err;
  }
}

// A pool sized for the program that still has no page for it. In a fake
// tree whose pool leaks one reservation per page (resv_hugepages stays up)
// the reservation cannot be had although the pool grew: with nobody else
// holding huge pages the kernel lost them, a failure; with another process
// holding a hugetlb file of that size, a skip naming it. A pool that
// cannot grow is a skip that says so.
TEST(BigpageFaults, AShortageIsAFailureOnlyWhenNobodyHoldsThePages) {
  struct Case {
    const char* name;
    unsigned long reserved;  // resv_hugepages the fake pool shows throughout
    bool frozen;             // the pool does not grow
    bool holder;             // this test holds a 2 MiB hugetlb memfd open
    std::string out;
    int status;
  };
  const std::string head = "TAP version 13\n1..1\n# [INFO] detected hugetlb page size: 2048 KiB\n";
  const std::string skip_tail = zt::skipped_note(1) + zt::totals_line({.skip = 1});
  const std::vector<Case> cases = {
      {"leaked reservations, nobody holds pages", 3, false, false,
       head +
           "Bail out! Huge pages lost: the 2048 kB pool has 1 pages, 1 free and 3 reserved, so 1 "
           "cannot be had, yet no process, SysV segment or hugetlbfs file holds any\n"
           "# Planned tests != run tests (1 != 0)\n" +
           zt::totals_line({}),
       1},
      {"another process holds them", 3, false, true,
       head +
           "# Huge page shortage: pid PID (bigpage_test) holds 2048 kB huge pages\n"
           "ok 1 # SKIP Not enough free huge pages\n" +
           skip_tail,
       4},
      {"the pool cannot grow", 0, true, false,
       head +
           "# Huge page shortage: not enough free memory: the 2048 kB pool grew to 0 of the 1 "
           "pages asked for\nok 1 # SKIP Not enough free huge pages\n" +
           skip_tail,
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zt::FakeMmTree tree;
    tree.meminfo(2048);
    tree.pool(2048, 0, 0);
    tree.write("/sys/kernel/mm/hugepages/hugepages-2048kB/resv_hugepages",
               std::to_string(c.reserved) + "\n");
    int held = c.holder ? memfd_create("held", MFD_HUGETLB | MFD_CLOEXEC) : -1;
    if (c.holder) {
      ASSERT_GE(held, 0);
    }
    zt::RunOptions options;
    options.shim = tree.shim() + (c.frozen ? ",pool_frozen" : ",pool_model");
    zt::RunResult r = zt::run({zt::program("bigpage-flags")}, options);
    std::string out = std::regex_replace(r.out, std::regex("pid [0-9]+ "), "pid PID ");
    EXPECT_EQ(c.out, out);
    EXPECT_EQ(c.status, r.exit_code()) << r.err;
    if (held >= 0) close(held);
  }
}

}  // namespace
