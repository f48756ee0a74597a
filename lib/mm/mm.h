// Memory-management library of the huge-page programs: kernel tunables,
// huge page pools, transparent-huge-page settings, page-table and
// address-space queries, and raw wrappers of the memory system calls.
//
// Unless a routine returns an error indication, a failure ends the program
// through zute_exit_fail_msg (status 1). Whatever the library changes in the
// machine it puts back at exit and on SIGTERM, SIGINT, SIGHUP and SIGQUIT
// (SIGPIPE is ignored by the reporter: a closed output pipe is a failed
// write, which also ends the program through exit). A stop signal is only
// noted by its handler; the program stops at its next stop point (any
// output, a wait the signal interrupts), where exit is safe. SIGHUP ignored
// when the program started (nohup) stays ignored.
//
// Programs that change the machine run one at a time: the first capture
// takes the machine lock (flock on /run/zute/lock, machine_lock.h),
// waiting for it after a "# Waiting for /run/zute/lock: ..." diagnostic
// when another program holds it, and keeps it until the process ends,
// after the restore. Holding it, the capture first puts back what a killed
// program left changed (one "# Put back what ..." line per such program),
// and every change is recorded before it is made, for the next program
// should this one be killed. A process that is not root, or one without
// /run, runs unlocked and keeps no record.
#pragma once

#include <signal.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fd/unique_fd.h"
#include "tap/tap.h"

// ---- Kernel tunable file access ----
//
// One number or one word per file under /proc and /sys. Files are opened
// and closed within each call.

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
// The first capture installs the stop-signal handlers and the restore at
// exit, keeps a spare descriptor for the restore, takes the machine lock
// (putting back what a killed program left changed) and then records every
// size's persistent pool size (nr_hugepages less surplus_hugepages). A stop signal makes the
// program write "Bail out! Stopped by SIGNAME" and end through exit at its next stop point. While
// the exit handler restores, a failed write is reported and the remaining values are still written;
// the exit path is never re-entered.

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
// Grows the pool of size by the shortfall, never shrinking it, so that a
// new mapping can reserve n pages: free pages already reserved by other
// mappings (resv_hugepages) do not count. True when n pages are available.
bool hugetlb_reserve(uint64_t size, uint64_t n);
bool hugetlb_reserve_default(uint64_t n);
// Sets the default pool to n (may shrink it); true when exactly n are free.
bool hugetlb_resize_default_exact(uint64_t n);
// Sizes that have (after growing) at least n free pages, at most max.
int hugetlb_reserve_sizes(uint64_t n, uint64_t* out, int max);
void hugetlb_pool_restore();

// Free and reserved pages of the pool of one size.
struct HugetlbCounts {
  uint64_t free;
  uint64_t resv;
};
HugetlbCounts hugetlb_counts(uint64_t size);

// One mapping of pages huge pages of size followed through its life, to
// prove it is made of huge pages from the pool: once mapped, the pages are
// reserved (free unchanged); once every page was written, they are taken
// (free down by pages, the reservation used up); once released (unmapped,
// and a file's last descriptor closed), both counts are back. While mapped,
// the mapping's page size (KernelPageSize in smaps) is the huge page size.
// name heads the diagnostics.
enum class HugetlbStage { mapped, filled, released };
struct HugetlbUse {
  uint64_t size;
  uint64_t pages;
  const char* name;
  HugetlbCounts before;
};
// Takes the counts before the mapping is made.
HugetlbUse hugetlb_use_begin(uint64_t size, uint64_t pages, const char* name);
// False, with one diagnostic line per difference, when the mapping starting
// at address (not examined once released) or the pool is not as stage
// requires.
bool hugetlb_use_check(const HugetlbUse& use, HugetlbStage stage, const void* address);

// Ends the program when a hugetlb_reserve* call could not make pages pages
// of size available. The pool could not grow (too little memory), or
// another process, a SysV segment or a hugetlbfs file holds or reserves
// the pages: a skip with the caller's text as it is, after a diagnostic
// line of its own naming the cause, "# Huge page shortage: not enough free
// memory: the 2048 kB pool grew to 0 of the 1 pages asked for" or "# Huge
// page shortage: pid 812 (postgres) holds 2048 kB huge pages". Nobody
// holds them, although the pool was sized for them: the kernel lost them, a
// failure saying so.
[[noreturn]] void hugetlb_exit_short(uint64_t size, uint64_t pages, const char* fmt, ...)
    ZUTE_PRINTF(3, 4);
