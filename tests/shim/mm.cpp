// Memory-management files and calls.
//
//   mm_root=DIR              /sys/kernel/mm/..., /proc/meminfo and
//                            /proc/sys/kernel/shm* are looked up under DIR; a
//                            write there replaces the whole file, as a sysfs
//                            store replaces the whole value
//   pool_model               under mm_root, writing N to a pool's nr_hugepages
//                            moves its free_hugepages by N - old (at least 0)
//   pool_frozen              writes to any nr_hugepages report success and
//                            change nothing: a pool that cannot grow
//   meminfo_no_hugepagesize  /proc/meminfo reads without its Hugepagesize line
//   write_einval=TAIL        write() to a file whose path ends in /TAIL fails
//                            EINVAL (TAIL: a name, or e.g. dir/name)
//   write_short=TAIL         such a write stores all but the last byte and
//                            says so
//   pattern_flip=OFFSET      the byte at OFFSET of the first huge page mapping
//                            (MAP_HUGETLB, a shared file mapping or a SysV
//                            segment) is inverted when it is first compared
//   pause_after_huge_mmap    after a MAP_HUGETLB mapping the process writes
//                            "shim: paused\n" to standard error and waits for a
//                            signal, so a test can signal it mid-run
//   memfd_create_fails       memfd_create fails ENOSYS
//   shmat_fails, shmdt_fails shmat fails ENOMEM, shmdt fails EINVAL
#include <dirent.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shim.h"

namespace {

constexpr const char* REDIRECTED[] = {"/sys/kernel/mm/", "/proc/meminfo", "/proc/sys/kernel/shm"};

// The path to use for path: under mm_root when it is one of the redirected
// files, else path itself.
const char* redirect(const char* path, char (&buf)[4096]) {
  const char* root = shim::fault_value("mm_root");
  if (!root || !path) return path;
  for (const char* prefix : REDIRECTED) {
    if (strncmp(path, prefix, strlen(prefix)) == 0) {
      snprintf(buf, sizeof buf, "%s%s", root, path);
      return buf;
    }
  }
  return path;
}

// Full path of every descriptor opened through the shim, by number, and
// whether it was redirected into mm_root.
constexpr int TRACKED_FDS = 256;
char fd_paths[TRACKED_FDS][4096];
bool fd_redirected[TRACKED_FDS];

void track(int fd, const char* original, const char* used) {
  if (fd < 0 || fd >= TRACKED_FDS) return;
  snprintf(fd_paths[fd], sizeof fd_paths[fd], "%s", used);
  fd_redirected[fd] = original != used;
}

const char* tracked_path(int fd) { return fd >= 0 && fd < TRACKED_FDS ? fd_paths[fd] : ""; }

bool ends_with(const char* text, const char* suffix) {
  size_t t = strlen(text), s = strlen(suffix);
  return t >= s && strcmp(text + t - s, suffix) == 0;
}

bool named(const char* fault, const char* path) {
  const char* tail = shim::fault_value(fault);
  if (!tail || !*path) return false;
  size_t p = strlen(path), t = strlen(tail);
  return p > t && path[p - t - 1] == '/' && strcmp(path + p - t, tail) == 0;
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using WriteFn = ssize_t (*)(int, const void*, size_t);

int do_open(const char* symbol, const char* path, int flags, mode_t mode) {
  static auto next_open = shim::real<OpenFn>("open");
  static auto next_open64 = shim::real<OpenFn>("open64");
  // Other areas refuse paths through open hooks: this is the shim's only
  // open() interposition.
  if (int err = shim::open_refusal(path)) return shim::fail_with(err);
  char buf[4096];
  const char* used = redirect(path, buf);
  OpenFn next = strcmp(symbol, "open") == 0 ? next_open : next_open64;
  int fd = next(used, flags, mode);
  track(fd, path, used);
  return fd;
}

unsigned long read_number(const char* path) {
  static auto next_open = shim::real<OpenFn>("open");
  int fd = next_open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32] = {};
  ssize_t got = read(fd, buf, sizeof buf - 1);
  close(fd);
  return got > 0 ? strtoul(buf, nullptr, 10) : 0;
}

void write_number(const char* path, unsigned long value) {
  static auto next_open = shim::real<OpenFn>("open");
  static auto next_write = shim::real<WriteFn>("write");
  int fd = next_open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  char buf[32];
  int n = snprintf(buf, sizeof buf, "%lu\n", value);
  next_write(fd, buf, static_cast<size_t>(n));
  close(fd);
}

// The first huge page mapping, for pattern_flip: one byte is flipped once
// per process.
struct HugeMapping {
  unsigned char* start;
  size_t length;
  bool flipped;
} huge_mapping;

void note_mapping(void* start, size_t length) {
  if (start == MAP_FAILED || !start || huge_mapping.start) return;
  huge_mapping = {static_cast<unsigned char*>(start), length, false};
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  return do_open("open", path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  return do_open("open64", path, flags, mode);
}

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
  static auto next = shim::real<OpenatFn>("openat");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  if (int err = shim::open_refusal(path)) return shim::fail_with(err);
  char buf[4096];
  const char* used = redirect(path, buf);
  int fd = next(dirfd, used, flags, mode);
  track(fd, path, used);
  return fd;
}

extern "C" int close(int fd) {
  static auto next = shim::real<int (*)(int)>("close");
  if (fd >= 0 && fd < TRACKED_FDS) {
    fd_paths[fd][0] = '\0';
    fd_redirected[fd] = false;
  }
  return next(fd);
}

extern "C" ssize_t write(int fd, const void* data, size_t count) {
  static auto next = shim::real<WriteFn>("write");
  const char* path = tracked_path(fd);
  if (!*path) return next(fd, data, count);
  if (named("write_einval", path)) return shim::fail_with(EINVAL);
  if (named("write_short", path) && count > 0) return next(fd, data, count - 1);
  if (ends_with(path, "/nr_hugepages")) {
    if (shim::fault("pool_frozen")) return static_cast<ssize_t>(count);
    if (shim::fault("pool_model") && shim::fault_value("mm_root")) {
      char text[32] = {};
      memcpy(text, data, count < sizeof text - 1 ? count : sizeof text - 1);
      unsigned long wanted = strtoul(text, nullptr, 10);
      unsigned long old_total = read_number(path);
      char free_path[4096];
      snprintf(free_path, sizeof free_path, "%.*s/free_hugepages",
               static_cast<int>(strlen(path) - strlen("/nr_hugepages")), path);
      long free_now = static_cast<long>(read_number(free_path)) + static_cast<long>(wanted) -
                      static_cast<long>(old_total);
      write_number(free_path, free_now > 0 ? static_cast<unsigned long>(free_now) : 0);
    }
  }
  if (fd < TRACKED_FDS && fd_redirected[fd]) ftruncate(fd, 0);
  return next(fd, data, count);
}

namespace {

// A copy of the real /proc/meminfo without its Hugepagesize line.
FILE* meminfo_without_hugepagesize(FILE* (*real_fopen)(const char*, const char*)) {
  FILE* real = real_fopen("/proc/meminfo", "re");
  if (!real) return nullptr;
  FILE* copy = fmemopen(nullptr, 65536, "w+");
  if (!copy) {
    fclose(real);
    return nullptr;
  }
  char line[512];
  while (fgets(line, sizeof line, real))
    if (strncmp(line, "Hugepagesize:", 13) != 0) fputs(line, copy);
  fclose(real);
  rewind(copy);
  return copy;
}

FILE* do_fopen(const char* symbol, const char* path, const char* mode) {
  using FopenFn = FILE* (*)(const char*, const char*);
  static auto next_fopen = shim::real<FopenFn>("fopen");
  static auto next_fopen64 = shim::real<FopenFn>("fopen64");
  FopenFn next = strcmp(symbol, "fopen") == 0 ? next_fopen : next_fopen64;
  if (path && strcmp(path, "/proc/meminfo") == 0 && shim::fault("meminfo_no_hugepagesize"))
    return meminfo_without_hugepagesize(next);
  char buf[4096];
  return next(redirect(path, buf), mode);
}

}  // namespace

extern "C" FILE* fopen(const char* path, const char* mode) { return do_fopen("fopen", path, mode); }
extern "C" FILE* fopen64(const char* path, const char* mode) {
  return do_fopen("fopen64", path, mode);
}

extern "C" DIR* opendir(const char* path) {
  static auto next = shim::real<DIR* (*)(const char*)>("opendir");
  char buf[4096];
  return next(redirect(path, buf));
}

extern "C" int access(const char* path, int mode) {
  static auto next = shim::real<int (*)(const char*, int)>("access");
  char buf[4096];
  return next(redirect(path, buf), mode);
}

extern "C" void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  static auto next = shim::real<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
  void* result = next(addr, length, prot, flags, fd, offset);
  if ((flags & MAP_HUGETLB) || (fd >= 0 && (flags & MAP_SHARED))) note_mapping(result, length);
  if ((flags & MAP_HUGETLB) && result != MAP_FAILED && shim::fault("pause_after_huge_mmap")) {
    static auto next_write = shim::real<WriteFn>("write");
    next_write(2, "shim: paused\n", 13);
    // A handled signal ends the process from its handler; any other
    // returns here and the run goes on.
    pause();
  }
  return result;
}

