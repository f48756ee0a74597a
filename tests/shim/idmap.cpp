// Id-mapped mounts, user namespaces and the files around them.
//
//   no_open_tree                 open_tree (by number) fails ENOSYS
//   no_mount_setattr             mount_setattr (by number) fails ENOSYS
//   mount_fails                  mount by number fails EPERM (the C library's
//                                mount() and unshare() faults live with the
//                                other mount faults)
//   linked_owned_by_root         stat() of a path whose last component is
//                                "linked" reports owner 0:0, as a filesystem
//                                that ignored the mount's id mapping would
//   tmpfile_unmapped_succeeds    an O_TMPFILE openat refused with EOVERFLOW
//                                succeeds instead (on /dev/null)
//   statx_no_unique_mnt_id       statx answers without STATX_MNT_ID_UNIQUE
//   short_write=PREFIX           write() to a descriptor whose path begins
//                                with PREFIX moves one byte fewer than asked
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "../../lib/uapi/uapi.h"
#include "shim.h"

namespace {

bool idmap_syscall_hook(long nr, const long*, long* result) {
  if ((nr == SYS_open_tree && shim::fault("no_open_tree")) ||
      (nr == SYS_mount_setattr && shim::fault("no_mount_setattr"))) {
    *result = shim::fail_with(ENOSYS);
    return true;
  }
  if (nr == SYS_mount && shim::fault("mount_fails")) {
    *result = shim::fail_with(EPERM);
    return true;
  }
  return false;
}

const shim::SyscallHookRegistration idmap_registration{idmap_syscall_hook};

bool names_linked(const char* path) {
  const char* base = strrchr(path, '/');
  return !strcmp(base ? base + 1 : path, "linked");
}

template <typename Stat>
int stat_with_faults(const char* symbol, const char* path, Stat* st) {
  static thread_local int (*next)(const char*, Stat*) = nullptr;
  if (!next) next = shim::real<int (*)(const char*, Stat*)>(symbol);
  int ret = next(path, st);
  if (ret == 0 && names_linked(path) && shim::fault("linked_owned_by_root")) {
    st->st_uid = 0;
    st->st_gid = 0;
  }
  return ret;
}

int openat_with_faults(const char* symbol, int dirfd, const char* path, int flags, mode_t mode) {
  auto next = shim::real<int (*)(int, const char*, int, ...)>(symbol);
  int fd = next(dirfd, path, flags, mode);
  if (fd < 0 && errno == EOVERFLOW && (flags & O_TMPFILE) == O_TMPFILE &&
      shim::fault("tmpfile_unmapped_succeeds"))
    return next(AT_FDCWD, "/dev/null", O_WRONLY | O_CLOEXEC, 0);
  return fd;
}

// O_TMPFILE includes O_DIRECTORY; the mode is there only with O_CREAT or
// O_TMPFILE, as with the C library's own wrapper.
mode_t mode_argument(int flags, va_list ap) {
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) return va_arg(ap, mode_t);
  return 0;
}

}  // namespace

extern "C" int stat(const char* path, struct stat* st) {
  return stat_with_faults("stat", path, st);
}

extern "C" int stat64(const char* path, struct stat64* st) {
  return stat_with_faults("stat64", path, st);
}

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  return openat_with_faults("openat", dirfd, path, flags, mode);
}

extern "C" int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  return openat_with_faults("openat64", dirfd, path, flags, mode);
}

extern "C" int statx(int dirfd, const char* path, int flags, unsigned int mask,
                     struct statx* buf) {
  static auto next = shim::real<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
  int ret = next(dirfd, path, flags, mask, buf);
  if (ret == 0 && shim::fault("statx_no_unique_mnt_id")) {
    buf->stx_mask &= ~STATX_MNT_ID_UNIQUE;
    buf->stx_mnt_id = 0;
  }
  return ret;
}

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  static auto next = shim::real<ssize_t (*)(int, const void*, size_t)>("write");
  const char* prefix = count > 0 ? shim::fault_value("short_write") : nullptr;
  if (prefix) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0) {
      target[n] = '\0';
      if (!strncmp(target, prefix, strlen(prefix))) return next(fd, buf, count - 1);
    }
  }
  return next(fd, buf, count);
}
