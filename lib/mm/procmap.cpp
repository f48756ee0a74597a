// Address-space queries: smaps fields and VmFlags of one mapping,
// RssAnon of the process, and PROCMAP_QUERY on /proc/<pid>/maps.
#include "mm/mm.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

constexpr size_t LINE_SIZE = 500;

// Owns a stdio stream; closes it once.
class Stream {
 public:
  explicit Stream(FILE* f) : f_(f) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (f_) fclose(f_);
  }
  FILE* get() const { return f_; }

 private:
  FILE* f_;
};

// Reads the next piece of text that begins a line (pieces that continue a
// line longer than the buffer are passed over). False at the end of input.
bool next_line_start(FILE* stream, char* buf, size_t n, bool& at_line_start) {
  while (fgets(buf, static_cast<int>(n), stream)) {
    bool starts = at_line_start;
    at_line_start = strchr(buf, '\n') != nullptr;
    if (starts) return true;
  }
  return false;
}

// A smaps block begins with "start-end perms ...": hexadecimal digits and a
// hyphen. Field lines begin with a name and a colon.
bool is_block_header(const char* line) {
  const char* p = line;
  while (isxdigit(static_cast<unsigned char>(*p))) p++;
  return p != line && *p == '-';
}

bool has_prefix(const char* line, const char* prefix) {
  return strncmp(line, prefix, strlen(prefix)) == 0;
}

}  // namespace

bool file_seek_line_prefix(FILE* stream, const char* prefix, char* buf, size_t n) {
  while (fgets(buf, static_cast<int>(n), stream))
    if (has_prefix(buf, prefix)) return true;
  return false;
}

char* __get_smap_entry(const void* address, const char* prefix, char* buf, size_t n) {
  char block[LINE_SIZE];
  snprintf(block, sizeof block, "%08lx-", reinterpret_cast<unsigned long>(address));
  static const char path[] = "/proc/self/smaps";
  Stream smaps(fopen(path, "re"));
  if (!smaps.get()) zute_exit_fail_msg("%s: Failed to open file %s\n", "__get_smap_entry", path);

  bool at_line_start = true;
  bool found = false;
  while (!found && next_line_start(smaps.get(), buf, n, at_line_start))
    found = has_prefix(buf, block);
  if (!found) return nullptr;
  // The field must belong to this mapping: the next block header ends the
  // search, so a mapping without the field never answers with another's.
  found = false;
  while (!found && next_line_start(smaps.get(), buf, n, at_line_start)) {
    if (is_block_header(buf)) return nullptr;
    found = has_prefix(buf, prefix);
  }
  if (!found) return nullptr;
  if (char* nl = strchr(buf, '\n')) *nl = '\0';
  return buf + strlen(prefix);
}

bool check_vmflag(const void* address, const char* flag) {
  char buffer[LINE_SIZE];
  const char* entry = __get_smap_entry(address, "VmFlags:", buffer, sizeof buffer);
  if (!entry) zute_exit_fail_msg("%s: No VmFlags for %p\n", "check_vmflag", address);
  size_t flag_len = strlen(flag);
  for (const char* p = entry;;) {
    while (*p == ' ') p++;
    const char* end = strchr(p, ' ');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    if (len == 0) return false;
    if (len == flag_len && !memcmp(p, flag, len)) return true;
    p += len;
  }
}

bool smap_size_matches(const void* address, const char* prefix, int count, uint64_t page_size) {
  unsigned long value = ~0UL;
  char buffer[LINE_SIZE];
  if (const char* entry = __get_smap_entry(address, prefix, buffer, sizeof buffer))
    if (sscanf(entry, "%9lu kB", &value) != 1) zute_exit_fail_msg("Reading smap error\n");
  return page_size / 1024 * static_cast<uint64_t>(count) == value;
}

bool backed_by_anon_huge(const void* address, int count, uint64_t page_size) {
  return smap_size_matches(address, "AnonHugePages: ", count, page_size);
}

bool backed_by_file_pmd(const void* address, int count, uint64_t page_size) {
  return smap_size_matches(address, "FilePmdMapped:", count, page_size);
}

bool backed_by_shmem_pmd(const void* address, int count, uint64_t page_size) {
  return smap_size_matches(address, "ShmemPmdMapped:", count, page_size);
}

bool vma_has_flag_io(const void* address) { return check_vmflag(address, "io"); }
bool vma_has_flag_pf(const void* address) { return check_vmflag(address, "pf"); }
bool vma_has_flag_gu(const void* address) { return check_vmflag(address, "gu"); }

bool vma_soft_dirty_supported() {
  size_t size = static_cast<size_t>(getpagesize());
  void* page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) zute_exit_fail_msg("mmap failed\n");
  // Asked while the page is still mapped: once unmapped it has no VmFlags.
  bool supported = check_vmflag(page, "sd");
  munmap(page, size);
  return supported;
}

uint64_t rss_anon() {
  static const char path[] = "/proc/self/status";
  Stream status(fopen(path, "re"));
  if (!status.get()) zute_exit_fail_msg("%s: Failed to open file %s\n", "rss_anon", path);
  unsigned long value = 0;
  char buffer[LINE_SIZE];
  if (file_seek_line_prefix(status.get(), "RssAnon:", buffer, sizeof buffer) &&
      sscanf(buffer, "RssAnon:%10lu kB", &value) != 1)
    zute_exit_fail_msg("Reading status error\n");
  return value;
}

int procmap_open(pid_t pid, ProcmapHandle* handle) {
  *handle = {};
  char path[256];
  snprintf(path, sizeof path, "/proc/%d/maps", pid);
  handle->query.size = sizeof handle->query;
  handle->fd = open(path, O_RDONLY | O_CLOEXEC);
  return handle->fd < 0 ? -errno : 0;
}

int procmap_query_raw(ProcmapHandle* handle) {
  return ioctl(handle->fd, PROCMAP_QUERY, &handle->query) ? -errno : 0;
}

bool find_vma_procmap(ProcmapHandle* handle, const void* address) {
  handle->query.query_addr = reinterpret_cast<uintptr_t>(address);
  handle->query.query_flags = 0;
  int ret = procmap_query_raw(handle);
  if (ret == 0) return true;
  if (ret == -ENOENT) return false;
  zute_exit_fail_msg("%s: Error %d on ioctl(PROCMAP_QUERY)\n", "find_vma_procmap", ret);
}

int procmap_close(ProcmapHandle* handle) { return close(handle->fd); }
