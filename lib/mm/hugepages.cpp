#include "mm/mm.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "mm/detail.h"
#include "mm/machine_lock.h"

using mm_detail::fail;

namespace {

MmSavedState saved;
uint32_t page_size;
uint32_t page_shift;

constexpr const char* HUGEPAGES_DIR = "/sys/kernel/mm/hugepages/";
constexpr const char* SHMMAX = "/proc/sys/kernel/shmmax";
constexpr const char* SHMALL = "/proc/sys/kernel/shmall";
constexpr std::array<int, 4> RESTORING_SIGNALS = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// One lock for the whole machine: a program that changes pools, SysV limits
// or THP settings holds it from its capture to the end of its restore, so
// two such programs never interleave their saves and restores. While it is
// held, every change is recorded first (machine_lock.h), so that what a
// killed program changed is put back by the next one.
machine::Lock machine_lock;
bool machine_lock_taken;

// A descriptor held from the capture on and closed when the restore
// starts: the restore opens each file it writes, and finds a free slot even
// when the program has used up its descriptor limit.
UniqueFd restore_reserve;
bool handlers_installed;
// The process whose exit puts back what was captured (not its children).
pid_t restoring_pid;

// Path of a pool file ("nr_hugepages" or "free_hugepages") of one size.
struct PoolPath {
  char text[4096];
  PoolPath(uint64_t size, const char* file) {
    snprintf(text, sizeof text, "%shugepages-%lukB/%s", HUGEPAGES_DIR,
             static_cast<unsigned long>(size / 1024), file);
  }
};

}  // namespace

uint32_t page_size_cached() {
  if (!page_size) page_size = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  return page_size;
}

uint32_t page_shift_cached() {
  if (!page_shift) page_shift = static_cast<uint32_t>(__builtin_ctz(page_size_cached()));
  return page_shift;
}

const MmSavedState& mm_saved_state() { return saved; }

uint64_t hugetlb_default_size() {
  if (saved.default_size) return saved.default_size;
  FILE* f = fopen("/proc/meminfo", "re");
  if (!f) {
    // No procfs means no size; anything else (a descriptor shortage) is a
    // failure, not a missing feature.
    if (errno != ENOENT) fail("/proc/meminfo open failed: %s\n", strerror(errno));
    return 0;
  }
  uint64_t size = 0;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    unsigned long kb;
    if (sscanf(line, "Hugepagesize:       %lu kB", &kb) == 1) {
      size = uint64_t{kb} * 1024;
      break;
    }
  }
  fclose(f);
  return size;
}

int hugetlb_list_sizes(uint64_t* out, int max) {
  if (saved.size_count) {
    int n = std::min(saved.size_count, max);
    if (n <= 0) return 0;
    std::copy_n(saved.sizes, n, out);
    return n;
  }
  DIR* dir = opendir(HUGEPAGES_DIR);
  if (!dir) {
    if (errno != ENOENT) fail("%s open failed: %s\n", HUGEPAGES_DIR, strerror(errno));
    return 0;
  }
  int count = 0;
  while (count < max) {
    dirent* entry = readdir(dir);
    if (!entry) break;
    size_t kb;
    if (entry->d_type != DT_DIR || sscanf(entry->d_name, "hugepages-%zukB", &kb) != 1) continue;
    out[count++] = uint64_t{kb} * 1024;
    zute_print_msg("[INFO] detected hugetlb page size: %zu KiB\n", kb);
  }
  closedir(dir);
  return count;
}

uint64_t hugetlb_pool_total(uint64_t size) {
  return read_file_ulong(PoolPath(size, "nr_hugepages").text);
}

uint64_t hugetlb_pool_free(uint64_t size) {
  return read_file_ulong(PoolPath(size, "free_hugepages").text);
}

void hugetlb_pool_resize(uint64_t size, uint64_t pages) {
  PoolPath path(size, "nr_hugepages");
  // The size at capture is what puts the pool back; the record also holds
  // the size the pool really reached, which the next program must find to
  // put it back.
  int saved_index = -1;
  for (int i = 0; saved.hugetlb_saved && i < MAX_HUGEPAGE_SIZES; i++)
    if (saved.sizes[i] == size) saved_index = i;
  if (saved_index >= 0) mm_detail::record_change(path.text, saved.saved_nr[saved_index], pages);
  write_file_ulong_lenient(path.text, pages);
  if (saved_index >= 0 && !mm_detail::restoring())
    mm_detail::record_change(path.text, saved.saved_nr[saved_index], hugetlb_pool_total(size));
}

