// Mounts and namespaces.
//
//   unshare_mntns_refused   unshare() with CLONE_NEWNS fails EPERM
//   unshare_fails           every unshare() fails EPERM
//   mount_fails             every mount() fails EPERM (also by number)
//   tmpfs_mount_refused     mount() of type "tmpfs" fails EPERM (also by
//                           number)
//   procfs_ignores_pidns    a new procfs instance ignores its pidns option:
//                           mount() of type "proc" drops it from the data,
//                           fsconfig() of "pidns" on a context whose
//                           instance is not created yet succeeds unseen
//   pidns_reconfigurable    setting pidns on an existing procfs instance
//                           (remount, fsconfig after FSCONFIG_CMD_CREATE)
//                           succeeds where the kernel refuses it with EBUSY
//   no_new_mount_api        fsopen(), fsconfig(), fsmount() fail ENOSYS
//   bind_mount_refused      mount() with MS_BIND fails EPERM
//   pdeathsig_exits=N       prctl(PR_SET_PDEATHSIG) ends the caller with
//                           exit status N
//   trace_setns             every setns() writes "shim: setns(0xTYPE)" on
//                           standard error before it is made
//   parent_dies_before_dummy
//                           the first child in a new pid namespace blocks
//                           for good in its MS_BIND mount(); its parent,
//                           once told through a pipe that the child is
//                           blocked, is killed with SIGKILL in waitpid()
//   pidns_init_killed       the same block, but the child (process 1 of the
//                           new namespace) is the one killed with SIGKILL,
//                           as a kernel that kills a namespace's init would
//   mount_propagation_refused
//                           mount() changing propagation (MS_PRIVATE,
//                           MS_SLAVE, MS_SHARED, MS_UNBINDABLE) fails EPERM
//   unshare_pidns_refused   unshare() with CLONE_NEWPID fails EPERM
//   procfs_pidns_mount_refused
//                           a new procfs mount() whose data names pidns=
//                           fails EINVAL
//   procfs_other_pidns_refused
//                           a pidns naming a pid namespace other than the
//                           caller's fails EPERM, in the data of a new
//                           procfs mount() and in fsconfig() (by path or by
//                           descriptor) on a context whose instance is not
//                           created yet; the caller's own is accepted
//   procfs_pidns_param_refused
//                           fsconfig() of the "pidns" key fails EINVAL
//   procfs_pidns_shows_self an instance given a pidns shows "self/" (access
//                           and faccessat of it succeed), though it hides 1/
//   procfs_pidns_shows_nothing
//                           an instance given a pidns, even the caller's
//                           own, shows neither "1/" nor "self/"
//   pidns_switched_despite_ebusy
//                           setting pidns on an existing instance fails
//                           EBUSY, yet the instance then shows the other
//                           namespace: "1/" and "self/" are gone
//   procfs_reconfigure_refused
//                           fsconfig(FSCONFIG_CMD_RECONFIGURE) fails EINVAL
//   procfs_pidns_any_ns_type
//                           a pidns naming a namespace of another type (a
//                           mount namespace, say), which the kernel refuses
//                           with EINVAL, is accepted and ignored: dropped
//                           from the data of a new procfs mount(), and an
//                           fsconfig() of it succeeds unseen
//   procfs_ancestor_pidns_accepted
//                           an fsconfig() of pidns by descriptor that names
//                           a pid namespace the kernel refuses with EINVAL
//                           (one that is not the caller's nor below it)
//                           succeeds, as without the kernel's ancestry check
//   procfs_pidns_privilege_unchecked
//                           an fsconfig() of pidns that the kernel refuses
//                           with EPERM (no CAP_SYS_ADMIN over the namespace
//                           named) succeeds, as without that check
#include <fcntl.h>
#include <linux/nsfs.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shim.h"

