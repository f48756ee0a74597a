// Page-table files: /proc/kpageflags, /proc/self/pagemap and PAGEMAP_SCAN.
//
//   kpageflags_unopenable       opening /proc/kpageflags fails EACCES
//   kpageflags_tail_head[=N]    the Nth flags word read through a kpageflags
//                               descriptor (default 2: the first tail frame
//                               of a huge page) also carries KPF_COMPOUND_HEAD
//   kpageflags_short            reads from kpageflags deliver 4 bytes
//   pagemap_short               reads from pagemap deliver 4 bytes
//   pagemap_scan_unsupported    PAGEMAP_SCAN fails ENOTTY (a kernel without
//                               it); each refusal is noted on standard error
//   pagemap_scan_no_categories  PAGEMAP_SCAN succeeds but reports no
//                               categories for the regions it fills
#include <fcntl.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "shim.h"
#include "../../lib/uapi/uapi.h"

namespace {

enum class Kind { none, kpageflags, pagemap };

constexpr int MAX_FDS = 1024;
Kind kinds[MAX_FDS];
unsigned reads[MAX_FDS];

constexpr uint64_t KPF_COMPOUND_HEAD = 1ULL << 15;

Kind kind_of_path(const char* path) {
  if (!strcmp(path, "/proc/kpageflags")) return Kind::kpageflags;
  if (!strcmp(path, "/proc/self/pagemap")) return Kind::pagemap;
  return Kind::none;
}

// Decides whether the open is refused; otherwise remembers what the
// returned descriptor reads.
template <typename Open>
int tracked_open(const char* path, Open&& open_real) {
  Kind kind = path ? kind_of_path(path) : Kind::none;
  if (kind == Kind::kpageflags && shim::fault("kpageflags_unopenable"))
    return shim::fail_with(EACCES);
  int fd = open_real();
  if (fd >= 0 && fd < MAX_FDS) {
    kinds[fd] = kind;
    reads[fd] = 0;
  }
  return fd;
}

Kind kind_of_fd(int fd) { return fd >= 0 && fd < MAX_FDS ? kinds[fd] : Kind::none; }

// The kernel refuses reads of these files that are not whole words, so a
// short read is faked by reading in full and owning up to 4 bytes.
ssize_t shortened(int fd, ssize_t got) {
  Kind kind = kind_of_fd(fd);
  if ((kind == Kind::kpageflags && shim::fault("kpageflags_short")) ||
      (kind == Kind::pagemap && shim::fault("pagemap_short")))
    return got > 4 ? 4 : got;
  return got;
}

void after_read(int fd, void* buf, ssize_t got) {
  if (kind_of_fd(fd) != Kind::kpageflags || got < 8) return;
  ++reads[fd];
  if (!shim::fault("kpageflags_tail_head")) return;
  const char* value = shim::fault_value("kpageflags_tail_head");
  if (reads[fd] == (value ? strtoul(value, nullptr, 10) : 2)) {
    uint64_t word;
    memcpy(&word, buf, sizeof word);
    word |= KPF_COMPOUND_HEAD;
    memcpy(buf, &word, sizeof word);
  }
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  static auto next = shim::real<int (*)(const char*, int, ...)>("open");
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return tracked_open(path, [&] { return next(path, flags, mode); });
}

extern "C" int open64(const char* path, int flags, ...) {
  static auto next = shim::real<int (*)(const char*, int, ...)>("open64");
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return tracked_open(path, [&] { return next(path, flags, mode); });
}

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
  static auto next = shim::real<int (*)(int, const char*, int, ...)>("openat");
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return tracked_open(path, [&] { return next(dirfd, path, flags, mode); });
}

extern "C" int close(int fd) {
  static auto next = shim::real<int (*)(int)>("close");
  if (fd >= 0 && fd < MAX_FDS) kinds[fd] = Kind::none;
  return next(fd);
}

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  static auto next = shim::real<ssize_t (*)(int, void*, size_t)>("read");
  ssize_t got = next(fd, buf, count);
  after_read(fd, buf, got);
  return shortened(fd, got);
}

extern "C" ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  static auto next = shim::real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  ssize_t got = next(fd, buf, count, offset);
  after_read(fd, buf, got);
  return shortened(fd, got);
}

extern "C" ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
  static auto next = shim::real<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
  ssize_t got = next(fd, buf, count, offset);
  after_read(fd, buf, got);
  return shortened(fd, got);
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
  static auto next = shim::real<int (*)(int, unsigned long, ...)>("ioctl");
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request == PAGEMAP_SCAN && shim::fault("pagemap_scan_unsupported")) {
    static const char note[] = "shim: PAGEMAP_SCAN refused\n";
    (void)!write(2, note, sizeof note - 1);
    return shim::fail_with(ENOTTY);
  }
  int ret = next(fd, request, arg);
  if (request == PAGEMAP_SCAN && ret > 0 && shim::fault("pagemap_scan_no_categories")) {
    auto* scan = static_cast<pm_scan_arg*>(arg);
    auto* regions = reinterpret_cast<page_region*>(static_cast<uintptr_t>(scan->vec));
    for (int i = 0; i < ret; i++) regions[i].categories = 0;
  }
  return ret;
}
