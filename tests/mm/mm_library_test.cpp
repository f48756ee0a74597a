// The memory library's routines on temporary files and on a fake /sys and
// /proc tree (the shim's mm_root redirection): exact messages, exit
// statuses and what ends up in the files. Nothing in the machine changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "mm/mm.h"
#include "support/mm_tree.h"
#include "support/streams.h"
#include "support/support.h"

namespace {

const std::string TOTALS = zt::totals_line({});
const std::string HUGEPAGES = "/sys/kernel/mm/hugepages";
const std::string THP = "/sys/kernel/mm/transparent_hugepage/";

std::string nr_path(unsigned long kb) {
  return HUGEPAGES + "/hugepages-" + std::to_string(kb) + "kB/nr_hugepages";
}
std::string free_path(unsigned long kb) {
  return HUGEPAGES + "/hugepages-" + std::to_string(kb) + "kB/free_hugepages";
}

// Replaces every "@" by dir.
std::string at(const std::string& text, const std::string& dir) {
  return std::regex_replace(text, std::regex("@"), dir);
}

zt::RunResult probe(const std::vector<std::string>& args, const std::string& shim = "") {
  std::vector<std::string> argv = {zt::test_program("mmprobe")};
  argv.insert(argv.end(), args.begin(), args.end());
  zt::RunOptions options;
  options.shim = shim;
  options.timeout_s = 60;
  return zt::run(argv, options);
}

// The "[INFO]" lines of a first listing of the tree's sizes.
std::string info_lines(const zt::FakeMmTree& tree, size_t max = MAX_HUGEPAGE_SIZES) {
  std::string text;
  std::vector<std::string> names = tree.listing(HUGEPAGES);
  for (size_t i = 0; i < names.size() && i < max; i++) {
    unsigned long kb = std::stoul(names[i].substr(strlen("hugepages-")));
    text += "# [INFO] detected hugetlb page size: " + std::to_string(kb) + " KiB\n";
  }
  return text;
}

unsigned long listed_kb(const zt::FakeMmTree& tree, size_t i) {
  return std::stoul(tree.listing(HUGEPAGES).at(i).substr(strlen("hugepages-")));
}

// ---- test pattern ----

// Lengths that end in a part of a block, from 16-byte aligned starts (the
// vector stores) and from starts that are not (the copy).
struct PatternCase {
  size_t length;
  size_t misalign;
};
constexpr PatternCase PATTERN_CASES[] = {{3 * 16384 + 77, 0},
                                         {3 * 16384 + 77, 5},
                                         {(size_t{4} << 20) + 13, 0},
                                         {(size_t{4} << 20) + 13, 3}};

// The byte the pattern puts at offset i: i mod 256, and in the first 8
// bytes of each 4 KiB block that byte xor the block's index, byte by byte.
unsigned char pattern_byte(size_t i) {
  size_t within = i % 4096;
  uint64_t index = i / 4096;
  unsigned char plain = static_cast<unsigned char>(i);
  return within < 8 ? static_cast<unsigned char>(plain ^ ((index >> (8 * within)) & 0xff)) : plain;
}

TEST(Pattern, FillWritesOffsetModulo256StampedWithTheBlockIndex) {
  for (const auto& c : PATTERN_CASES) {
    SCOPED_TRACE(testing::Message() << c.length << "+" << c.misalign);
    std::vector<unsigned char> storage(c.length + c.misalign + 1, 0xee);
    unsigned char* p = storage.data() + c.misalign;
    pattern_fill(p, c.length);
    for (size_t i = 0; i < c.length; i++) ASSERT_EQ(pattern_byte(i), p[i]) << i;
    EXPECT_EQ(0xee, p[c.length]) << "written past the end";
    if (c.misalign) {
      EXPECT_EQ(0xee, p[-1]) << "written before the start";
    }
    EXPECT_EQ(c.length, pattern_mismatch(p, c.length));
  }
  EXPECT_EQ(0u, pattern_mismatch(nullptr, 0));
}

TEST(Pattern, MismatchIsTheFirstDifferingOffset) {
  for (const auto& c : PATTERN_CASES) {
    const size_t offsets[] = {0, 1, 16383, 16384, c.length / 2, c.length - 1};
    for (size_t offset : offsets) {
      SCOPED_TRACE(testing::Message() << c.length << "+" << c.misalign << " at " << offset);
      std::vector<unsigned char> storage(c.length + c.misalign);
      unsigned char* p = storage.data() + c.misalign;
      pattern_fill(p, c.length);
      p[offset] ^= 0x01;
      if (offset + 300 < c.length) p[offset + 300] ^= 0x80;  // a later one must not win
      EXPECT_EQ(offset, pattern_mismatch(p, c.length));
    }
  }
}

// The first and last 64 bytes of each 4 KiB block must be zero before they
// are written: the first byte that is not is reported with the 16 bytes
// from it as they were before the fill (past the end of its line, or into
// the next block). A byte between the checked lines is not looked at.
TEST(Pattern, FillFindsTheFirstByteNotZeroInACheckedLine) {
  struct Plant {
    size_t offset;
    std::vector<unsigned char> bytes;
  };
  struct Case {
    const char* name;
    std::vector<Plant> plants;
    size_t at;  // SIZE_MAX: nothing found
    std::vector<unsigned char> found;
  };
  constexpr size_t BLOCK = 4096, NONE = SIZE_MAX;
  auto with_zeros = [&](std::vector<unsigned char> head) {
    head.resize(16, 0);
    return head;
  };
  const Case cases[] = {
      {"all zero", {}, NONE, {}},
      {"first line of a middle block",
       {{5 * BLOCK + 17, {0x02, 0xff, 0x2f, 0x03}}},
       5 * BLOCK + 17,
       with_zeros({0x02, 0xff, 0x2f, 0x03})},
      {"end of a first line, reaching past it",
       {{4 * BLOCK + 60, {0x88}}, {4 * BLOCK + 70, {0x99}}},
       4 * BLOCK + 60,
       with_zeros({0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99})},
      {"last line, reaching into the next block",
       {{7 * BLOCK - 2, {0x11, 0x22}}, {7 * BLOCK + 1, {0x33}}},
       7 * BLOCK - 2,
       with_zeros({0x11, 0x22, 0x00, 0x33})},
      {"between the checked lines, then a checked line later",
       {{2 * BLOCK + 100, {0x44}}, {9 * BLOCK + 63, {0x55}}},
       9 * BLOCK + 63,
       with_zeros({0x55})},
      {"between the checked lines only", {{3 * BLOCK + 2000, {0x66}}}, NONE, {}},
  };
  for (const auto& pc : PATTERN_CASES) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << pc.length << "+" << pc.misalign << ": " << c.name);
      std::vector<unsigned char> storage(pc.length + pc.misalign, 0);
      unsigned char* p = storage.data() + pc.misalign;
      for (const Plant& plant : c.plants)
        memcpy(p + plant.offset, plant.bytes.data(), plant.bytes.size());
      PatternFill fill = pattern_fill(p, pc.length);
      EXPECT_EQ(c.at == NONE ? pc.length : c.at, fill.nonzero_at);
      EXPECT_EQ(c.found, std::vector<unsigned char>(fill.found, fill.found + fill.found_count));
      EXPECT_EQ(pc.length, pattern_mismatch(p, pc.length))
          << "the fill is the pattern all the same";
    }
    // The last partial block: its first line is checked, and no more than
    // the bytes up to the end are reported.
    SCOPED_TRACE(testing::Message() << pc.length << "+" << pc.misalign << ": the last block");
    std::vector<unsigned char> storage(pc.length + pc.misalign, 0);
    unsigned char* p = storage.data() + pc.misalign;
    size_t at = std::min(pc.length - 1, pc.length / BLOCK * BLOCK + 63);
    p[at] = 0x77;
    std::vector<unsigned char> found(std::min<size_t>(16, pc.length - at), 0);
    found[0] = 0x77;
    PatternFill fill = pattern_fill(p, pc.length);
    EXPECT_EQ(at, fill.nonzero_at);
    EXPECT_EQ(found, std::vector<unsigned char>(fill.found, fill.found + fill.found_count));
  }
}

