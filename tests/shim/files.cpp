// Files under /proc and /sys, and descriptors: the shim's one place for
// open(), openat(), mkdir(), close(), write(), fopen(), access() and
// faccessat(), so every area's path and write faults live here (other areas
// answer opens and probes through hooks).
//
//   mm_root=DIR              /sys/kernel/mm/..., /proc/meminfo,
//                            /proc/sys/kernel/shm*, /run/lock/... and
//                            /run/zute... (the machine lock and records) are
//                            looked up under DIR; a write there replaces the
//                            whole file, as a sysfs store replaces the whole
//                            value
//   pool_model               under mm_root, writing N to a pool's nr_hugepages
//                            moves its free_hugepages by N - old (at least 0)
//   stop_after=pool_write    (see shim.h) after the first write to an
//                            nr_hugepages file
//   stop_after=record_written  (see shim.h) before the first renameat: a
//                            change record is written under its temporary
//                            name and not yet in place
//   pool_frozen              writes to any nr_hugepages report success and
//                            change nothing: a pool that cannot grow
//   meminfo_no_hugepagesize  /proc/meminfo reads without its Hugepagesize line
//   write_einval=PATTERN     write() to a file whose path ends in /PATTERN
//                            fails EINVAL (a name, or e.g. dir/name)
//   write_short=PATTERN      such a write stores all but the last byte and
//                            says so; a PATTERN that starts with "/" matches
//                            the beginning of the path instead of its end
//   tmpfile_unmapped_succeeds  an O_TMPFILE openat refused with EOVERFLOW
//                            succeeds instead (on /dev/null)
//   idmap_guard_fsuid_only   the same, but only while the caller's fsuid has
//                            a mapping in ownershift's id-mapped mount (ids
//                            below 10000), as a kernel whose guard checks
//                            the fsuid and not the fsgid
//   idmap_guard_fsgid_only   the same while the fsgid has one: a guard that
//                            checks the fsgid and not the fsuid
//   idmap_range_off_by_one   the same while both ids are at most 10000: the
//                            first id past the mount's range is taken for
//                            mapped, as by a range check with <= for <
//   idmapped_create_gid_from_fsuid  an O_TMPFILE openat that succeeds gives
//                            the new file the caller's fsuid as its group
//                            (fchown through the same mount), as a kernel
//                            that took the group from the wrong id would
//   tmpfile_unmapped_eacces  such an openat fails EACCES instead
//   tmpfile_mapped_refused   an O_TMPFILE openat the kernel allows fails
//                            EACCES instead (nothing is created)
//   size_zero=PATTERN        fstat() of a descriptor opened on such a path
//                            (as write_einval) says the file is empty, as
//                            procfs says of files that hold far more (the
//                            one fstat() interposition, with the id-mapping
//                            faults, applies it)
//   rename_exdev=NAME        renameat() onto NAME (as given, relative to its
//                            directory) fails EXDEV: a finished file that
//                            cannot be put in place
//   random_zero              getrandom() fills the buffer with zero bytes, so
//                            that a file name made from it can be foreseen
//                            (and planted by a test)
//   sigint_after_write=TEXT  the first write to standard output whose bytes
//                            begin with TEXT is followed by SIGINT, sent the
//                            moment that write returns (before its caller
//                            sees the result)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shim.h"

extern "C" int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  static auto next = shim::real<int (*)(int, const char*, int, const char*)>("renameat");
  shim::stop_point("record_written");
  const char* name = shim::fault_value("rename_exdev");
  if (name && newpath && strcmp(newpath, name) == 0) return shim::fail_with(EXDEV);
  return next(olddirfd, oldpath, newdirfd, newpath);
}

namespace {

constexpr const char* REDIRECTED[] = {"/sys/kernel/mm/", "/proc/meminfo", "/proc/sys/kernel/shm",
                                      "/run/lock/", "/run/zute"};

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

// A path relative to a directory descriptor is tracked as the full path,
// so that faults name files opened either way alike.
void track_at(int fd, int dirfd, const char* original, const char* used) {
  track(fd, original, used);
  if (fd < 0 || fd >= TRACKED_FDS || used[0] == '/' || dirfd == AT_FDCWD) return;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  char dir[4096];
  ssize_t n = readlink(link, dir, sizeof dir - 1);
  if (n <= 0) return;
  std::string full = std::string(dir, static_cast<size_t>(n)) + "/" + used;
  snprintf(fd_paths[fd], sizeof fd_paths[fd], "%s", full.c_str());
}

const char* tracked_path(int fd) { return fd >= 0 && fd < TRACKED_FDS ? fd_paths[fd] : ""; }

bool ends_with(const char* text, const char* suffix) {
  size_t t = strlen(text), s = strlen(suffix);
  return t >= s && strcmp(text + t - s, suffix) == 0;
}

// Whether the path matches the value of fault: a value that starts with
// "/" is the beginning of the path, any other the end of it after a "/".
bool named(const char* fault, const char* path) {
  const char* pattern = shim::fault_value(fault);
  if (!pattern || !*path) return false;
  size_t p = strlen(path), t = strlen(pattern);
  if (pattern[0] == '/') return strncmp(path, pattern, t) == 0;
  return p > t && path[p - t - 1] == '/' && strcmp(path + p - t, pattern) == 0;
}

// The mode argument of open() and openat(): there only with O_CREAT or
// O_TMPFILE (which includes O_DIRECTORY), as with the C library's wrappers.
mode_t mode_argument(int flags, va_list ap) {
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) return va_arg(ap, mode_t);
  return 0;
}

