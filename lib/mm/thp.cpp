/*
 * Reads and writes the transparent hugepage files in sysfs, one at a time or together as a
 * ThpTunables record. Loading fills a record from the files, and applying walks the same set of
 * files and writes each one. A fixed stack of records sits on top: push stores a copy and applies
 * it, pop drops the top record and applies the one beneath. The optional extra knob path is shared
 * state that both loading and applying consult, so it has to be set before either. Lookups by name
 * end the program when a file cannot be read or parsed, so code that must tolerate their absence
 * probes first.
 */
#include "mm/mm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "mm/detail.h"

namespace {

constexpr const char* THP_DIR = "/sys/kernel/mm/transparent_hugepage/";
constexpr size_t PATH_SIZE = 4096;

// Entries 0 to settings_count - 1 are live; the last of them is the top.
ThpTunables settings_stack[THP_STACK_DEPTH];
int settings_count;
// An empty string means there is no extra knob; loading and applying both test the first byte.
char extra_knob_path[PATH_SIZE];

// Builds THP_DIR + name into path; ends the program when it does not fit.
void thp_path(char (&path)[PATH_SIZE], const char* name, const char* operation) {
  // snprintf returns the length it would have needed, so a result of PATH_SIZE or more means the
  // path was cut short.
  int len = snprintf(path, PATH_SIZE, "%s%s", THP_DIR, name);
  if (len < 0 || static_cast<size_t>(len) >= PATH_SIZE) {
    printf("%s: Pathname is too long\n", operation);
    exit(1);
  }
}

uint32_t base_page_kb() { return static_cast<uint32_t>(getpagesize() / 1024); }

// Relative name of order i's per-size file.
void order_file(char (&name)[PATH_SIZE], int order, bool shmem) {
  // The size doubles with each order: with 4 kB base pages, order 9 gives 4 << 9 = 2048, hence
  // hugepages-2048kB.
  snprintf(name, PATH_SIZE, shmem ? "hugepages-%ukB/shmem_enabled" : "hugepages-%ukB/enabled",
           base_page_kb() << order);
}

}  // namespace

// Returns the index in table of the word the kernel shows in brackets. From "always [madvise]
// never" the text is cut down to "madvise", then compared with each entry. Callers cast the index
// to an enum, so a table's order must match the enum's values.
uint32_t thp_read_string(const char* name, WordTable table) {
  char path[PATH_SIZE];
  thp_path(path, name, "thp_read_string");
  char buf[256];
  if (!read_file(path, buf, sizeof buf)) {
    perror(path);
    exit(1);
  }
  char* open_bracket = strchr(buf, '[');
  if (!open_bracket) {
    printf("%s: Parse failure\n", "thp_read_string");
    exit(1);
  }
  // Source and destination overlap, which memcpy does not allow; the extra byte carries the NUL
  // along. Searching for the closing bracket after the shift skips any that stood before the
  // opening one.
  memmove(buf, open_bracket + 1, strlen(open_bracket + 1) + 1);
  char* close_bracket = strchr(buf, ']');
  if (!close_bracket) {
    printf("%s: Parse failure\n", "thp_read_string");
    exit(1);
  }
  *close_bracket = '\0';
  for (size_t i = 0; i < table.size(); i++)
    if (!strcmp(buf, table[i])) return static_cast<uint32_t>(i);
  printf("Failed to parse %s\n", name);
  exit(1);
}

void thp_write_string(const char* name, const char* word) {
  char path[PATH_SIZE];
  thp_path(path, name, "thp_write_string");
  // The size passed on counts the terminating NUL, which write_file_exact leaves out of the write.
  write_file_text(path, word, strlen(word) + 1);
}

uint64_t thp_read_num(const char* name) {
  char path[PATH_SIZE];
  thp_path(path, name, "thp_read_num");
  return read_file_ulong(path);
}

void thp_write_num(const char* name, uint64_t value) {
  char path[PATH_SIZE];
  thp_path(path, name, "thp_write_num");
  write_file_ulong(path, value);
}

// Bit i is set when order i's file could be read and was not empty. If hugepages-2048kB is the
// only one and base pages are 4 kB, the mask is 1 << 9, or 0x200. Failing to read is an expected
// answer here, so it goes through read_file, which reports nothing.
uint64_t thp_order_mask(bool shmem) {
  uint64_t mask = 0;
  for (int i = 0; i < THP_MAX_ORDERS; i++) {
    char path[PATH_SIZE];
    snprintf(path, sizeof path, "%shugepages-%ukB/%s", THP_DIR, base_page_kb() << i,
             shmem ? "shmem_enabled" : "enabled");
    char buf[256];
    if (read_file(path, buf, sizeof buf)) mask |= uint64_t{1} << i;
  }
  return mask;
}