namespace {

// A pool counter that may be missing (the fake trees of the library's own
// tests have only nr_hugepages and free_hugepages): 0 then.
uint64_t pool_count_or_zero(uint64_t size, const char* file) {
  char buf[21];
  if (read_file(PoolPath(size, file).text, buf, sizeof buf) == 0) return 0;
  return strtoull(buf, nullptr, 10);
}

// A pool counter that must be there; a failure names the file.
uint64_t read_pool_counter(uint64_t size, const char* file) {
  PoolPath path(size, file);
  UniqueFd fd(open(path.text, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    fail("%s open failed: %s\n", path.text, strerror(errno));
    return 0;
  }
  char buf[21];
  ssize_t got = read(fd.get(), buf, sizeof buf - 1);
  if (got <= 0) {
    fail("%s read failed: %s\n", path.text, got < 0 ? strerror(errno) : "empty file");
    return 0;
  }
  buf[got] = '\0';
  return strtoull(buf, nullptr, 10);
}

mm_detail::PoolGrowth growth;

// Pages of the pool that a new mapping can still reserve: free pages that
// no other mapping has reserved already.
uint64_t pool_available(uint64_t size) {
  uint64_t free_pages = read_pool_counter(size, "free_hugepages");
  uint64_t reserved = pool_count_or_zero(size, "resv_hugepages");
  return free_pages > reserved ? free_pages - reserved : 0;
}

// Grows the pool of size by the shortfall so that n pages can be reserved;
// never shrinks it. True when n pages are available afterwards.
bool pool_grow_to_available(uint64_t size, uint64_t n) {
  // The whole pool first: a size the kernel does not offer is named by its
  // nr_hugepages file.
  uint64_t total = read_pool_counter(size, "nr_hugepages");
  uint64_t available = pool_available(size);
  if (available >= n) return true;
  // Writing nr_hugepages sets the persistent count; surplus pages in use
  // are converted first, so the target is the whole pool plus the
  // shortfall.
  uint64_t wanted = total + (n - available);
  hugetlb_pool_resize(size, wanted);
  growth = {size, wanted, read_pool_counter(size, "nr_hugepages")};
  return pool_available(size) >= n;
}

}  // namespace

void hugetlb_pool_restore() {
  if (!saved.hugetlb_saved || !saved.default_size) return;
  for (int i = 0; i < MAX_HUGEPAGE_SIZES; i++)
    if (saved.sizes[i]) hugetlb_pool_resize(saved.sizes[i], saved.saved_nr[i]);
}

void mm_state_restore_at_exit() {
  // A child forked by the program that ends through exit() runs this too:
  // what was changed is its parent's, still in use, to put back when the
  // parent ends.
  if (getpid() != restoring_pid) return;
  // From here on the process is ending: a handled signal must not start a
  // second exit, and a failed write must not end the process early.
  mm_detail::exiting = 1;
  zute_mark_ending();
  restore_reserve.reset();
  mm_detail::RestoringScope restoring;
  if (saved.thp_saved) thp_settings_apply(saved.saved_thp);
  shm_limits_restore();
  if (saved.hugetlb_saved) hugetlb_pool_restore();
  // Everything is back: the record of the changes has served. After a
  // failed write it stays, so that the next program tries again.
  if (!mm_detail::restore_failed()) machine::forget_changes(machine_lock);
  // The lock goes when the process ends, after every exit handler.
}

void stop_on_signal(int sig) {
  // Already on its way out through exit: the exit handlers restore.
  if (mm_detail::exiting) return;
  zute_note_stop(sig);
}

namespace {

void say_waiting() {
  zute_print_msg("Waiting for %s: another program is changing huge page pools or limits\n",
                 machine::LOCK_PATH);
}

}  // namespace

void machine_lock_acquire() {
  if (machine_lock_taken) return;
  machine_lock_taken = true;
  std::string error;
  std::optional<machine::Locked> locked =
      machine::take_lock(machine_lock, true, say_waiting, error, zute_stop_point);
  if (!locked) {
    fail("%s\n", error.c_str());
    return;
  }
  // Without the lock (not root, or no /run) the program goes on alone.
  if (*locked != machine::Locked::held) return;
  // What a killed program left changed goes back before anything is read.
  machine::Recovery recovery = machine::recover(machine_lock);
  for (const std::string& line : recovery.lines) zute_print_msg("%s\n", line.c_str());
  if (!recovery.error.empty()) fail("%s\n", recovery.error.c_str());
}

namespace mm_detail {

void record_change(const char* path, const char* old_value, const char* set_value) {
  // The restore writes back what is recorded already; without the lock
  // there is no record.
  if (restoring() || machine_lock.file.get() < 0) return;
  std::string error;
  if (!machine::record_change(machine_lock, path, old_value, set_value, error))
    fail("%s\n", error.c_str());
}

void record_segment() {
  if (machine_lock.file.get() < 0) return;
  std::string error;
  if (!machine::record_segment(machine_lock, error)) fail("%s\n", error.c_str());
}

PoolGrowth last_growth() { return growth; }

void record_change(const char* path, uint64_t old_value, uint64_t set_value) {
  char old_text[21], set_text[21];
  snprintf(old_text, sizeof old_text, "%lu", static_cast<unsigned long>(old_value));
  snprintf(set_text, sizeof set_text, "%lu", static_cast<unsigned long>(set_value));
  record_change(path, old_text, set_text);
}

}  // namespace mm_detail

StopSignalsHeld::StopSignalsHeld() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : RESTORING_SIGNALS) sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, &old_);
}

StopSignalsHeld::~StopSignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