namespace {

// Contexts (by descriptor) whose instance has been created; fsopen() hands
// out a fresh context and clears its slot.
constexpr int MAX_TRACKED_FD = 1024;
bool instance_created[MAX_TRACKED_FD];

bool tracked(int fd) { return fd >= 0 && fd < MAX_TRACKED_FD; }

// Per context: a pidns was set before its instance was created, and a later
// pidns change was refused EBUSY. Per mount descriptor from fsmount(): the
// context it was made from, plus one.
bool context_pidns_set[MAX_TRACKED_FD];
bool context_pidns_busy[MAX_TRACKED_FD];
int mount_context[MAX_TRACKED_FD];

// Mount points of procfs instances, with what the named faults make them
// show.
constexpr int MAX_POINTS = 16;
struct ProcMountPoint {
  char path[256];
  bool shows_self;     // made with a pidns, under procfs_pidns_shows_self
  bool shows_nothing;  // made with a pidns, under procfs_pidns_shows_nothing
  bool switched;       // a pidns remount refused EBUSY, under pidns_switched_despite_ebusy
};
ProcMountPoint points[MAX_POINTS];
int point_count;

ProcMountPoint* point(const char* target, bool add) {
  for (int i = 0; i < point_count; i++)
    if (!strcmp(points[i].path, target)) return &points[i];
  if (!add || point_count == MAX_POINTS || strlen(target) >= sizeof points[0].path) return nullptr;
  ProcMountPoint* p = &points[point_count++];
  snprintf(p->path, sizeof p->path, "%s", target);
  return p;
}

// The faulty answer to a probe of "1/" or "self/" in an instance, or false.
// An instance that shows nothing (or another namespace, empty) has neither.
bool instance_probe(bool shows_self, bool shows_nothing, const char* entry, int* result) {
  bool self = !strcmp(entry, "self/");
  if (!self && strcmp(entry, "1/")) return false;
  if (shows_nothing) {
    *result = shim::fail_with(ENOENT);
    return true;
  }
  if (shows_self && self) {
    *result = 0;
    return true;
  }
  return false;
}

bool procfs_probe_hook(int dirfd, const char* path, int* result) {
  if (dirfd != AT_FDCWD) {
    if (!tracked(dirfd) || !mount_context[dirfd]) return false;
    int context = mount_context[dirfd] - 1;
    return instance_probe(
        context_pidns_set[context] && shim::fault("procfs_pidns_shows_self"),
        (context_pidns_set[context] && shim::fault("procfs_pidns_shows_nothing")) ||
            (context_pidns_busy[context] && shim::fault("pidns_switched_despite_ebusy")),
        path, result);
  }
  // "DIR/1/" or "DIR/self/", as the programs write them.
  size_t len = strlen(path);
  if (len < 2 || path[len - 1] != '/') return false;
  const char* entry = path + len - 1;
  while (entry > path && entry[-1] != '/') entry--;
  if (entry - path < 2) return false;
  char dir[256];
  size_t n = static_cast<size_t>(entry - 1 - path);
  if (n >= sizeof dir) return false;
  memcpy(dir, path, n);
  dir[n] = '\0';
  ProcMountPoint* p = point(dir, false);
  return p && instance_probe(p->shows_self, p->shows_nothing || p->switched, entry, result);
}

const shim::ProbeHookRegistration procfs_probe_registration{procfs_probe_hook};

// The mount data without its pidns options, in buf.
const char* without_pidns(const char* data, char* buf, size_t size) {
  buf[0] = '\0';
  size_t used = 0;
  for (const char* p = data; *p;) {
    size_t n = strcspn(p, ",");
    if (strncmp(p, "pidns=", 6) != 0 && used + n + 2 < size) {
      if (used) buf[used++] = ',';
      memcpy(buf + used, p, n);
      used += n;
      buf[used] = '\0';
    }
    p += n;
    if (*p == ',') p++;
  }
  return buf;
}

// The parent keeps the read end, the child in the new pid namespace the
// write end; -1 where unused.
int blocked_child_pipe[2] = {-1, -1};

// True when the caller's children are created in another pid namespace
// than its own. After unshare(CLONE_NEWPID) the pid_for_children link
// cannot be read until the first child exists.
bool children_in_new_pidns() {
  char own[64], children[64];
  ssize_t a = readlink("/proc/self/ns/pid", own, sizeof own);
  ssize_t b = readlink("/proc/self/ns/pid_for_children", children, sizeof children);
  if (a <= 0) return false;
  return b <= 0 || a != b || memcmp(own, children, static_cast<size_t>(a)) != 0;
}

bool names_pidns(const void* data) {
  return data && strstr(static_cast<const char*>(data), "pidns=") != nullptr;
}

// Whether a namespace file (its stat() or fstat() result, 0 when that
// succeeded) is another pid namespace than the caller's own: told apart as
// the kernel does, by the file's identity rather than by its path.
bool other_pidns(int found, const struct stat& named) {
  struct stat own;
  if (found != 0 || stat("/proc/self/ns/pid", &own) != 0) return false;
  return named.st_dev != own.st_dev || named.st_ino != own.st_ino;
}

// The path the mount data's pidns= names, in buf, or null.
const char* data_pidns_path(const void* data, char (&buf)[4096]) {
  const char* option = data ? strstr(static_cast<const char*>(data), "pidns=") : nullptr;
  if (!option) return nullptr;
  option += 6;
  size_t n = strcspn(option, ",");
  if (n >= sizeof buf) return nullptr;
  memcpy(buf, option, n);
  buf[n] = '\0';
  return buf;
}

// Whether the mount data's pidns= names another pid namespace.
bool data_names_other_pidns(const void* data) {
  char buf[4096];
  const char* path = data_pidns_path(data, buf);
  struct stat named;
  return path && other_pidns(stat(path, &named), named);
}

// Whether a descriptor is of a namespace of another type than a pid
// namespace, as the namespace itself tells.
bool other_ns_type(int fd) {
  int type = ioctl(fd, NS_GET_NSTYPE);
  return type >= 0 && type != CLONE_NEWPID;
}

// Whether a descriptor is of a pid namespace.
bool pidns_fd(int fd) { return ioctl(fd, NS_GET_NSTYPE) == CLONE_NEWPID; }

// The same for the namespace file at path.
bool path_names_other_ns_type(const char* path) {
  int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return false;
  bool other = other_ns_type(fd);
  close(fd);
  return other;
}

// Whether an fsconfig() of the pidns key names a namespace of another type.
bool param_names_other_ns_type(unsigned int cmd, const void* value, int aux) {
  if (cmd == FSCONFIG_SET_STRING) return path_names_other_ns_type(static_cast<const char*>(value));
  return cmd == FSCONFIG_SET_FD && other_ns_type(aux);
}

// Whether an fsconfig() of the pidns key names another pid namespace.
bool param_names_other_pidns(unsigned int cmd, const void* value, int aux) {
  struct stat named;
  if (cmd == FSCONFIG_SET_STRING && value)
    return other_pidns(stat(static_cast<const char*>(value), &named), named);
  if (cmd == FSCONFIG_SET_FD) return other_pidns(fstat(aux, &named), named);
  return false;
}

constexpr unsigned long PROPAGATION = MS_PRIVATE | MS_SLAVE | MS_SHARED | MS_UNBINDABLE;

}  // namespace

