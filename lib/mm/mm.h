// Memory-management library of the huge-page programs: kernel tunables,
// huge page pools, transparent-huge-page settings, page-table and
// address-space introspection, and raw wrappers of the memory system calls.
//
// Unless a routine returns an error indication, a failure ends the program
// through zute_exit_fail_msg (status 1). Whatever the library changes in the
// machine it puts back at exit and on SIGTERM, SIGINT, SIGHUP and SIGQUIT.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tap/tap.h"

// ---- Kernel tunable file access ----
//
// One number or one word per file under /proc and /sys. Files are opened
// and closed within each call.

// Owns one descriptor: closes it exactly once, never throws.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// One read of at most n - 1 bytes; NUL-terminates on success. Returns the
// count, or 0 when the file cannot be opened, is empty or the read fails.
// Prints nothing.
uint32_t read_file(const char* path, char* buf, size_t n);
// Writes size - 1 bytes of text (size counts the terminator) in one write,
// without newline. Ends the program on failure, except that an EINVAL
// refusal returns silently when einval_ok is set.
void write_file_exact(const char* path, const char* text, size_t size, bool einval_ok);
void write_file_text(const char* path, const char* text, size_t size);
// At most 20 characters of the file are examined.
uint64_t read_file_ulong(const char* path);
void write_file_ulong(const char* path, uint64_t value);
// EINVAL from the kernel is tolerated: the file keeps its old value.
void write_file_ulong_lenient(const char* path, uint64_t value);
// Stream forms: 0 on success, 1 on failure with a diagnostic on standard
// error; they never end the program.
int sysfs_store_ulong(const char* path, uint64_t value);
int sysfs_load_ulong(const char* path, uint64_t* out);

// ---- Transparent-huge-page settings ----
//
// Files under /sys/kernel/mm/transparent_hugepage/. A setting is stored as
// the index of its word in the file's word table. Failures print a short
// message (standard output, or the perror text on standard error) and end
// the program with status 1 without the reporter's bail-out line.

using WordTable = std::span<const char* const>;

enum ThpEnabled : uint32_t { THP_NEVER, THP_ALWAYS, THP_INHERIT, THP_MADVISE };
enum ThpDefrag : uint32_t {
  THP_DEFRAG_ALWAYS,
  THP_DEFRAG_DEFER,
  THP_DEFRAG_DEFER_MADVISE,
  THP_DEFRAG_MADVISE,
  THP_DEFRAG_NEVER,
};
enum ShmemEnabled : uint32_t {
  SHMEM_NEVER,
  SHMEM_ALWAYS,
  SHMEM_WITHIN_SIZE,
  SHMEM_ADVISE,
  SHMEM_INHERIT,
  SHMEM_DENY,
  SHMEM_FORCE,
};

inline constexpr std::array<const char*, 4> EnabledWords = {"never", "always", "inherit",
                                                            "madvise"};
inline constexpr std::array<const char*, 5> DefragWords = {"always", "defer", "defer+madvise",
                                                           "madvise", "never"};
inline constexpr std::array<const char*, 7> ShmemWords = {
    "never", "always", "within_size", "advise", "inherit", "deny", "force"};

// Per-size THP orders handled: order i is (base page size) << i.
inline constexpr int THP_MAX_ORDERS = 20;
// Depth of the settings stack.
inline constexpr int THP_STACK_DEPTH = 4;

struct KhugepagedTunables {
  bool defrag;
  uint32_t alloc_sleep_millisecs;
  uint32_t scan_sleep_millisecs;
  uint32_t max_ptes_none;
  uint32_t max_ptes_swap;
  uint32_t max_ptes_shared;
  uint64_t pages_to_scan;
};

struct ThpTunables {
  ThpEnabled enabled_mode;
  ThpDefrag defrag_mode;
  ShmemEnabled shmem_mode;
  bool use_zero_page;
  KhugepagedTunables khugepaged;
  // Value of the file registered with thp_set_extra_knob_path.
  uint64_t extra_knob;
  // Orders whose per-size file the kernel does not offer hold 0.
  ThpEnabled anon_orders[THP_MAX_ORDERS];
  ShmemEnabled shmem_orders[THP_MAX_ORDERS];
};