uint64_t thp_anon_orders() { return thp_order_mask(false); }
uint64_t thp_shmem_orders() { return thp_order_mask(true); }

namespace {

// The khugepaged files, in the record's order.
struct KhugepagedFile {
  const char* name;
  uint64_t (*get)(const KhugepagedTunables&);
  void (*set)(KhugepagedTunables&, uint64_t);
};

// The field name serves as both struct member and sysfs file name, so renaming the member would
// change the path. Values travel as uint64_t and are narrowed to the field's own type on the way
// in.
#define KHUGEPAGED_FIELD(field, type)                                                  \
  KhugepagedFile {                                                                     \
    .name = "khugepaged/" #field,                                                      \
    .get = [](const KhugepagedTunables& k) { return static_cast<uint64_t>(k.field); }, \
    .set = [](KhugepagedTunables& k, uint64_t v) { k.field = static_cast<type>(v); },  \
  }

constexpr std::array<KhugepagedFile, 7> KHUGEPAGED_FILES = {
    KhugepagedFile{
        .name = "khugepaged/defrag",
        .get = [](const KhugepagedTunables& k) { return uint64_t{k.defrag}; },
        .set = [](KhugepagedTunables& k, uint64_t v) { k.defrag = v != 0; },
    },
    KHUGEPAGED_FIELD(alloc_sleep_millisecs, uint32_t),
    KHUGEPAGED_FIELD(scan_sleep_millisecs, uint32_t),
    KHUGEPAGED_FIELD(max_ptes_none, uint32_t),
    KHUGEPAGED_FIELD(max_ptes_swap, uint32_t),
    KHUGEPAGED_FIELD(max_ptes_shared, uint32_t),
    KHUGEPAGED_FIELD(pages_to_scan, uint64_t),
};

#undef KHUGEPAGED_FIELD

}  // namespace

void thp_settings_load(ThpTunables& s) {
  uint64_t anon = thp_order_mask(false);
  uint64_t shm = thp_order_mask(true);
  auto enabled = static_cast<ThpEnabled>(thp_read_string("enabled", EnabledWords));
  auto defrag = static_cast<ThpDefrag>(thp_read_string("defrag", DefragWords));
  auto shmem = static_cast<ShmemEnabled>(thp_read_string("shmem_enabled", ShmemWords));
  bool zero_page = thp_read_num("use_zero_page") != 0;
  // Clears what the record held before, so orders without a file, and the extra knob when no path
  // is set, end up with their default values.
  s = ThpTunables{};
  s.enabled_mode = enabled;
  s.defrag_mode = defrag;
  s.shmem_mode = shmem;
  s.use_zero_page = zero_page;
  for (const auto& file : KHUGEPAGED_FILES) file.set(s.khugepaged, thp_read_num(file.name));
  if (extra_knob_path[0]) s.extra_knob = read_file_ulong(extra_knob_path);
  char name[PATH_SIZE];
  for (int i = 0; i < THP_MAX_ORDERS; i++) {
    // thp_read_string would end the program on a missing file, so only orders found by the mask
    // are read.
    if (!(anon & (uint64_t{1} << i))) continue;
    order_file(name, i, false);
    s.anon_orders[i] = static_cast<ThpEnabled>(thp_read_string(name, EnabledWords));
  }
  for (int i = 0; i < THP_MAX_ORDERS; i++) {
    if (!(shm & (uint64_t{1} << i))) continue;
    order_file(name, i, true);
    s.shmem_orders[i] = static_cast<ShmemEnabled>(thp_read_string(name, ShmemWords));
  }
}