extern "C" int unshare(int flags) {
  static auto next = shim::real<int (*)(int)>("unshare");
  if ((flags & CLONE_NEWNS) && shim::fault("unshare_mntns_refused")) return shim::fail_with(EPERM);
  if ((flags & CLONE_NEWPID) && shim::fault("unshare_pidns_refused")) return shim::fail_with(EPERM);
  if (shim::fault("unshare_fails")) return shim::fail_with(EPERM);
  return next(flags);
}

extern "C" int setns(int fd, int nstype) {
  static auto next = shim::real<int (*)(int, int)>("setns");
  if (shim::fault("trace_setns"))
    dprintf(2, "shim: setns(0x%08x)\n", static_cast<unsigned>(nstype));
  return next(fd, nstype);
}

extern "C" int mount(const char* source, const char* target, const char* type, unsigned long flags,
                     const void* data) {
  static auto next =
      shim::real<int (*)(const char*, const char*, const char*, unsigned long, const void*)>(
          "mount");
  if (shim::fault("mount_fails")) return shim::fail_with(EPERM);
  if (type && !strcmp(type, "tmpfs") && shim::fault("tmpfs_mount_refused"))
    return shim::fail_with(EPERM);
  if ((flags & PROPAGATION) && shim::fault("mount_propagation_refused"))
    return shim::fail_with(EPERM);
  if ((flags & MS_BIND) && shim::fault("bind_mount_refused")) return shim::fail_with(EPERM);
  if ((flags & MS_BIND) && blocked_child_pipe[1] >= 0) {
    char ready = 1;
    if (write(blocked_child_pipe[1], &ready, 1) != 1) _exit(125);
    for (;;) pause();
  }
  bool new_procfs_with_pidns =
      !(flags & MS_REMOUNT) && type && !strcmp(type, "proc") && names_pidns(data);
  if (new_procfs_with_pidns && shim::fault("procfs_pidns_mount_refused"))
    return shim::fail_with(EINVAL);
  if (new_procfs_with_pidns && shim::fault("procfs_other_pidns_refused") &&
      data_names_other_pidns(data))
    return shim::fail_with(EPERM);
  char pidns_path[4096];
  bool other_type = new_procfs_with_pidns && shim::fault("procfs_pidns_any_ns_type") &&
                    path_names_other_ns_type(data_pidns_path(data, pidns_path));
  if (new_procfs_with_pidns && (other_type || shim::fault("procfs_ignores_pidns"))) {
    char buf[4096];
    return next(source, target, type, flags,
                without_pidns(static_cast<const char*>(data), buf, sizeof buf));
  }
  int ret = next(source, target, type, flags, data);
  if (ret == 0 && new_procfs_with_pidns && target) {
    if (ProcMountPoint* p = point(target, true)) {
      p->shows_self = shim::fault("procfs_pidns_shows_self");
      p->shows_nothing = shim::fault("procfs_pidns_shows_nothing");
    }
  }
  if (ret == -1 && errno == EBUSY && (flags & MS_REMOUNT) && names_pidns(data) && target) {
    if (ProcMountPoint* p = point(target, true))
      p->switched = shim::fault("pidns_switched_despite_ebusy");
    if (shim::fault("pidns_reconfigurable")) return 0;
    errno = EBUSY;
  }
  return ret;
}

