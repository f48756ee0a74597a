// Proof that a mapping is made of huge pages from the pool, and what a
// shortage of free huge pages, or no huge page size at all, means.
#include "mm/mm.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mm/detail.h"

namespace {

constexpr const char* STAGE_NAMES[] = {"mapping", "writing every page", "releasing it"};

unsigned long kb(uint64_t bytes) { return static_cast<unsigned long>(bytes / 1024); }

std::string pool_file(uint64_t size, const char* file) {
  return "/sys/kernel/mm/hugepages/hugepages-" + std::to_string(kb(size)) + "kB/" + file;
}

// What the page size of the mapping that starts at address is, in kB; 0
// when smaps does not say.
unsigned long kernel_page_kb(const void* address) {
  char buf[256];
  const char* entry = __get_smap_entry(address, "KernelPageSize:", buf, sizeof buf);
  unsigned long value = 0;
  if (!entry || sscanf(entry, "%lu kB", &value) != 1) return 0;
  return value;
}

// A small text file whole; empty when it cannot be read.
std::string read_text(const std::string& path) {
  char buf[4096];
  uint32_t n = read_file(path.c_str(), buf, sizeof buf);
  return std::string(buf, n);
}

std::string process_name(const char* pid) {
  std::string name = read_text(std::string("/proc/") + pid + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Whether the process maps huge pages of size (a mapping whose kernel page
// size is the huge page size) or holds a hugetlbfs file of that page size
// open (a memfd keeps its pages without any mapping).
bool process_holds(const char* pid, uint64_t size) {
  FILE* f = fopen((std::string("/proc/") + pid + "/smaps").c_str(), "re");
  if (f) {
    char line[256];
    unsigned long value;
    bool found = false;
    while (!found && fgets(line, sizeof line, f))
      found = sscanf(line, "KernelPageSize: %lu kB", &value) == 1 && value == kb(size);
    fclose(f);
    if (found) return true;
  }
  std::string fds = std::string("/proc/") + pid + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    struct stat st;
    if (e->d_name[0] == '.') continue;
    if (stat((fds + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_blksize) == size) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Who else may hold or have reserved huge pages of size: a process, a
// SysV segment nothing has attached, or a file on a hugetlbfs mount; empty
// when nobody does.
std::string other_holder(uint64_t size) {
  char self[24];
  snprintf(self, sizeof self, "%ld", static_cast<long>(getpid()));
  if (DIR* proc = opendir("/proc")) {
    std::string holder;
    while (dirent* e = readdir(proc)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9' || !strcmp(e->d_name, self)) continue;
      if (process_holds(e->d_name, size)) {
        holder = std::string("pid ") + e->d_name + " (" + process_name(e->d_name) + ")";
        break;
      }
    }
    closedir(proc);
    if (!holder.empty()) return holder + " holds " + std::to_string(kb(size)) + " kB huge pages";
  }
  // A segment's pages stay while nothing has it attached; which segments are
  // of huge pages cannot be told from here, so any such one may be it.
  shm_info info;
  int max = shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&info));
  for (int index = 0; index <= max; index++) {
    shmid_ds ds;
    int id = shmctl(index, SHM_STAT, &ds);
    if (id >= 0 && ds.shm_nattch == 0 && ds.shm_segsz >= size)
      return "SysV segment " + std::to_string(id) + " (not attached) may hold them";
  }
  // Files on a hugetlbfs mount keep their pages without any process.
  FILE* mounts = fopen("/proc/self/mounts", "re");
  std::string holder;
  if (mounts) {
    char line[1024];
    while (holder.empty() && fgets(line, sizeof line, mounts)) {
      char where[512], type[64];
      if (sscanf(line, "%*s %511s %63s", where, type) != 2 || strcmp(type, "hugetlbfs") != 0)
        continue;
      if (DIR* d = opendir(where)) {
        while (dirent* e = readdir(d))
          if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) {
            holder = std::string("files on the hugetlbfs mount ") + where + " may hold them";
            break;
          }
        closedir(d);
      }
    }
    fclose(mounts);
  }
  return holder;
}

}  // namespace

HugetlbCounts hugetlb_counts(uint64_t size) {
  return {read_file_ulong(pool_file(size, "free_hugepages").c_str()),
          read_file_ulong(pool_file(size, "resv_hugepages").c_str())};
}

HugetlbUse hugetlb_use_begin(uint64_t size, uint64_t pages, const char* name) {
  return {size, pages, name, hugetlb_counts(size)};
}

bool hugetlb_use_check(const HugetlbUse& use, HugetlbStage stage, const void* address) {
  bool ok = true;
  if (stage != HugetlbStage::released) {
    unsigned long page_kb = kernel_page_kb(address);
    if (page_kb != kb(use.size)) {
      zute_print_msg("%s: the mapping at %p has %lu kB pages, not %lu kB huge pages\n", use.name,
                     address, page_kb, kb(use.size));
      ok = false;
    }
  }
  HugetlbCounts want = use.before;
  if (stage == HugetlbStage::mapped) want.resv += use.pages;
  if (stage == HugetlbStage::filled) want.free -= use.pages;
  HugetlbCounts seen = hugetlb_counts(use.size);
  if (seen.free != want.free || seen.resv != want.resv) {
    zute_print_msg(
        "%s: after %s, the %lu kB pool has %lu free and %lu reserved pages, not %lu and %lu\n",
        use.name, STAGE_NAMES[static_cast<int>(stage)], kb(use.size),
        static_cast<unsigned long>(seen.free), static_cast<unsigned long>(seen.resv),
        static_cast<unsigned long>(want.free), static_cast<unsigned long>(want.resv));
    ok = false;
  }
  return ok;
}

void hugetlb_exit_short(uint64_t size, uint64_t pages, const char* fmt, ...) {
  char skip_text[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(skip_text, sizeof skip_text, fmt, ap);
  va_end(ap);
  std::string cause;
  mm_detail::PoolGrowth growth = mm_detail::last_growth();
  HugetlbCounts now = hugetlb_counts(size);
  uint64_t total = hugetlb_pool_total(size);
  if (growth.size == size && growth.got < growth.wanted) {
    cause = "not enough free memory: the " + std::to_string(kb(size)) + " kB pool grew to " +
            std::to_string(growth.got) + " of the " + std::to_string(growth.wanted) +
            " pages asked for";
  } else {
    cause = other_holder(size);
    if (cause.empty())
      zute_exit_fail_msg(
          "Huge pages lost: the %lu kB pool has %lu pages, %lu free and %lu reserved, so %lu "
          "cannot be had, yet no process, SysV segment or hugetlbfs file holds any\n",
          kb(size), static_cast<unsigned long>(total), static_cast<unsigned long>(now.free),
          static_cast<unsigned long>(now.resv), static_cast<unsigned long>(pages));
  }
  // The skip keeps the program's own text; the cause goes on the line
  // before it.
  zute_print_msg("Huge page shortage: %s\n", cause.c_str());
  zute_exit_skip("%s", skip_text);
}

namespace {

// Whether the kernel has no huge pages at all. The kernel makes
// /sys/kernel/mm/hugepages only when it was built with hugetlb support
// (CONFIG_HUGETLBFS) and the processor has huge pages; /sys/kernel/mm itself
// is there whenever sysfs is mounted, so a missing sysfs says nothing.
bool kernel_has_no_huge_pages() {
  if (access("/sys/kernel/mm/", F_OK) != 0) return false;
  return access("/sys/kernel/mm/hugepages/", F_OK) != 0 && errno == ENOENT;
}

}  // namespace

void hugetlb_exit_no_size(const char* fmt, ...) {
  char skip_text[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(skip_text, sizeof skip_text, fmt, ap);
  va_end(ap);
  if (kernel_has_no_huge_pages())
    zute_print_msg(
        "This kernel has no huge pages: /sys/kernel/mm/hugepages does not exist "
        "(CONFIG_HUGETLBFS is off, or the processor has none)\n");
  zute_exit_skip("%s", skip_text);
}
