// Memory-management library of the huge-page programs: kernel tunables,
// huge page pools, transparent-huge-page settings, page-table and
// address-space introspection, and raw wrappers of the memory system calls.
//
// Unless a routine returns an error indication, a failure ends the program
// through zute_exit_fail_msg (status 1). Whatever the library changes in the
// machine it puts back at exit and on SIGTERM, SIGINT, SIGHUP and SIGQUIT.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tap/tap.h"

// ---- Kernel tunable file access ----

// ---- Transparent-huge-page settings ----

// ---- Huge page sizes, pools and SysV shared-memory limits ----

// ---- Page-table introspection ----
// Answers from a pagemap or kpageflags descriptor the caller opened.

#include <sys/types.h>

#include <cstdio>

#include "uapi/uapi.h"

// The base page size and its base-2 logarithm, read once per process.
uint32_t page_size_cached();
uint32_t page_shift_cached();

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


// ---- Address-space introspection ----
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
void* mremap_raw(void* old_address, size_t old_size, size_t new_size, int flags,
                 void* new_address);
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