extern "C" int fsopen(const char* fs_name, unsigned int flags) {
  static auto next = shim::real<int (*)(const char*, unsigned int)>("fsopen");
  if (shim::fault("no_new_mount_api")) return shim::fail_with(ENOSYS);
  int fd = next(fs_name, flags);
  if (tracked(fd)) {
    instance_created[fd] = false;
    context_pidns_set[fd] = false;
    context_pidns_busy[fd] = false;
  }
  return fd;
}

extern "C" int fsconfig(int fd, unsigned int cmd, const char* key, const void* value, int aux) {
  static auto next =
      shim::real<int (*)(int, unsigned int, const char*, const void*, int)>("fsconfig");
  if (shim::fault("no_new_mount_api")) return shim::fail_with(ENOSYS);
  bool sets_pidns =
      (cmd == FSCONFIG_SET_STRING || cmd == FSCONFIG_SET_FD) && key && !strcmp(key, "pidns");
  if (sets_pidns && shim::fault("procfs_pidns_param_refused")) return shim::fail_with(EINVAL);
  if (cmd == FSCONFIG_CMD_RECONFIGURE && shim::fault("procfs_reconfigure_refused"))
    return shim::fail_with(EINVAL);
  bool before_create = tracked(fd) && !instance_created[fd];
  if (sets_pidns && before_create && shim::fault("procfs_other_pidns_refused") &&
      param_names_other_pidns(cmd, value, aux))
    return shim::fail_with(EPERM);
  if (sets_pidns && before_create && shim::fault("procfs_ignores_pidns")) return 0;
  if (sets_pidns && shim::fault("procfs_pidns_any_ns_type") &&
      param_names_other_ns_type(cmd, value, aux))
    return 0;
  int ret = next(fd, cmd, key, value, aux);
  if (ret == -1 && errno == EINVAL && sets_pidns && cmd == FSCONFIG_SET_FD && pidns_fd(aux) &&
      shim::fault("procfs_ancestor_pidns_accepted"))
    return 0;
  if (ret == -1 && errno == EPERM && sets_pidns && shim::fault("procfs_pidns_privilege_unchecked"))
    return 0;
  if (ret == 0 && cmd == FSCONFIG_CMD_CREATE && tracked(fd)) instance_created[fd] = true;
  if (ret == 0 && sets_pidns && tracked(fd)) context_pidns_set[fd] = true;
  if (ret == -1 && errno == EBUSY && sets_pidns) {
    if (tracked(fd)) context_pidns_busy[fd] = true;
    if (shim::fault("pidns_reconfigurable")) return 0;
    errno = EBUSY;
  }
  return ret;
}

