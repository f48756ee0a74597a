// Raw wrappers around KSM, hardware-poison accounting, userfaultfd range
// registration and mremap. None prints anything or ends the program.
#include "mm/mm.h"

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

// One positioned read at offset 0 of at most n - 1 bytes, NUL-terminated.
// Returns the read's result; the descriptor is closed before returning.
ssize_t read_small(const char* path, char* buf, size_t n, int* err) {
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    *err = errno;
    return -1;
  }
  errno = 0;
  ssize_t got = pread(fd.get(), buf, n - 1, 0);
  *err = errno;
  buf[got > 0 ? got : 0] = '\0';
  return got;
}

// A decimal number read from a small file; the negated errno on failure
// (EIO for an empty file, which sets no errno).
int64_t read_number(const char* path) {
  char buf[10];
  int err = 0;
  if (read_small(path, buf, sizeof buf, &err) <= 0) return -(err ? err : EIO);
  return strtoll(buf, nullptr, 10);
}

// Writes one character to a switch file opened read-write.
int write_switch(const char* path, char value) {
  UniqueFd fd(open(path, O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return -errno;
  if (write(fd.get(), &value, 1) != 1) return -(errno ? errno : EIO);
  return 0;
}

constexpr char KSM_RUN[] = "/sys/kernel/mm/ksm/run";

}  // namespace

int uffd_register_range_ex(int uffd, const void* start, uint64_t len, bool missing, bool wp,
                           bool minor, uint64_t* ioctls) {
  uffdio_register reg{};
  reg.range.start = reinterpret_cast<uintptr_t>(start);
  reg.range.len = len;
  reg.mode = (missing ? UFFDIO_REGISTER_MODE_MISSING : 0) | (wp ? UFFDIO_REGISTER_MODE_WP : 0) |
             (minor ? UFFDIO_REGISTER_MODE_MINOR : 0);
  reg.ioctls = 0;
  if (ioctl(uffd, UFFDIO_REGISTER, &reg)) return -errno;
  if (ioctls) *ioctls = reg.ioctls;
  return 0;
}

int uffd_register_range(int uffd, const void* start, uint64_t len, bool missing, bool wp,
                        bool minor) {
  return uffd_register_range_ex(uffd, start, len, missing, wp, minor, nullptr);
}

int uffd_unregister_range(int uffd, const void* start, uint64_t len) {
  uffdio_range range{.start = reinterpret_cast<uintptr_t>(start), .len = len};
  return ioctl(uffd, UFFDIO_UNREGISTER, &range) ? -errno : 0;
}

void* mremap_raw(void* old_address, size_t old_size, size_t new_size, int flags,
                 void* new_address) {
  return reinterpret_cast<void*>(
      syscall(SYS_mremap, old_address, old_size, new_size, flags, new_address));
}

int64_t ksm_self_zero_pages() {
  char buf[200];
  int err = 0;
  if (read_small("/proc/self/ksm_stat", buf, sizeof buf, &err) < 0) return -err;
  const char* field = strstr(buf, "ksm_zero_pages");
  if (!field) return 0;
  field += strcspn(field, "0123456789");
  return strtoll(field, nullptr, 10);
}

int64_t ksm_self_merging_pages() { return read_number("/proc/self/ksm_merging_pages"); }

int64_t ksm_full_scan_count() { return read_number("/sys/kernel/mm/ksm/full_scans"); }

int ksm_enable_zero_pages() { return write_switch("/sys/kernel/mm/ksm/use_zero_pages", '1'); }

int ksm_run_and_wait() {
  UniqueFd run(open(KSM_RUN, O_RDWR | O_CLOEXEC));
  if (run.get() < 0) return -errno;
  int64_t start = ksm_full_scan_count();
  if (start < 0) return static_cast<int>(start);
  if (write(run.get(), "1", 1) != 1) return -(errno ? errno : EIO);
  run = UniqueFd();
  // ksmd only scans while some process has mergeable memory; without a
  // bound this loop would spin forever on such a machine.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(KSM_SCAN_WAIT_SECONDS);
  for (;;) {
    int64_t scans = ksm_full_scan_count();
    if (scans < 0) return static_cast<int>(scans);
    if (scans > start + 1) return 0;
    if (std::chrono::steady_clock::now() >= deadline) return -ETIMEDOUT;
  }
}

int ksm_unmerge_and_stop() { return write_switch(KSM_RUN, '2'); }

int hwpoison_corrupted_kb(uint64_t* kb) {
  FILE* meminfo = fopen("/proc/meminfo", "re");
  if (!meminfo) return -1;
  char line[256];
  int ret = -1;
  unsigned long value;
  while (ret && fgets(line, sizeof line, meminfo))
    if (sscanf(line, "HardwareCorrupted: %12lu kB", &value) == 1) {
      *kb = value;
      ret = 0;
    }
  fclose(meminfo);
  return ret;
}

int hwpoison_unpoison_pfn(uint64_t pfn) {
  UniqueFd fd(open("/sys/kernel/debug/hwpoison/unpoison-pfn", O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return -errno;
  char text[32];
  int len = snprintf(text, sizeof text, "0x%lx\n", static_cast<unsigned long>(pfn));
  if (write(fd.get(), text, static_cast<size_t>(len)) <= 0) return -(errno ? errno : EIO);
  return 0;
}