// A stop noted while a fill or a check of a large buffer is under way ends
// the process inside it: the call never returns, and the stream ends with
// the stop's bail-out line.
TEST(Pattern, AStopEndsAFillOrACheckInsideIt) {
  constexpr size_t LENGTH = size_t{64} << 20;
  for (bool check : {false, true}) {
    SCOPED_TRACE(check ? "pattern_mismatch" : "pattern_fill");
    int out[2];
    ASSERT_EQ(0, pipe(out));
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      auto* buf = static_cast<unsigned char*>(
          mmap(nullptr, LENGTH, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      if (buf == MAP_FAILED) _exit(3);
      if (check) pattern_fill(buf, LENGTH);
      zute_note_stop(SIGTERM);
      if (check)
        pattern_mismatch(buf, LENGTH);
      else
        pattern_fill(buf, LENGTH);
      _exit(7);  // returned: the stop waited for the end
    }
    close(out[1]);
    std::string said;
    char chunk[256];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) said.append(chunk, n);
    close(out[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_EQ("Bail out! Stopped by SIGTERM\n", said);
  }
}

// Memory seen at two offsets: one file mapped twice in a row, as a kernel
// that folds the pages of a mapping onto one would show it. The plain
// offset-modulo-256 pattern reads back whole there; the stamps do not.
TEST(Pattern, MemorySeenAtTwoOffsetsIsAMismatch) {
  constexpr size_t half = 64 * 1024;
  UniqueFd file(memfd_create("pattern", MFD_CLOEXEC));
  ASSERT_GE(file.get(), 0);
  ASSERT_EQ(0, ftruncate(file.get(), half));
  void* area = mmap(nullptr, 2 * half, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, area);
  auto* p = static_cast<unsigned char*>(area);
  for (size_t at : {size_t{0}, half})
    ASSERT_NE(MAP_FAILED,
              mmap(p + at, half, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, file.get(), 0));
  pattern_fill(p, 2 * half);
  // The second half's stamps were written last: block 0 holds block 16's.
  EXPECT_EQ(0u, pattern_mismatch(p, 2 * half));
  munmap(area, 2 * half);
}

// ---- tunable files ----

struct FileCase {
  const char* name;
  std::vector<std::string> args;  // "@" is the case's directory
  const char* initial;            // content of @/value, or null for no file
  const char* shim;
  const char* out;
  const char* err;  // null: not checked
  int status;
  const char* after;  // content of @/value afterwards, or null for no file
};

TEST(TunableFiles, MessagesStatusesAndContents) {
  const std::string T = TOTALS;
  const FileCase cases[] = {
      {"size 0",
       {"write_exact", "@/value", "12", "0", "0"},
       "old\n",
       "",
       "Bail out! Incorrect buffer len: 0\n",
       "",
       1,
       "old\n"},
      {"size 1",
       {"write_exact", "@/value", "12", "1", "0"},
       "old\n",
       "",
       "Bail out! Incorrect buffer len: 1\n",
       "",
       1,
       "old\n"},
      {"open fails, nothing created",
       {"write_exact", "@/value", "12", "3", "0"},
       nullptr,
       "",
       "Bail out! @/value open failed: No such file or directory\n",
       "",
       1,
       nullptr},
      {"size counts the terminator",
       {"write_exact", "@/value", "abcdef", "4", "0"},
       "",
       "",
       "write_exact: returned\n",
       "",
       0,
       "abc"},
      {"zero is one character",
       {"write_ulong", "@/value", "0"},
       "",
       "",
       "write_ulong: returned\n",
       "",
       0,
       "0"},
      {"EINVAL strict",
       {"write_ulong", "@/value", "5"},
       "old\n",
       "write_einval=value",
       "Bail out! @/value write(5) failed: Invalid argument\n",
       "",
       1,
       "old\n"},
      {"EINVAL lenient",
       {"write_ulong_lenient", "@/value", "5"},
       "old\n",
       "write_einval=value",
       "write_ulong_lenient: returned\n",
       "",
       0,
       "old\n"},
      {"truncated",
       {"write_ulong", "@/value", "512"},
       "",
       "write_short=value",
       "Bail out! @/value write(512) is truncated, expected 3 bytes, got 2 bytes\n",
       "",
       1,
       "51"},
      {"read number", {"read_ulong", "@/value"}, "512\n", "", "read_ulong: 512\n", "", 0, "512\n"},
      {"read word", {"read_ulong", "@/value"}, "word\n", "", "read_ulong: 0\n", "", 0, "word\n"},
      {"read 20 characters at most",
       {"read_ulong", "@/value"},
       "000000000000000000012345",
       "",
       "read_ulong: 1\n",
       "",
       0,
       "000000000000000000012345"},
      {"read missing",
       {"read_ulong", "@/value"},
       nullptr,
       "",
       "Bail out! read_file(): No such file or directory (2)\n",
       "",
       1,
       nullptr},
      {"read_file keeps n - 1 bytes",
       {"read_file", "@/value", "4"},
       "123456",
       "",
       "read_file: 3 [123] terminator set\n",
       "",
       0,
       "123456"},
      {"read_file empty", {"read_file", "@/value", "16"}, "", "", "read_file: 0\n", "", 0, ""},
      {"read_file missing",
       {"read_file", "@/value", "16"},
       nullptr,
       "",
       "read_file: 0\n",
       "",
       0,
       nullptr},
      {"store", {"store", "@/value", "42"}, "old value\n", "", "store: 0\n", "", 0, "42"},
      {"store without directory",
       {"store", "@/none/value", "42"},
       nullptr,
       "",
       "store: 1\n",
       "f @/none/value\nfopen: No such file or directory\n",
       0,
       nullptr},
      {"load", {"load", "@/value"}, "42\n", "", "load: 0 42\n", "", 0, "42\n"},
      {"load missing",
       {"load", "@/value"},
       nullptr,
       "",
       "load: 1 777\n",
       "f @/value\nfopen: No such file or directory\n",
       0,
       nullptr},
      {"load text", {"load", "@/value"}, "word\n", "", "load: 1 777\n", nullptr, 0, "word\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::FakeMmTree dir;
    if (c.initial) dir.write("/value", c.initial);
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(at(a, dir.root()));
    zt::RunResult r = probe(args, c.shim);
    std::string out = at(c.out, dir.root());
    if (c.status == 1) out += T;
    EXPECT_EQ(out, r.out);
    if (c.err) {
      EXPECT_EQ(at(c.err, dir.root()), r.err);
    }
    EXPECT_EQ(c.status, r.exit_code());
    if (c.after)
      EXPECT_EQ(c.after, dir.read("/value"));
    else
      EXPECT_NE(0, access(dir.path("/value").c_str(), F_OK));
  }
}

TEST(TunableFiles, LoadOfTextReportsTheScan) {
  zt::FakeMmTree dir;
  dir.write("/value", "word\n");
  zt::RunResult r = probe({"load", dir.path("/value")});
  EXPECT_EQ(0u, r.err.rfind("fscanf: ", 0)) << r.err;
}

// ---- transparent-huge-page settings ----

struct WordCase {
  const char* table;
  const char* content;  // null: no file
  const char* out;
  const char* err;
  int status;
};

TEST(ThpSettings, WordParsing) {
  const WordCase cases[] = {
      {"enabled", "always [madvise] never\n", "thp_read_string: 3\n", "", 0},
      {"defrag", "always defer [defer+madvise] madvise never\n", "thp_read_string: 2\n", "", 0},
      {"shmem", "always within_size advise never deny [force]\n", "thp_read_string: 6\n", "", 0},
      {"enabled", "always madvise never\n", "thp_read_string: Parse failure\n", "", 1},
      {"enabled", "always [madvise never\n", "thp_read_string: Parse failure\n", "", 1},
      {"enabled", "[sometimes] never\n", "Failed to parse enabled\n", "", 1},
      {"enabled", "[never\n]", "Failed to parse enabled\n", "", 1},
      {"enabled", nullptr, "",
       "/sys/kernel/mm/transparent_hugepage/enabled: No such file or directory\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + (c.content ? c.content : "(none)"));
    zt::FakeMmTree tree;
    tree.write("/sys/kernel/mm/other", "");
    if (c.content) tree.write(THP + "enabled", c.content);
    zt::RunResult r = probe({"thp_read_string", c.table, "enabled"}, tree.shim());
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(c.status, r.exit_code());
  }
}

struct StackCase {
  std::vector<std::string> args;
  const char* out;
  int status;
  const char* enabled_after;
};

TEST(ThpSettings, StackLimitsAndApplication) {
  const StackCase cases[] = {
      {{"thp_push", "4"}, "thp_push: 1\nthp_push: 2\nthp_push: 3\nthp_push: 4\n", 0, "madvise"},
      {{"thp_push", "5"},
       "thp_push: 1\nthp_push: 2\nthp_push: 3\nthp_push: 4\nFail: Settings stack exceeded",
       1,
       "madvise"},
      {{"thp_push", "1", "thp_pop", "1"}, "thp_push: 1\nFail: No settings set", 1, "never"},
      {{"thp_pop", "1"}, "Fail: Settings stack empty", 1, "always [madvise] never\n"},
      {{"thp_top"}, "Fail: No settings set", 1, "always [madvise] never\n"},
      {{"thp_push", "2", "thp_pop", "1", "thp_top"},
       "thp_push: 1\nthp_push: 2\nthp_pop: 1\nthp_top: enabled 0\n",
       0,
       "never"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    zt::FakeMmTree tree;
    tree.thp({2048});
    zt::RunResult r = probe(c.args, tree.shim());
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.status, r.exit_code());
    EXPECT_EQ(c.enabled_after, tree.read(THP + "enabled"));
  }
}

TEST(ThpSettings, ApplyOfALoadedRecordWritesTheSameValuesAndOnlyPresentOrders) {
  zt::FakeMmTree tree;
  tree.thp({2048});
  zt::RunResult r = probe({"thp_load_apply"}, tree.shim());
  EXPECT_EQ("thp_load_apply: enabled 3 orders 200 200\n", r.out);
  EXPECT_EQ(0, r.exit_code());
  const std::pair<std::string, std::string> files[] = {
      {"enabled", "madvise"},
      {"defrag", "madvise"},
      {"shmem_enabled", "never"},
      {"use_zero_page", "1"},
      {"khugepaged/defrag", "1"},
      {"khugepaged/alloc_sleep_millisecs", "60000"},
      {"khugepaged/scan_sleep_millisecs", "10000"},
      {"khugepaged/max_ptes_none", "511"},
      {"khugepaged/max_ptes_swap", "64"},
      {"khugepaged/max_ptes_shared", "256"},
      {"khugepaged/pages_to_scan", "4096"},
      {"hugepages-2048kB/enabled", "never"},
      {"hugepages-2048kB/shmem_enabled", "never"},
  };
  for (const auto& [name, value] : files) EXPECT_EQ(value, tree.read(THP + name)) << name;
  std::vector<std::string> names = tree.listing(THP);
  EXPECT_EQ(1, std::count_if(names.begin(), names.end(),
                             [](const std::string& n) { return n.rfind("hugepages-", 0) == 0; }));
}

TEST(ThpSettings, ExtraKnobIsReadAndWrittenWithTheSettings) {
  zt::FakeMmTree tree;
  tree.thp({});
  tree.write("/knob", "5\n");
  zt::RunResult r = probe({"thp_extra_knob", tree.path("/knob")}, tree.shim());
  EXPECT_EQ("thp_extra_knob: 5\n", r.out);
  // A plain file (not under the redirected tree): the new digit over the old.
  EXPECT_EQ("6\n", tree.read("/knob"));
}

TEST(ThpSettings, Queries) {
  const std::pair<const char*, const char*> cases[] = {
      {"1\n", "thp_queries: present 1 on 1 pmd 2097152 zero_page 1\n"},
      {"0\n", "thp_queries: present 1 on 1 pmd 2097152 zero_page 0\n"},
      {"000000000000001", "thp_queries: present 1 on 1 pmd 2097152 zero_page 0\n"},
      {"00000000000001", "thp_queries: present 1 on 1 pmd 2097152 zero_page 1\n"},
  };
  for (const auto& [zero_page, out] : cases) {
    zt::FakeMmTree tree;
    tree.thp({});
    tree.write(THP + "use_zero_page", zero_page);
    EXPECT_EQ(out, probe({"thp_queries"}, tree.shim()).out);
  }
  zt::FakeMmTree empty;
  empty.write("/sys/kernel/mm/other", "");
  EXPECT_EQ("thp_queries: present 0 on 0 pmd 0 zero_page 0\n",
            probe({"thp_queries"}, empty.shim()).out);
}

// ---- huge page pools ----

TEST(HugePool, ReserveDefaultGrowsByExactlyTheShortfall) {
  struct Case {
    const char* name;
    unsigned long total, free;
    const char* shim;
    const char* out;
  };
  const Case cases[] = {
      {"grows", 3, 0, ",pool_model", "reserve_default: 1\ncat: [7]\n"},
      {"cannot grow", 3, 0, "", "reserve_default: 0\ncat: [7]\n"},
      {"enough free: untouched", 5, 5, ",pool_model", "reserve_default: 1\ncat: [5\n]\n"},
      {"partly free", 6, 2, ",pool_model", "reserve_default: 1\ncat: [8]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::FakeMmTree tree;
    tree.meminfo(2048);
    tree.pool(2048, c.total, c.free);
    zt::RunResult r = probe({"reserve_default", "4", "cat", nr_path(2048)}, tree.shim() + c.shim);
    EXPECT_EQ(info_lines(tree) + c.out, r.out);
    EXPECT_EQ(0, r.exit_code());
    // Put back at exit.
    EXPECT_EQ(std::to_string(c.total), tree.read(nr_path(2048)));
  }
}

TEST(HugePool, ResizeExactMayShrinkAndExitRestores) {
  zt::FakeMmTree tree;
  tree.meminfo(2048);
  tree.pool(2048, 3, 3);
  zt::RunResult r = probe({"resize_exact", "0", "cat", nr_path(2048), "cat", free_path(2048)},
                          tree.shim() + ",pool_model");
  EXPECT_EQ(info_lines(tree) + "resize_exact: 1\ncat: [0]\ncat: [0\n]\n", r.out);
  EXPECT_EQ("3", tree.read(nr_path(2048)));
  EXPECT_EQ("3\n", tree.read(free_path(2048)));
}

void two_sizes(const zt::FakeMmTree& tree) {
  tree.meminfo(2048);
  tree.pool(2048, 0, 0);
  tree.pool(1048576, 0, 0);
}

TEST(HugePool, ReserveSizesKeepsTheFirstMaxSizes) {
  zt::FakeMmTree tree;
  two_sizes(tree);
  unsigned long first = listed_kb(tree, 0), second = listed_kb(tree, 1);
  zt::RunResult r =
      probe({"reserve_sizes", "2", "1", "cat", nr_path(first), "cat", nr_path(second)},
            tree.shim() + ",pool_model");
  EXPECT_EQ(info_lines(tree) + "# detected 2 huge page sizes, will only test 1\n" +
                "reserve_sizes: 1 " + std::to_string(first * 1024) + "\ncat: [2]\ncat: [0\n]\n",
            r.out);
  // Without pool_model the pools cannot grow: every size is left out.
  zt::FakeMmTree frozen;
  two_sizes(frozen);
  r = probe({"reserve_sizes", "2", "10"}, frozen.shim());
  EXPECT_EQ(info_lines(frozen) + "reserve_sizes: 0\n", r.out);
  zt::FakeMmTree none;
  two_sizes(none);
  r = probe({"reserve_sizes", "2", "0"}, none.shim() + ",pool_model");
  EXPECT_EQ(info_lines(none) + "# detected 2 huge page sizes, will only test 0\nreserve_sizes: 0\n",
            r.out);
}

TEST(HugePool, CaptureKeepsTheFirstTenSizesAndListsThemOnce) {
  zt::FakeMmTree tree;
  tree.meminfo(2048);
  for (unsigned long i = 0; i < 12; i++) tree.pool(2048ul << i, i + 1, 0);
  std::string expected = info_lines(tree) + "capture: saved 1 default 2097152 count 10";
  std::string sizes = "list_sizes: 10";
  for (size_t i = 0; i < 10; i++) {
    unsigned long kb = listed_kb(tree, i);
    unsigned long order = static_cast<unsigned long>(__builtin_ctzl(kb / 2048));
    expected.append(" ").append(std::to_string(order + 1));
    sizes.append(" ").append(std::to_string(kb * 1024));
  }
  zt::RunResult r = probe({"capture", "list_sizes", "10"}, tree.shim());
  EXPECT_EQ(expected + "\n" + sizes + "\n", r.out);
  // The captured ten are written back at exit, the other two are not touched.
  for (size_t i = 0; i < 12; i++) {
    unsigned long kb = listed_kb(tree, i);
    std::string value = std::to_string(__builtin_ctzl(kb / 2048) + 1);
    EXPECT_EQ(i < 10 ? value : value + "\n", tree.read(nr_path(kb))) << kb;
  }
}

TEST(HugePool, NoSizeMeansNothingCaptured) {
  struct Case {
    const char* name;
    unsigned long meminfo_kb;
    bool pools;
  };
  const Case cases[] = {{"no Hugepagesize line", 0, true}, {"no hugepages directory", 2048, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::FakeMmTree tree;
    tree.meminfo(c.meminfo_kb);
    if (c.pools) tree.pool(2048, 1, 1);
    zt::RunResult r = probe({"capture", "default_size", "capture"}, tree.shim());
    EXPECT_EQ("capture: saved 0 default 0 count 0\ndefault_size: " +
                  std::to_string(c.meminfo_kb * 1024) + "\ncapture: saved 0 default 0 count 0\n",
              r.out);
    EXPECT_EQ(0, r.exit_code());
  }
}

TEST(HugePool, HandledSignalsRestoreThePools) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    zt::FakeMmTree tree;
    tree.meminfo(2048);
    tree.pool(2048, 3, 3);
    zt::RunResult r =
        probe({"capture", "resize", "2097152", "9", "raise", std::to_string(sig), "default_size"},
              tree.shim());
    EXPECT_EQ(info_lines(tree) + "capture: saved 1 default 2097152 count 1 3\nresize: returned\n" +
                  "Bail out! Stopped by SIG" + sigabbrev_np(sig) + "\n",
              r.out);
    EXPECT_EQ(1, r.exit_code());
    EXPECT_EQ("3", tree.read(nr_path(2048)));
  }
}

TEST(HugePool, FailedRestoreIsReportedAndTheRestStillRestored) {
  zt::FakeMmTree tree;
  tree.meminfo(2048);
  tree.pool(2048, 3, 3);
  tree.pool(1048576, 1, 1);
  std::string kb_list;
  zt::RunResult r = probe({"capture", "resize", "2097152", "0", "resize", "1073741824", "0",
                           "remove", tree.path(nr_path(2048)), "finish"},
                          tree.shim());
  std::string capture = "capture: saved 1 default 2097152 count 2";
  for (size_t i = 0; i < 2; i++) capture += listed_kb(tree, i) == 2048 ? " 3" : " 1";
  EXPECT_EQ(info_lines(tree) + capture + "\nresize: returned\nresize: returned\nremove: 0\n" +
                TOTALS + "Bail out! " + nr_path(2048) + " open failed: No such file or directory\n",
            r.out);
  // The run itself passed; the restore of the other size still happened.
  EXPECT_EQ(0, r.exit_code());
  EXPECT_EQ("1", tree.read(nr_path(1048576)));
}

TEST(ShmLimits, RaiseOnlyWhatIsSmallerAndRestoreIt) {
  struct Case {
    const char* name;
    const char* shmmax;
    const char* shmall;
    const char* out;
    const char* shmmax_after;
    const char* shmall_after;
  };
  const Case cases[] = {
      {"both small", "1000\n", "10\n",
       "shm_raise: saved 1000 10\ncat: [268435456]\ncat: [65536]\nshm_restore: returned\n", "1000",
       "10"},
      {"both large", "1099511627776\n", "1099511627776\n",
       "shm_raise: saved 0 0\ncat: [1099511627776\n]\ncat: [1099511627776\n]\n"
       "shm_restore: returned\n",
       "1099511627776\n", "1099511627776\n"},
      {"only shmall small", "1099511627776\n", "10\n",
       "shm_raise: saved 0 10\ncat: [1099511627776\n]\ncat: [65536]\nshm_restore: returned\n",
       "1099511627776\n", "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::FakeMmTree tree;
    tree.write("/proc/sys/kernel/shmmax", c.shmmax);
    tree.write("/proc/sys/kernel/shmall", c.shmall);
    zt::RunResult r =
        probe({"page_size", "shm_raise", "268435456", "cat", "/proc/sys/kernel/shmmax", "cat",
               "/proc/sys/kernel/shmall", "shm_restore"},
              tree.shim());
    EXPECT_EQ(std::string("page_size: 4096 shift 12\n") + c.out, r.out);
    EXPECT_EQ(c.shmmax_after, tree.read("/proc/sys/kernel/shmmax"));
    EXPECT_EQ(c.shmall_after, tree.read("/proc/sys/kernel/shmall"));
  }
}

// ---- the machine lock and the records of changes ----
//
// In a fake tree with a /run directory the lock and the records live in
// its run/zute: what a killed probe left there, crafted records, and a
// lock that is not what it must be.

const std::string RECORDS = "/run/zute";

// A fake tree with a /run for the lock and the records.
void with_run(const zt::FakeMmTree& tree) {
  std::filesystem::create_directories(tree.path("/run"));
}

// The names of the records in the tree, sorted.
std::vector<std::string> records(const zt::FakeMmTree& tree) {
  std::vector<std::string> names;
  for (const std::string& name : tree.listing(RECORDS))
    if (name.starts_with("record.")) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// The pid in a record's name, "record.PID.START".
std::string record_pid(const std::string& name) {
  size_t dot = name.find('.', 7);
  return name.substr(7, dot - 7);
}

// What "capture" prints for the tree's two pools: 2 MiB pages (3 unless
// said otherwise) and one 1 GiB page.
std::string capture_line(const zt::FakeMmTree& tree, const std::string& pages_2m = "3") {
  std::string line = "capture: saved 1 default 2097152 count 2";
  for (size_t i = 0; i < 2; i++) line += listed_kb(tree, i) == 2048 ? " " + pages_2m : " 1";
  return line + "\n";
}

std::string put_back(const std::string& who, const std::string& changes) {
  return "# Put back what " + who + " left changed: " + changes + "\n";
}

struct KilledCase {
  const char* name;
  std::vector<std::string> changes;  // mmprobe commands that change the tree
  std::vector<std::pair<std::string, std::string>> restored;  // file, value written back
};

// The probe changes the tree and is killed (SIGKILL, which it cannot
// catch): its changes stay, and its record with them. The next probe that
// takes the lock writes every value back, says so in one line, and removes
// the record.
TEST(MachineRecords, WhatAKilledProgramChangedIsPutBackByTheNext) {
  const std::string khugepaged = THP + "khugepaged/";
  const std::vector<KilledCase> cases = {
      {"a pool", {"capture", "resize", "2097152", "9"}, {{nr_path(2048), "3"}}},
      {"two pools",
       {"capture", "resize", "2097152", "9", "resize", "1073741824", "2"},
       {{nr_path(2048), "3"}, {nr_path(1048576), "1"}}},
      {"SysV limits",
       {"shm_raise", "268435456"},
       {{"/proc/sys/kernel/shmmax", "1000"}, {"/proc/sys/kernel/shmall", "10"}}},
      // Only the settings the push changed are written back; the others
      // hold their old values already.
      {"THP settings",
       {"capture_thp", "thp_push", "1"},
       {{THP + "enabled", "madvise"}, {khugepaged + "pages_to_scan", "4096"}}},
  };
  for (const KilledCase& c : cases) {
    SCOPED_TRACE(c.name);
    zt::FakeMmTree tree;
    with_run(tree);
    tree.meminfo(2048);
    tree.pool(2048, 3, 3);
    tree.pool(1048576, 1, 1);
    tree.write("/proc/sys/kernel/shmmax", "1000\n");
    tree.write("/proc/sys/kernel/shmall", "10\n");
    tree.thp({2048});
    std::vector<std::string> args = c.changes;
    args.insert(args.end(), {"raise", "9"});
    zt::RunResult killed = probe(args, tree.shim());
    EXPECT_EQ(SIGKILL, killed.signal()) << killed.out;
    std::vector<std::string> left = records(tree);
    ASSERT_EQ(1u, left.size());
    std::string changes;
    for (const auto& [file, value] : c.restored)
      changes += (changes.empty() ? "" : ", ") + file + " to " + value;

    zt::RunResult next = probe({"capture"}, tree.shim());
    EXPECT_EQ(put_back("mmprobe (pid " + record_pid(left[0]) + ")", changes) + info_lines(tree) +
                  capture_line(tree),
              next.out);
    EXPECT_EQ(0, next.exit_code());
    for (const auto& [file, value] : c.restored) EXPECT_EQ(value, tree.read(file)) << file;
    EXPECT_EQ(std::vector<std::string>{}, records(tree));
  }
}

// A probe that changed a pool twice and then forked a child that ended
// through exit(): the child puts nothing back and removes no record (the
// changes are its parent's), and the record holds the last value set, so
// that after a kill the next probe puts the pool back rather than taking
// that value for someone else's. A probe that ends cleanly puts the pool
// back and leaves no record.
TEST(MachineRecords, TheRecordFollowsEveryChangeAndBelongsToItsProcess) {
  zt::FakeMmTree tree;
  with_run(tree);
  tree.meminfo(2048);
  tree.pool(2048, 3, 3);
  tree.pool(1048576, 1, 1);
  zt::RunResult killed = probe({"capture", "resize", "2097152", "9", "resize", "2097152", "5",
                                "fork_exit", "cat", nr_path(2048), "raise", "9"},
                               tree.shim());
  EXPECT_EQ(SIGKILL, killed.signal()) << killed.out;
  EXPECT_NE(std::string::npos, killed.out.find("fork_exit: child ended 0\ncat: [5]\n"))
      << killed.out;
  std::vector<std::string> left = records(tree);
  ASSERT_EQ(1u, left.size());
  zt::RunResult next = probe({"capture"}, tree.shim());
  EXPECT_EQ(put_back("mmprobe (pid " + record_pid(left[0]) + ")", nr_path(2048) + " to 3") +
                info_lines(tree) + capture_line(tree),
            next.out);
  EXPECT_EQ("3", tree.read(nr_path(2048)));

  zt::RunResult clean = probe({"capture", "resize", "2097152", "9", "finish"}, tree.shim());
  EXPECT_EQ(0, clean.exit_code()) << clean.out;
  EXPECT_EQ("3", tree.read(nr_path(2048)));
  EXPECT_EQ(std::vector<std::string>{}, records(tree));
}

// The pid of a process that has ended and been reaped.
pid_t ended_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

struct Owner {
  pid_t pid;
  unsigned long long start;
  std::string boot;
  unsigned long long created = 1;
};

// A record as a program writes it, its name and its text (with its end
// line unless cut short).
std::pair<std::string, std::string> record_of(const Owner& o, const std::string& changes,
                                              bool whole = true) {
  return {"record." + std::to_string(o.pid) + "." + std::to_string(o.start),
          "zute change record\nboot " + o.boot + "\npid " + std::to_string(o.pid) + "\nstart " +
              std::to_string(o.start) + "\ncreated " + std::to_string(o.created) +
              "\nprogram crafted\n" + changes + (whole ? "end\n" : "")};
}

// A directory entry in run/zute that is a directory, not a file.
const std::string A_DIRECTORY = "<directory>";

struct CraftedCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // in run/zute: name, text
  std::string lines;                                       // before the capture's output
  std::string pages_2m;                                    // the pool after recovery
  std::string shmmax;                                      // shmmax after recovery
  size_t records_kept;
};

// Only the records of programs that no longer run are acted on: a record
// of a running program is left alone, a pid now taken by a process started
// at another time is no owner, a record from an earlier boot is removed
// unused, and what is not a record of the suite's files is removed unused.
// Two records are put back newest first, so that the older one, which
// holds the earlier values, has the last word.
TEST(MachineRecords, OnlyRecordsOfProgramsThatNoLongerRunArePutBack) {
  const Owner running = {getpid(), zt::own_start_time(), zt::boot_id()};
  Owner reused = running;
  reused.start += 1;
  const Owner gone = {ended_pid(), 12345, zt::boot_id()};
  Owner before_boot = gone;
  before_boot.boot = "00000000-0000-0000-0000-000000000000";
  Owner older = gone, newer = gone;
  newer.pid = ended_pid();
  older.created = 100;
  newer.created = 200;
  const std::string nr = nr_path(2048);
  const std::string change_7 = "restore " + nr + " 7\n";
  // Set to 9 from 7; the tree's pool holds 3.
  const std::string set_9 = "restore " + nr + " 7 9\n";
  const std::string left_at_3 = nr + " left at 3, not the 9 it set (changed since)";
  auto who = [](const Owner& o) { return "crafted (pid " + std::to_string(o.pid) + ")"; };
  const std::vector<CraftedCase> cases = {
      {"its owner still runs", {record_of(running, change_7)}, "", "3", "1000", 1},
      {"its pid now names another process",
       {record_of(reused, change_7)},
       put_back(who(reused), nr + " to 7"),
       "7",
       "1000",
       0},
      {"its owner has ended",
       {record_of(gone, change_7)},
       put_back(who(gone), nr + " to 7"),
       "7",
       "1000",
       0},
      {"from an earlier boot",
       {record_of(before_boot, change_7)},
       "# Removed the record of " + who(before_boot) + " from an earlier boot; nothing put back\n",
       "3",
       "1000",
       0},
      {"not a record",
       {{"record.1.1", "hello\n"}},
       "# Removed /run/zute/record.1.1, which is not a record of changes (no record heading); "
       "nothing put back\n",
       "3",
       "1000",
       0},
      {"a file the suite never changes",
       {record_of(gone, "restore /etc/hostname x\n" + change_7)},
       "# Removed /run/zute/" + record_of(gone, "").first +
           ", which is not a record of changes (a change of /etc/hostname); nothing put back\n",
       "3",
       "1000",
       0},
      {"cut short",
       {record_of(gone, "restore /proc/sys/kernel/shmmax 5\nrestore " + nr + " 7", false)},
       "# Removed /run/zute/" + record_of(gone, "").first +
           ", which is not a record of changes (it is unfinished: a line without its end); "
           "nothing put back\n",
       "3",
       "1000",
       0},
      {"without its end line",
       {record_of(gone, change_7, false)},
       "# Removed /run/zute/" + record_of(gone, "").first +
           ", which is not a record of changes (it is unfinished: no end line); nothing put "
           "back\n",
       "3",
       "1000",
       0},
      // The value it set still stands: put back; another value: left as it
      // is; the old value: nothing was changed yet.
      {"its value still stands",
       {record_of(gone, "restore " + nr + " 7 3\n")},
       put_back(who(gone), nr + " to 7"),
       "7",
       "1000",
       0},
      {"its value was changed since",
       {record_of(gone, set_9 + "restore /proc/sys/kernel/shmmax 5 1000\n")},
       put_back(who(gone), left_at_3 + ", /proc/sys/kernel/shmmax to 5"),
       "3",
       "5",
       0},
      {"nothing changed yet", {record_of(gone, "restore " + nr + " 3 9\n")}, "", "3", "1000", 0},
      {"a file of /proc/sys/vm",
       {record_of(gone, "restore /proc/sys/vm/drop_caches 3 3\n")},
       "# Removed /run/zute/" + record_of(gone, "").first +
           ", which is not a record of changes (a change of /proc/sys/vm/drop_caches); nothing "
           "put back\n",
       "3",
       "1000",
       0},
      {"a directory",
       {{"record.9.9", A_DIRECTORY}},
       "# Removed /run/zute/record.9.9, which is not a record of changes (it is a directory, "
       "not a regular file); nothing put back\n",
       "3",
       "1000",
       0},
      {"a directory with files in it",
       {{"record.8.8", A_DIRECTORY}, {"record.8.8/sub", A_DIRECTORY}, {"record.8.8/sub/x", "y\n"}},
       "# Removed /run/zute/record.8.8, which is not a record of changes (it is a directory, "
       "not a regular file); nothing put back\n",
       "3",
       "1000",
       0},
      // A record being written when its owner was killed: gone unread.
      {"a record its owner was writing",
       {{"new." + std::to_string(gone.pid) + ".12345", record_of(gone, change_7).second}},
       "",
       "3",
       "1000",
       0},
      {"two records",
       {record_of(older, "restore " + nr + " 5\n"), record_of(newer, "restore " + nr + " 6\n")},
       put_back(who(newer), nr + " to 6") + put_back(who(older), nr + " to 5"),
       "5",
       "1000",
       0},
  };
  for (const CraftedCase& c : cases) {
    SCOPED_TRACE(c.name);
    zt::FakeMmTree tree;
    with_run(tree);
    tree.meminfo(2048);
    tree.pool(2048, 3, 3);
    tree.pool(1048576, 1, 1);
    tree.write("/proc/sys/kernel/shmmax", "1000");
    ASSERT_EQ(0, mkdir(tree.path(RECORDS).c_str(), 0700));
    for (const auto& [name, text] : c.files) {
      if (text == A_DIRECTORY)
        ASSERT_EQ(0, mkdir(tree.path(RECORDS + "/" + name).c_str(), 0700));
      else
        tree.write(RECORDS + "/" + name, text);
    }
    zt::RunResult r = probe({"capture"}, tree.shim());
    EXPECT_EQ(c.lines + info_lines(tree) + capture_line(tree, c.pages_2m), r.out);
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ(c.pages_2m, tree.read(nr));
    EXPECT_EQ(c.shmmax, tree.read("/proc/sys/kernel/shmmax"));
    EXPECT_EQ(c.records_kept, records(tree).size());
    for (const std::string& name : tree.listing(RECORDS))
      EXPECT_FALSE(name.starts_with("new.")) << name << " left";
  }
}

struct RefusedCase {
  const char* name;
  void (*make)(const std::string& zute);  // makes run/zute, given its path in the tree
  const char* why;
};

// The directory and the lock file must be root's, of their type, and the
// directory closed to other users; they are opened without following a
// symbolic link. Anything else ends the program before it reads or changes
// anything.
TEST(MachineLock, RefusesADirectoryOrLockThatIsNotRootsOwn) {
  const RefusedCase cases[] = {
      {"a directory open to others", [](const std::string& z) { mkdir(z.c_str(), 0755); },
       "refusing /run/zute: its mode 0755 lets other users in (it must be 0700)"},
      {"a directory of another user",
       [](const std::string& z) {
         mkdir(z.c_str(), 0700);
         EXPECT_EQ(0, chown(z.c_str(), 65534, 65534));
       },
       "refusing /run/zute: it is owned by uid 65534, not root"},
      {"a symbolic link to a directory",
       [](const std::string& z) {
         mkdir((z + "-real").c_str(), 0700);
         EXPECT_EQ(0, symlink((z + "-real").c_str(), z.c_str()));
       },
       "refusing /run/zute: it is a symbolic link, not a directory"},
      {"a file for the directory",
       [](const std::string& z) { close(open(z.c_str(), O_CREAT | O_WRONLY, 0600)); },
       "refusing /run/zute: it is a regular file, not a directory"},
      {"a symbolic link for the lock",
       [](const std::string& z) {
         mkdir(z.c_str(), 0700);
         close(open((z + "-lock").c_str(), O_CREAT | O_WRONLY, 0600));
         EXPECT_EQ(0, symlink((z + "-lock").c_str(), (z + "/lock").c_str()));
       },
       "refusing /run/zute/lock: it is a symbolic link, not a regular file"},
      {"a FIFO for the lock",
       [](const std::string& z) {
         mkdir(z.c_str(), 0700);
         EXPECT_EQ(0, mkfifo((z + "/lock").c_str(), 0600));
       },
       "refusing /run/zute/lock: it is a FIFO, not a regular file"},
      {"a directory for the lock",
       [](const std::string& z) {
         mkdir(z.c_str(), 0700);
         mkdir((z + "/lock").c_str(), 0700);
       },
       "refusing /run/zute/lock: it is a directory, not a regular file"},
      {"a lock of another user",
       [](const std::string& z) {
         mkdir(z.c_str(), 0700);
         close(open((z + "/lock").c_str(), O_CREAT | O_WRONLY, 0600));
         EXPECT_EQ(0, chown((z + "/lock").c_str(), 65534, 65534));
       },
       "refusing /run/zute/lock: it is owned by uid 65534, not root"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    zt::FakeMmTree tree;
    with_run(tree);
    tree.meminfo(2048);
    tree.pool(2048, 3, 3);
    c.make(tree.path(RECORDS));
    zt::RunResult r = probe({"capture", "resize", "2097152", "9"}, tree.shim());
    EXPECT_EQ(std::string("Bail out! ") + c.why + "\n" + TOTALS, r.out);
    EXPECT_EQ(1, r.exit_code());
    EXPECT_EQ("3\n", tree.read(nr_path(2048)));
  }
}

}  // namespace