// Ends the program with a skip, the caller's text, when no huge page size
// could be found. On a kernel without huge pages at all (its sysfs has no
// /sys/kernel/mm/hugepages) a diagnostic line before the skip says so, the
// one line every huge-page program gives for that cause.
[[noreturn]] void hugetlb_exit_no_size(const char* fmt, ...) ZUTE_PRINTF(1, 2);
void mm_state_capture(bool want_thp, bool want_hugetlb);
void mm_state_setup(bool want_thp, bool want_hugetlb);
void mm_state_restore_at_exit();
// Takes the machine lock and puts back what killed programs left changed
// (see above); the first capture calls it.
void machine_lock_acquire();
// Holds back the stop signals for its scope, for steps that must not be
// cut in two (a SysV segment between its creation and its removal mark).
class StopSignalsHeld {
 public:
  StopSignalsHeld();
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t old_;
};
// The stop signals' handler: notes the signal (zute_note_stop), and the
// program stops at its next stop point, ending through exit with status 1
// so that the exit handlers restore; ignored once the process is already
// ending.
void stop_on_signal(int sig);
// Applies the THP settings captured at start, if any.
void thp_settings_revert();
// Raises shmmax to length and shmall to length / base page size where they
// are smaller, remembering the old values (captures first, as for pools).
void shm_limits_raise(uint64_t length);
// Writes back what shm_limits_raise changed, once; the restore at exit
// calls it.
void shm_limits_restore();
// Call before shmget creates a private (IPC_PRIVATE) segment: should the
// program be killed (SIGKILL) before it marks the segment for removal, the
// next program removes the private segments this process created that
// nothing has attached (captures first, as for the limits).
void shm_segment_record();

// The test pattern of the huge-page programs: the byte at offset i from
// start holds i mod 256, except that the first 8 bytes of every 4 KiB block
// after the first also carry the block's index (xor, little-endian), so
// that no two blocks hold the same bytes: memory seen at two offsets (pages
// folded onto one, a page mapped twice) is found by pattern_mismatch after
// the whole fill. The first 8 bytes from start are plain i mod 256.
//
// Memory the kernel hands out must read as zeros before its first write,
// or a process sees what an earlier owner left there. In the same pass as
// the fill, the first and the last 64 bytes of each 4 KiB block are read
// before they are written; the first byte found not zero is reported, with
// up to FOUND bytes from it as they were.
struct PatternFill {
  static constexpr size_t FOUND = 16;
  size_t nonzero_at;  // offset of the first byte found not zero, or length
  unsigned char found[FOUND];
  size_t found_count;
};
PatternFill pattern_fill(void* start, size_t length);
// True when the fill found only zeros; else false after one diagnostic,
// "NAME: not zero before the first write at offset N: de ad be ef ...".
bool pattern_fill_was_zero(const PatternFill& fill, size_t length, const char* name);
// Offset of the first byte that does not hold the pattern, or length when
// all do.
size_t pattern_mismatch(const void* start, size_t length);
// Both act on a stop signal (zute_stop_point) every few megabytes, so that
// a program stopped in the fill or the check of gigabytes ends at once.

// ---- Page-table queries ----
// Answers from a pagemap or kpageflags descriptor the caller opened.

#include <sys/types.h>

#include <cstdio>

#include "uapi/uapi.h"

// Pagemap entry bits.
constexpr uint64_t PM_PFN_MASK = 0x7fffffffffffffULL;  // bits 0 to 54
constexpr uint64_t PM_SOFT_DIRTY = 1ULL << 55;
constexpr uint64_t PM_SWAP = 1ULL << 62;
constexpr uint64_t PM_PRESENT = 1ULL << 63;
// The frame number answered when there is no usable frame.
constexpr uint64_t NO_PFN = ~0ULL;

// The raw 64-bit entry of the page holding address; a short read ends the
// program ("reading pagemap failed").
uint64_t pagemap_entry_read(int fd, const void* address);
// The frame number when the page is present, else NO_PFN.
uint64_t pagemap_entry_pfn(int fd, const void* address);
// PAGEMAP_SCAN over the one page at address into the region buffer at vec
// (three 64-bit words); the ioctl's result, or -1 with errno. Never ends the
// program.
int64_t pagemap_scan_one_page(int fd, const void* address, uint64_t vec);
// Whether the entry carries a bit of entry_mask; when the kernel has
// PAGEMAP_SCAN (probed once per process) the scan's categories must agree,
// else the program ends.
bool pagemap_bit_check(int fd, const void* address, const char* name, uint64_t entry_mask,
                       uint64_t category_mask);
