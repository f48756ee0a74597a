#include "mm/mm.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "mm/detail.h"

namespace {

MmSavedState saved;
uint32_t page_size;
uint32_t page_shift;

constexpr const char* HUGEPAGES_DIR = "/sys/kernel/mm/hugepages/";
constexpr const char* SHMMAX = "/proc/sys/kernel/shmmax";
constexpr const char* SHMALL = "/proc/sys/kernel/shmall";
constexpr std::array<int, 4> RESTORING_SIGNALS = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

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
  if (!f) return 0;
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
  if (!dir) return 0;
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
  write_file_ulong_lenient(PoolPath(size, "nr_hugepages").text, pages);
}

void hugetlb_pool_restore() {
  if (!saved.hugetlb_saved || !saved.default_size) return;
  for (int i = 0; i < MAX_HUGEPAGE_SIZES; i++)
    if (saved.sizes[i]) hugetlb_pool_resize(saved.sizes[i], saved.saved_nr[i]);
}

void mm_state_restore_at_exit() {
  // From here on the process is ending: a handled signal must not start a
  // second exit, and a failed write must not end the process early.
  mm_detail::exiting = 1;
  mm_detail::RestoringScope restoring;
  if (saved.thp_saved) thp_settings_apply(saved.saved_thp);
  if (saved.hugetlb_saved) hugetlb_pool_restore();
}

void exit_on_signal(int) {
  if (mm_detail::exiting) return;
  mm_detail::exiting = 1;
  // The normal exit, so that the exit handlers restore the saved state.
  exit(1);
}

void mm_state_capture(bool want_thp, bool want_hugetlb) {
  if (want_thp && thp_sysfs_present() && !saved.thp_saved) {
    thp_settings_load(saved.saved_thp);
    saved.thp_saved = true;
  }
  if (want_hugetlb && !saved.hugetlb_saved) {
    saved.default_size = hugetlb_default_size();
    if (saved.default_size) {
      int n = hugetlb_list_sizes(saved.sizes, MAX_HUGEPAGE_SIZES);
      if (n > 0) {
        for (int i = 0; i < n; i++)
          if (saved.sizes[i]) saved.saved_nr[i] = hugetlb_pool_total(saved.sizes[i]);
        saved.size_count = n;
        saved.hugetlb_saved = true;
      } else {
        saved.default_size = 0;
      }
    }
  }
  atexit(mm_state_restore_at_exit);
  struct sigaction action = {};
  action.sa_handler = exit_on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : RESTORING_SIGNALS) sigaddset(&action.sa_mask, sig);
  for (int sig : RESTORING_SIGNALS) sigaction(sig, &action, nullptr);
}

void mm_state_setup(bool want_thp, bool want_hugetlb) {
  if (want_thp || want_hugetlb) mm_state_capture(want_thp, want_hugetlb);
}

void thp_settings_revert() {
  if (saved.thp_saved) thp_settings_apply(saved.saved_thp);
}

bool hugetlb_reserve_default(uint64_t n) {
  mm_state_capture(false, true);
  uint64_t size = hugetlb_default_size();
  if (!size) return false;
  uint64_t free_pages = hugetlb_pool_free(size);
  uint64_t total = hugetlb_pool_total(size);
  if (free_pages >= n) return true;
  hugetlb_pool_resize(size, n + total - free_pages);
  return hugetlb_pool_free(size) >= n;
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
    uint64_t size = listed[i];
    uint64_t free_pages = hugetlb_pool_free(size);
    uint64_t total = hugetlb_pool_total(size);
    if (free_pages < n) {
      hugetlb_pool_resize(size, n + total - free_pages);
      if (hugetlb_pool_free(size) < n) continue;
    }
    out[kept++] = size;
  }
  return kept;
}

void shm_limits_raise(uint64_t length) {
  uint64_t pages = length / page_size_cached();
  uint64_t old = read_file_ulong(SHMMAX);
  if (old < length) {
    write_file_ulong(SHMMAX, length);
    saved.saved_shmmax = old;
  }
  old = read_file_ulong(SHMALL);
  if (old < pages) {
    write_file_ulong(SHMALL, pages);
    saved.saved_shmall = old;
  }
}

void shm_limits_restore() {
  mm_detail::RestoringScope restoring;
  if (saved.saved_shmmax) write_file_ulong(SHMMAX, saved.saved_shmmax);
  if (saved.saved_shmall) write_file_ulong(SHMALL, saved.saved_shmall);
}