void mm_state_capture(bool want_thp, bool want_hugetlb) {
  // In this order: a stop while waiting for the lock ends the program
  // cleanly, and nothing is read before the lock is held.
  if (!handlers_installed) {
    handlers_installed = true;
    restoring_pid = getpid();
    atexit(mm_state_restore_at_exit);
    // No SA_RESTART: a wait (for the machine lock) returns EINTR and stops
    // there. SIGHUP ignored when the program started (nohup) stays
    // ignored; SIGINT and SIGQUIT, which a shell ignores for its background
    // jobs, stop the program when someone sends them all the same.
    struct sigaction action = {};
    action.sa_handler = stop_on_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : RESTORING_SIGNALS) sigaddset(&action.sa_mask, sig);
    for (int sig : RESTORING_SIGNALS) {
      struct sigaction inherited;
      if (sig == SIGHUP && sigaction(sig, nullptr, &inherited) == 0 &&
          inherited.sa_handler == SIG_IGN)
        continue;
      sigaction(sig, &action, nullptr);
    }
  }
  if (restore_reserve.get() < 0) {
    restore_reserve = UniqueFd(open("/", O_PATH | O_CLOEXEC));
    if (restore_reserve.get() < 0) {
      fail("cannot keep a descriptor for the restore: %s\n", strerror(errno));
      return;
    }
  }
  machine_lock_acquire();
  if (want_thp && thp_sysfs_present() && !saved.thp_saved) {
    thp_settings_load(saved.saved_thp);
    saved.thp_saved = true;
  }
  if (want_hugetlb && !saved.hugetlb_saved) {
    saved.default_size = hugetlb_default_size();
    if (saved.default_size) {
      int n = hugetlb_list_sizes(saved.sizes, MAX_HUGEPAGE_SIZES);
      if (n > 0) {
        // The persistent pages only: surplus pages (in use beyond the
        // pool's size) go away by themselves when their users let go.
        for (int i = 0; i < n; i++) {
          if (!saved.sizes[i]) continue;
          uint64_t total = hugetlb_pool_total(saved.sizes[i]);
          uint64_t surplus = pool_count_or_zero(saved.sizes[i], "surplus_hugepages");
          saved.saved_nr[i] = total > surplus ? total - surplus : 0;
        }
        saved.size_count = n;
        saved.hugetlb_saved = true;
      } else {
        saved.default_size = 0;
      }
    }
  }
}

void mm_state_setup(bool want_thp, bool want_hugetlb) {
  if (want_thp || want_hugetlb) mm_state_capture(want_thp, want_hugetlb);
}

void thp_settings_revert() {
  if (saved.thp_saved) thp_settings_apply(saved.saved_thp);
}

bool hugetlb_reserve(uint64_t size, uint64_t n) {
  mm_state_capture(false, true);
  return pool_grow_to_available(size, n);
}

bool hugetlb_reserve_default(uint64_t n) {
  mm_state_capture(false, true);
  uint64_t size = hugetlb_default_size();
  if (!size) return false;
  return pool_grow_to_available(size, n);
}

bool hugetlb_resize_default_exact(uint64_t n) {
  mm_state_capture(false, true);
  uint64_t size = hugetlb_default_size();
  if (!size) return false;
  hugetlb_pool_resize(size, n);
  return hugetlb_pool_free(size) == n;
}

int hugetlb_reserve_sizes(uint64_t n, uint64_t* out, int max) {
  mm_state_capture(false, true);
  uint64_t listed[MAX_HUGEPAGE_SIZES];
  int count = hugetlb_list_sizes(listed, MAX_HUGEPAGE_SIZES);
  if (count == 0) return 0;
  if (count > max) {
    zute_print_msg("detected %d huge page sizes, will only test %d\n", count, max);
    if (max <= 0) return 0;
    count = max;
  }
  int kept = 0;
  for (int i = 0; i < count; i++) {
    if (pool_grow_to_available(listed[i], n)) out[kept++] = listed[i];
  }
  return kept;
}

void shm_limits_raise(uint64_t length) {
  // Lock, restore at exit and on the stop signals, as for the pools.
  mm_state_capture(false, false);
  uint64_t pages = length / page_size_cached();
  uint64_t old = read_file_ulong(SHMMAX);
  if (old < length) {
    mm_detail::record_change(SHMMAX, old, length);
    write_file_ulong(SHMMAX, length);
    saved.saved_shmmax = old;
  }
  old = read_file_ulong(SHMALL);
  if (old < pages) {
    mm_detail::record_change(SHMALL, old, pages);
    write_file_ulong(SHMALL, pages);
    saved.saved_shmall = old;
  }
}

void shm_segment_record() {
  // Lock and records, as for the limits.
  mm_state_capture(false, false);
  mm_detail::record_segment();
}

void shm_limits_restore() {
  mm_detail::RestoringScope restoring;
  // Each value is written back once, however often this is called.
  if (uint64_t old = saved.saved_shmmax) {
    saved.saved_shmmax = 0;
    write_file_ulong(SHMMAX, old);
  }
  if (uint64_t old = saved.saved_shmall) {
    saved.saved_shmall = 0;
    write_file_ulong(SHMALL, old);
  }
}
