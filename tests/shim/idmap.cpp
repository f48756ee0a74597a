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
//   tmpfs_mount_refused          mount by number of type "tmpfs" fails EPERM
//                                (the C library's mount() of a tmpfs fails
//                                with the other mount faults)
//   idmapped_fstat_shows_stored_ids
//                                fstat() of an unlinked (O_TMPFILE) file shows
//                                the ids 10000 higher, as ownershift's mapping
//                                stores them, as if the mount's mapping were
//                                not applied
//   idmapped_fstatat_shows_stored_ids
//                                the same for fstatat() of "linked" relative
//                                to a directory descriptor
//   idmapped_fstatat_refused     that fstatat() fails EACCES
//   idmapped_fstatat_unwritten   that fstatat() succeeds without filling in
//                                the record
//   idmapped_linkat_refused      linkat() with AT_EMPTY_PATH (an unlinked
//                                file linked in by its descriptor) fails
//                                EACCES
//   userns_clone_refused         clone() with CLONE_NEWUSER fails ENOSPC, as
//                                with the user namespace limit reached
//   userns_file_refused          opening /proc/PID/ns/user fails EACCES
//   no_user_namespaces           clone() with CLONE_NEWUSER fails EINVAL, as
//                                on a kernel built without CONFIG_USER_NS
//
// The O_TMPFILE and short-write faults are with the other file faults.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shim.h"
#include "uapi/uapi.h"

namespace {

bool names_linked(const char* path) {
  const char* base = strrchr(path, '/');
  return !strcmp(base ? base + 1 : path, "linked");
}

bool idmap_syscall_hook(long nr, const long* args, long* result) {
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
  const char* type = nr == SYS_mount ? reinterpret_cast<const char*>(args[2]) : nullptr;
  if (type && !strcmp(type, "tmpfs") && shim::fault("tmpfs_mount_refused")) {
    *result = shim::fail_with(EPERM);
    return true;
  }
  return false;
}

int userns_file_hook(const char* path) {
  bool ns_user = !strncmp(path, "/proc/", 6) && strlen(path) > 8 &&
                 !strcmp(path + strlen(path) - 8, "/ns/user");
  return ns_user && shim::fault("userns_file_refused") ? EACCES : 0;
}

const shim::OpenHookRegistration userns_file_registration{userns_file_hook};

// The ids ownershift's mapping stores for the ids a caller sees.
constexpr unsigned STORED_ID_OFFSET = 10000;

template <typename Stat>
void show_stored_ids(Stat* st) {
  st->st_uid += STORED_ID_OFFSET;
  st->st_gid += STORED_ID_OFFSET;
}

template <typename Stat>
int fstat_with_faults(const char* symbol, int fd, Stat* st) {
  static thread_local int (*next)(int, Stat*) = nullptr;
  if (!next) next = shim::real<int (*)(int, Stat*)>(symbol);
  int ret = next(fd, st);
  if (ret == 0 && st->st_nlink == 0 && shim::fault("idmapped_fstat_shows_stored_ids"))
    show_stored_ids(st);
  if (ret == 0 && shim::opened_on("size_zero", fd)) st->st_size = 0;
  return ret;
}

template <typename Stat>
int fstatat_with_faults(const char* symbol, int dirfd, const char* path, Stat* st, int flags) {
  static thread_local int (*next)(int, const char*, Stat*, int) = nullptr;
  if (!next) next = shim::real<int (*)(int, const char*, Stat*, int)>(symbol);
  bool through_descriptor = dirfd != AT_FDCWD && path && names_linked(path);
  if (through_descriptor && shim::fault("idmapped_fstatat_refused")) return shim::fail_with(EACCES);
  if (through_descriptor && shim::fault("idmapped_fstatat_unwritten")) return 0;
  int ret = next(dirfd, path, st, flags);
  if (ret == 0 && through_descriptor && shim::fault("idmapped_fstatat_shows_stored_ids"))
    show_stored_ids(st);
  return ret;
}

const shim::SyscallHookRegistration idmap_registration{idmap_syscall_hook};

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

extern "C" int fstat(int fd, struct stat* st) { return fstat_with_faults("fstat", fd, st); }

extern "C" int fstat64(int fd, struct stat64* st) { return fstat_with_faults("fstat64", fd, st); }

extern "C" int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                      int flags) {
  static auto next = shim::real<int (*)(int, const char*, int, const char*, int)>("linkat");
  if ((flags & AT_EMPTY_PATH) && shim::fault("idmapped_linkat_refused"))
    return shim::fail_with(EACCES);
  return next(olddirfd, oldpath, newdirfd, newpath, flags);
}

extern "C" int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  return fstatat_with_faults("fstatat", dirfd, path, st, flags);
}

extern "C" int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  return fstatat_with_faults("fstatat64", dirfd, path, st, flags);
}

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
  static auto next = shim::real<int (*)(int (*)(void*), void*, int, void*, ...)>("clone");
  if ((flags & CLONE_NEWUSER) && shim::fault("userns_clone_refused"))
    return shim::fail_with(ENOSPC);
  if ((flags & CLONE_NEWUSER) && shim::fault("no_user_namespaces")) return shim::fail_with(EINVAL);
  // The optional arguments are read only when the flags say they were
  // passed, as the C library's clone() does.
  va_list ap;
  va_start(ap, arg);
  pid_t* parent_tid = nullptr;
  void* tls = nullptr;
  pid_t* child_tid = nullptr;
  if (flags & (CLONE_PARENT_SETTID | CLONE_SETTLS | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID)) {
    parent_tid = va_arg(ap, pid_t*);
    tls = va_arg(ap, void*);
    child_tid = va_arg(ap, pid_t*);
  }
  va_end(ap);
  return next(fn, stack, flags, arg, parent_tid, tls, child_tid);
}

extern "C" int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* buf) {
  static auto next =
      shim::real<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
  int ret = next(dirfd, path, flags, mask, buf);
  if (ret == 0 && shim::fault("statx_no_unique_mnt_id")) {
    buf->stx_mask &= ~STATX_MNT_ID_UNIQUE;
    buf->stx_mnt_id = 0;
  }
  return ret;
}