bool page_is_soft_dirty(int fd, const void* address);
bool page_is_swapped(int fd, const void* address);
// Present or swapped.
bool page_is_populated(int fd, const void* address);
// Clears the soft-dirty bits of the whole process (writes 4 to clear_refs).
void soft_dirty_clear_all();
// Maps 2 MiB of private anonymous memory at the 2 MiB-aligned address
// (MAP_FIXED: the caller owns that range), asks for a huge page and faults
// it in. Returns the first frame number when a PMD-sized huge page backs the
// range, else NO_PFN. The mapping stays; the caller unmaps it.
uint64_t thp_allocate_at(void* address, int fd);
// Reads the flags word of frame pfn into *out; 0, or -1 (and *out
// untouched) when fewer than 8 bytes arrive.
int kpageflags_read(uint64_t pfn, int fd, uint64_t* out);

// ---- Address-space queries ----
// Answers from /proc/self/smaps, /proc/self/status and PROCMAP_QUERY.

// Reads lines of stream into buf (size n) until one starts with prefix;
// false at the end of input.
bool file_seek_line_prefix(FILE* stream, const char* prefix, char* buf, size_t n);
// The text after prefix on the first line starting with it inside the smaps
// block of the mapping that starts at address; null when the block or the
// field is not there.
char* __get_smap_entry(const void* address, const char* prefix, char* buf, size_t n);
// Whether the VmFlags of the mapping starting at address hold flag (a whole
// two-letter name); no VmFlags for it ends the program.
bool check_vmflag(const void* address, const char* flag);
// Whether the smaps field prefix of the mapping starting at address reads
// count pages of page_size bytes.
bool smap_size_matches(const void* address, const char* prefix, int count, uint64_t page_size);
bool backed_by_anon_huge(const void* address, int count, uint64_t page_size);
bool backed_by_file_pmd(const void* address, int count, uint64_t page_size);
bool backed_by_shmem_pmd(const void* address, int count, uint64_t page_size);
bool vma_has_flag_io(const void* address);
bool vma_has_flag_pf(const void* address);
bool vma_has_flag_gu(const void* address);
// Whether a fresh anonymous mapping carries the soft-dirty flag "sd".
bool vma_soft_dirty_supported();
// RssAnon of this process in kB; 0 when the status file has no such line.
uint64_t rss_anon();

struct ProcmapHandle {
  int fd;
  procmap_query query;
};
// Opens /proc/<pid>/maps into the zeroed handle; 0 or the negated errno
// (then fd is negative).
int procmap_open(pid_t pid, ProcmapHandle* handle);
// PROCMAP_QUERY with the handle's record as the caller left it; 0 or the
// negated errno.
int procmap_query_raw(ProcmapHandle* handle);
// Whether a mapping covers address; on true the record holds its bounds.
bool find_vma_procmap(ProcmapHandle* handle, const void* address);
int procmap_close(ProcmapHandle* handle);

// ---- KSM, hardware-poison, userfaultfd and mremap wrappers ----
// Thin wrappers that print nothing and never end the program: each answers
// 0 (or a value) on success and an error indication otherwise.

// UFFDIO_REGISTER of [start, start + len) in the chosen modes; the kernel's
// ioctls word goes to *ioctls when given. 0 or the negated errno.
int uffd_register_range_ex(int uffd, const void* start, uint64_t len, bool missing, bool wp,
                           bool minor, uint64_t* ioctls);
int uffd_register_range(int uffd, const void* start, uint64_t len, bool missing, bool wp,
                        bool minor);
int uffd_unregister_range(int uffd, const void* start, uint64_t len);
// The mremap system call issued by number; its raw result.
void* mremap_raw(void* old_address, size_t old_size, size_t new_size, int flags, void* new_address);
// This process's ksm_zero_pages (0 when the kernel does not report it).
int64_t ksm_self_zero_pages();
int64_t ksm_self_merging_pages();
int64_t ksm_full_scan_count();
int ksm_enable_zero_pages();
// Starts KSM and waits until two more full scans have completed, for at
// most KSM_SCAN_WAIT_SECONDS; then -ETIMEDOUT.
constexpr int KSM_SCAN_WAIT_SECONDS = 120;
int ksm_run_and_wait();
int ksm_unmerge_and_stop();
// HardwareCorrupted of /proc/meminfo in kB; -1 (and *kb untouched) when
// there is no such line.
int hwpoison_corrupted_kb(uint64_t* kb);
int hwpoison_unpoison_pfn(uint64_t pfn);