// name is relative to /sys/kernel/mm/transparent_hugepage/. Returns the
// index of the bracketed word in table.
uint32_t thp_read_string(const char* name, WordTable table);
void thp_write_string(const char* name, const char* word);
uint64_t thp_read_num(const char* name);
void thp_write_num(const char* name, uint64_t value);
// Bit i set when order i's per-size "enabled" (or "shmem_enabled") file is
// readable.
uint64_t thp_order_mask(bool shmem);
uint64_t thp_anon_orders();
uint64_t thp_shmem_orders();
void thp_settings_load(ThpTunables& s);
// Writes every setting; a refused value ends the program.
void thp_settings_apply(const ThpTunables& s);
// The stack holds up to THP_STACK_DEPTH settings; push and pop apply the
// new top. The bottom entry must stay until the process ends.
ThpTunables& thp_settings_top();
void thp_settings_push(const ThpTunables& s);
void thp_settings_pop();
// An absolute path read and written with the settings; null for none.
// Longer paths are cut to 4095 characters.
void thp_set_extra_knob_path(const char* path);
bool thp_sysfs_present();
bool thp_globally_on();
// PMD huge page size in bytes, 0 when unreadable.
uint64_t thp_pmd_size();
bool thp_zero_page_enabled();

// ---- Huge page sizes, pools and SysV shared-memory limits ----
//
// The first capture of the pools records every size's nr_hugepages and
// registers the restore at exit and on SIGTERM, SIGINT, SIGHUP and SIGQUIT.
// While the exit handler restores, a failed write is reported and the
// remaining values are still written; the exit path is never re-entered.

// Base page size from sysconf, read once; its base-2 logarithm.
uint32_t page_size_cached();
uint32_t page_shift_cached();

inline constexpr int MAX_HUGEPAGE_SIZES = 10;

struct MmSavedState {
  bool thp_saved;
  ThpTunables saved_thp;
  bool hugetlb_saved;
  uint64_t default_size;
  int32_t size_count;
  uint64_t sizes[MAX_HUGEPAGE_SIZES];
  uint64_t saved_nr[MAX_HUGEPAGE_SIZES];
  // 0: nothing to restore.
  uint64_t saved_shmmax;
  uint64_t saved_shmall;
};

// What this process captured and must put back.
const MmSavedState& mm_saved_state();

// Default huge page size in bytes from /proc/meminfo (or the captured
// copy); 0 when it cannot be found.
uint64_t hugetlb_default_size();
// Sizes in bytes, in directory order; at most max.
int hugetlb_list_sizes(uint64_t* out, int max);
uint64_t hugetlb_pool_total(uint64_t size);
uint64_t hugetlb_pool_free(uint64_t size);
// Sets nr_hugepages; EINVAL from the kernel is tolerated.
void hugetlb_pool_resize(uint64_t size, uint64_t pages);
// Grows the default pool by the shortfall; true when n pages are free.
bool hugetlb_reserve_default(uint64_t n);
// Sets the default pool to n (may shrink it); true when exactly n are free.
bool hugetlb_resize_default_exact(uint64_t n);
// Sizes that have (after growing) at least n free pages, at most max.
int hugetlb_reserve_sizes(uint64_t n, uint64_t* out, int max);
void hugetlb_pool_restore();
void mm_state_capture(bool want_thp, bool want_hugetlb);
void mm_state_setup(bool want_thp, bool want_hugetlb);
void mm_state_restore_at_exit();
// Signal handler: ends the process through exit with status 1, so that the
// exit handlers restore; ignored once the process is already ending.
void exit_on_signal(int sig);
// Applies the THP settings captured at start, if any.
void thp_settings_revert();
// Raises shmmax to length and shmall to length / base page size where they
// are smaller, remembering the old values.
void shm_limits_raise(uint64_t length);
// Writes back what shm_limits_raise changed. The caller arranges for this
// to run at program end.
void shm_limits_restore();

// The test pattern of the huge-page programs: the byte at offset i from
// start holds i mod 256.
void pattern_fill(void* start, size_t length);
// Offset of the first byte that does not hold the pattern, or length when
// all do.
size_t pattern_mismatch(const void* start, size_t length);

// ---- Page-table introspection ----

// ---- Address-space introspection ----

// ---- KSM, hardware-poison, userfaultfd and mremap wrappers ----