extern "C" int memfd_create(const char* name, unsigned flags) {
  static auto next = shim::real<int (*)(const char*, unsigned)>("memfd_create");
  if (shim::fault("memfd_create_fails")) return shim::fail_with(ENOSYS);
  return next(name, flags);
}

extern "C" void* shmat(int shmid, const void* addr, int flags) {
  static auto next = shim::real<void* (*)(int, const void*, int)>("shmat");
  if (shim::fault("shmat_fails")) {
    errno = ENOMEM;
    return reinterpret_cast<void*>(-1);
  }
  void* result = next(shmid, addr, flags);
  if (result != reinterpret_cast<void*>(-1)) {
    struct shmid_ds info;
    if (shmctl(shmid, IPC_STAT, &info) == 0) note_mapping(result, info.shm_segsz);
  }
  return result;
}

extern "C" int shmdt(const void* addr) {
  static auto next = shim::real<int (*)(const void*)>("shmdt");
  if (shim::fault("shmdt_fails")) return shim::fail_with(EINVAL);
  return next(addr);
}

// The comparison is done here, byte by byte, so that the shim never needs
// the C library's memcmp (and no lookup can recurse into this function).
extern "C" int memcmp(const void* a, const void* b, size_t n) {
  const char* flip = shim::fault_value("pattern_flip");
  if (flip && huge_mapping.start && !huge_mapping.flipped) {
    size_t offset = strtoul(flip, nullptr, 10);
    auto* target = huge_mapping.start + offset;
    auto* p = static_cast<const unsigned char*>(a);
    if (offset < huge_mapping.length && target >= p && target < p + n) {
      *target ^= 0xff;
      huge_mapping.flipped = true;
    }
  }
  const auto* x = static_cast<const volatile unsigned char*>(a);
  const auto* y = static_cast<const volatile unsigned char*>(b);
  for (size_t i = 0; i < n; i++)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}