// Ids below this have a mapping in ownershift's id-mapped mount.
constexpr int IDMAP_MAPPED_IDS = 10000;

// Whether an O_TMPFILE create refused with EOVERFLOW (an id of the caller
// without a mapping in the mount) is let through by the faults named.
bool unmapped_create_allowed() {
  // -1 changes nothing and returns the id in force.
  int fsuid = setfsuid(static_cast<uid_t>(-1));
  int fsgid = setfsgid(static_cast<gid_t>(-1));
  bool fsuid_mapped = fsuid < IDMAP_MAPPED_IDS;
  bool fsgid_mapped = fsgid < IDMAP_MAPPED_IDS;
  bool within_one_past = fsuid <= IDMAP_MAPPED_IDS && fsgid <= IDMAP_MAPPED_IDS;
  return shim::fault("tmpfile_unmapped_succeeds") ||
         (within_one_past && shim::fault("idmap_range_off_by_one")) ||
         (fsuid_mapped && shim::fault("idmap_guard_fsuid_only")) ||
         (fsgid_mapped && shim::fault("idmap_guard_fsgid_only"));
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

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  return do_open("open", path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  return do_open("open64", path, flags, mode);
}

namespace {

int do_openat(const char* symbol, int dirfd, const char* path, int flags, mode_t mode) {
  static auto next_openat = shim::real<OpenatFn>("openat");
  static auto next_openat64 = shim::real<OpenatFn>("openat64");
  OpenatFn next = strcmp(symbol, "openat") == 0 ? next_openat : next_openat64;
  if (int err = shim::open_refusal(path)) return shim::fail_with(err);
  char buf[4096];
  const char* used = redirect(path, buf);
  if ((flags & O_TMPFILE) == O_TMPFILE && shim::fault("tmpfile_mapped_refused")) {
    int fd = next(dirfd, used, flags, mode);
    if (fd < 0) return fd;
    close(fd);
    return shim::fail_with(EACCES);
  }
  int fd = next(dirfd, used, flags, mode);
  bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
  if (fd < 0 && errno == EOVERFLOW && tmpfile && unmapped_create_allowed())
    fd = next(AT_FDCWD, "/dev/null", O_WRONLY | O_CLOEXEC, 0);
  else if (fd >= 0 && tmpfile && shim::fault("idmapped_create_gid_from_fsuid"))
    fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(setfsuid(static_cast<uid_t>(-1))));
  if (fd < 0 && errno == EOVERFLOW && tmpfile && shim::fault("tmpfile_unmapped_eacces"))
    errno = EACCES;
  track_at(fd, dirfd, path, used);
  return fd;
}

}  // namespace

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  return do_openat("openat", dirfd, path, flags, mode);
}

extern "C" int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  return do_openat("openat64", dirfd, path, flags, mode);
}

extern "C" int close(int fd) {
  static auto next = shim::real<int (*)(int)>("close");
  if (fd >= 0 && fd < TRACKED_FDS) {
    fd_paths[fd][0] = '\0';
    fd_redirected[fd] = false;
  }
  return next(fd);
}

extern "C" int mkdir(const char* path, mode_t mode) {
  static auto next = shim::real<int (*)(const char*, mode_t)>("mkdir");
  char buf[4096];
  return next(redirect(path, buf), mode);
}

extern "C" ssize_t write(int fd, const void* data, size_t count) {
  static auto next = shim::real<WriteFn>("write");
  if (const char* text = fd == 1 ? shim::fault_value("sigint_after_write") : nullptr) {
    static bool sent;
    ssize_t written = next(fd, data, count);
    size_t n = strlen(text);
    if (!sent && count >= n && strncmp(static_cast<const char*>(data), text, n) == 0) {
      sent = true;
      raise(SIGINT);
    }
    return written;
  }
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
  ssize_t written = next(fd, data, count);
  if (ends_with(path, "/nr_hugepages")) shim::stop_point("pool_write");
  return written;
}

bool shim::opened_on(const char* fault, int fd) { return named(fault, tracked_path(fd)); }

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
  int result;
  if (shim::probe_answer(AT_FDCWD, path, &result)) return result;
  char buf[4096];
  return next(redirect(path, buf), mode);
}

extern "C" int faccessat(int dirfd, const char* path, int mode, int flags) {
  static auto next = shim::real<int (*)(int, const char*, int, int)>("faccessat");
  int result;
  if (shim::probe_answer(dirfd, path, &result)) return result;
  return next(dirfd, path, mode, flags);
}

extern "C" ssize_t getrandom(void* buf, size_t length, unsigned flags) {
  static auto next = shim::real<ssize_t (*)(void*, size_t, unsigned)>("getrandom");
  if (!shim::fault("random_zero")) return next(buf, length, flags);
  memset(buf, 0, length);
  return static_cast<ssize_t>(length);
}