namespace {

// Calls visit(path, text) for every file of the settings, in the order they
// are written, with the text that sets it to s.
template <typename Visit>
void for_each_setting(const ThpTunables& s, Visit visit) {
  // The masks are probed afresh on each walk, so per-size values in s for orders this kernel lacks
  // are passed over.
  uint64_t anon = thp_order_mask(false);
  uint64_t shm = thp_order_mask(true);
  char path[PATH_SIZE];
  // Both helpers build into the one path buffer, so a visitor must copy the strings if it keeps
  // them beyond its call.
  auto word = [&](const char* name, const char* text) {
    thp_path(path, name, "thp_write_string");
    visit(path, text);
  };
  auto num = [&](const char* name, uint64_t value) {
    // Twenty digits, the longest 64-bit value, and the NUL.
    char text[21];
    snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value));
    thp_path(path, name, "thp_write_num");
    visit(path, text);
  };
  word("enabled", EnabledWords.at(s.enabled_mode));
  word("defrag", DefragWords.at(s.defrag_mode));
  word("shmem_enabled", ShmemWords.at(s.shmem_mode));
  num("use_zero_page", s.use_zero_page ? 1 : 0);
  for (const auto& file : KHUGEPAGED_FILES) num(file.name, file.get(s.khugepaged));
  if (extra_knob_path[0]) {
    char text[21];
    snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(s.extra_knob));
    visit(extra_knob_path, text);
  }
  char name[PATH_SIZE];
  for (int i = 0; i < THP_MAX_ORDERS; i++) {
    if (!(anon & (uint64_t{1} << i))) continue;
    order_file(name, i, false);
    word(name, EnabledWords.at(s.anon_orders[i]));
  }
  for (int i = 0; i < THP_MAX_ORDERS; i++) {
    if (!(shm & (uint64_t{1} << i))) continue;
    order_file(name, i, true);
    word(name, ShmemWords.at(s.shmem_orders[i]));
  }
}

}  // namespace

void thp_settings_apply(const ThpTunables& s) {
  // Each setting is recorded before it is written, with its value at
  // capture and the value being set, so that the next program puts it back
  // should this one be killed.
  const MmSavedState& saved = mm_saved_state();
  // Path and text of each setting at capture. It stays empty when nothing was saved or a restore
  // is under way, and then the writes below are not recorded.
  std::vector<std::pair<std::string, std::string>> captured;
  if (saved.thp_saved && !mm_detail::restoring())
    for_each_setting(saved.saved_thp, [&](const char* path, const char* text) {
      captured.emplace_back(path, text);
    });
  for_each_setting(s, [&](const char* path, const char* text) {
    // Both lists come from the same walker, so a setting is matched by comparing its path as a
    // string.
    for (const auto& [captured_path, captured_text] : captured)
      if (captured_path == path) mm_detail::record_change(path, captured_text.c_str(), text);
    write_file_text(path, text, strlen(text) + 1);
  });
}

// The three stack messages carry no newline and bypass the reporter.
ThpTunables& thp_settings_top() {
  if (settings_count == 0) {
    printf("Fail: No settings set");
    exit(1);
  }
  // Handing out a reference lets the caller edit the top record in place; the files change only at
  // the next thp_settings_apply().
  return settings_stack[settings_count - 1];
}

void thp_settings_push(const ThpTunables& s) {
  if (settings_count >= THP_STACK_DEPTH) {
    printf("Fail: Settings stack exceeded");
    exit(1);
  }
  // The record is stored before it is applied, so the stack already names the new settings while
  // the files are being written.
  settings_stack[settings_count++] = s;
  thp_settings_apply(thp_settings_top());
}

void thp_settings_pop() {
  if (settings_count <= 0) {
    printf("Fail: Settings stack empty");
    exit(1);
  }
  // A record must remain beneath the one dropped: with a single entry the count falls to 0 and
  // thp_settings_top() ends the program.
  settings_count--;
  thp_settings_apply(thp_settings_top());
}

// Copies the path, so the caller's string need not outlive the call; null turns the extra knob
// off.
void thp_set_extra_knob_path(const char* path) {
  if (path)
    snprintf(extra_knob_path, sizeof extra_knob_path, "%s", path);
  else
    extra_knob_path[0] = '\0';
}

bool thp_sysfs_present() { return access(THP_DIR, F_OK) == 0; }

bool thp_globally_on() {
  // Without this check, thp_read_string would end the program on a kernel that has no such
  // directory.
  if (!thp_sysfs_present()) return false;
  uint32_t mode = thp_read_string("enabled", EnabledWords);
  return mode == THP_ALWAYS || mode == THP_MADVISE;
}

// Returns the size in bytes, or 0 when the file is missing or empty; callers must treat 0 as no
// PMD-sized pages. The parse stops at the newline, so "2097152\n" gives 2097152.
uint64_t thp_pmd_size() {
  UniqueFd fd(open("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  char buf[20];
  ssize_t got = read(fd.get(), buf, sizeof buf - 1);
  if (got <= 0) return 0;
  buf[got] = '\0';
  return strtoull(buf, nullptr, 10);
}

bool thp_zero_page_enabled() {
  UniqueFd fd(open("/sys/kernel/mm/transparent_hugepage/use_zero_page", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char buf[15];
  ssize_t got = pread(fd.get(), buf, sizeof buf, 0);
  // A full read means the value did not fit: not a plain 0 or 1.
  if (got < 1 || got > 14) return false;
  buf[got] = '\0';
  return strtoull(buf, nullptr, 10) == 1;
}
