// Id-mapped mounts, user namespaces and the files around them.
//
//   no_open_tree                 open_tree (by number) fails ENOSYS
//   no_mount_setattr             mount_setattr (by number) fails ENOSYS
//   mount_setattr_fails=ERRNO    mount_setattr (by number) fails with errno
//                                number ERRNO
//   mount_fails                  mount by number fails EPERM (the C library's
//                                mount() and unshare() faults live with the
//                                other mount faults)
//   linked_owned_by_root         stat() of a path whose last component is
//                                "linked" reports owner 0:0, as a filesystem
//                                that ignored the mount's id mapping would
//   statx_no_unique_mnt_id       statx answers without STATX_MNT_ID_UNIQUE
//
// The O_TMPFILE and short-write faults are with the other file faults.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "uapi/uapi.h"
#include "shim.h"

namespace {

bool idmap_syscall_hook(long nr, const long*, long* result) {
  if ((nr == SYS_open_tree && shim::fault("no_open_tree")) ||
      (nr == SYS_mount_setattr && shim::fault("no_mount_setattr"))) {
    *result = shim::fail_with(ENOSYS);
    return true;
  }
  if (nr == SYS_mount_setattr) {
    if (const char* err = shim::fault_value("mount_setattr_fails")) {
      *result = shim::fail_with(atoi(err));
      return true;
    }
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

}  // namespace

extern "C" int stat(const char* path, struct stat* st) {
  return stat_with_faults("stat", path, st);
}

extern "C" int stat64(const char* path, struct stat64* st) {
  return stat_with_faults("stat64", path, st);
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