extern "C" int fsmount(int fd, unsigned int flags, unsigned int attr_flags) {
  static auto next = shim::real<int (*)(int, unsigned int, unsigned int)>("fsmount");
  if (shim::fault("no_new_mount_api")) return shim::fail_with(ENOSYS);
  int mfd = next(fd, flags, attr_flags);
  if (tracked(mfd)) mount_context[mfd] = tracked(fd) ? fd + 1 : 0;
  return mfd;
}

extern "C" int prctl(int option, ...) {
  static auto next = shim::real<int (*)(int, ...)>("prctl");
  va_list ap;
  va_start(ap, option);
  unsigned long args[4];
  for (auto& a : args) a = va_arg(ap, unsigned long);
  va_end(ap);
  if (option == PR_SET_PDEATHSIG) {
    if (const char* status = shim::fault_value("pdeathsig_exits")) _exit(atoi(status));
  }
  return next(option, args[0], args[1], args[2], args[3]);
}

extern "C" pid_t fork() {
  static auto next = shim::real<pid_t (*)()>("fork");
  bool watch = (shim::fault("parent_dies_before_dummy") || shim::fault("pidns_init_killed")) &&
               children_in_new_pidns();
  if (watch && pipe2(blocked_child_pipe, O_CLOEXEC) != 0) watch = false;
  pid_t pid = next();
  if (watch) {
    int unused = pid == 0 ? 0 : 1;
    close(blocked_child_pipe[unused]);
    blocked_child_pipe[unused] = -1;
  }
  return pid;
}

extern "C" pid_t waitpid(pid_t pid, int* status, int options) {
  static auto next = shim::real<pid_t (*)(pid_t, int*, int)>("waitpid");
  if (blocked_child_pipe[0] >= 0) {
    // Bounded: a child that never reports still gets its parent killed
    // (or, under pidns_init_killed, is killed itself).
    pollfd pfd{blocked_child_pipe[0], POLLIN, 0};
    poll(&pfd, 1, 10000);
    if (!shim::fault("pidns_init_killed")) kill(getpid(), SIGKILL);
    close(blocked_child_pipe[0]);
    blocked_child_pipe[0] = -1;
    kill(pid, SIGKILL);
  }
  return next(pid, status, options);
}
