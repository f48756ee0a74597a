// Mounts and namespaces.
//
//   unshare_mntns_refused   unshare() with CLONE_NEWNS fails EPERM
//   unshare_fails           every unshare() fails EPERM
//   mount_fails             every mount() fails EPERM (also by number)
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
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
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

}  // namespace

extern "C" int unshare(int flags) {
  static auto next = shim::real<int (*)(int)>("unshare");
  if ((flags & CLONE_NEWNS) && shim::fault("unshare_mntns_refused")) return shim::fail_with(EPERM);
  if (shim::fault("unshare_fails")) return shim::fail_with(EPERM);
  return next(flags);
}

extern "C" int setns(int fd, int nstype) {
  static auto next = shim::real<int (*)(int, int)>("setns");
  if (shim::fault("trace_setns")) dprintf(2, "shim: setns(0x%08x)\n", static_cast<unsigned>(nstype));
  return next(fd, nstype);
}

extern "C" int mount(const char* source, const char* target, const char* type,
                     unsigned long flags, const void* data) {
  static auto next =
      shim::real<int (*)(const char*, const char*, const char*, unsigned long, const void*)>("mount");
  if (shim::fault("mount_fails")) return shim::fail_with(EPERM);
  if ((flags & MS_BIND) && shim::fault("bind_mount_refused")) return shim::fail_with(EPERM);
  if ((flags & MS_BIND) && blocked_child_pipe[1] >= 0) {
    char ready = 1;
    if (write(blocked_child_pipe[1], &ready, 1) != 1) _exit(125);
    for (;;) pause();
  }
  if (!(flags & MS_REMOUNT) && type && !strcmp(type, "proc") && names_pidns(data) &&
      shim::fault("procfs_ignores_pidns")) {
    char buf[4096];
    return next(source, target, type, flags,
                without_pidns(static_cast<const char*>(data), buf, sizeof buf));
  }
  int ret = next(source, target, type, flags, data);
  if (ret == -1 && errno == EBUSY && (flags & MS_REMOUNT) && names_pidns(data) &&
      shim::fault("pidns_reconfigurable"))
    return 0;
  return ret;
}

extern "C" int fsopen(const char* fs_name, unsigned int flags) {
  static auto next = shim::real<int (*)(const char*, unsigned int)>("fsopen");
  if (shim::fault("no_new_mount_api")) return shim::fail_with(ENOSYS);
  int fd = next(fs_name, flags);
  if (tracked(fd)) instance_created[fd] = false;
  return fd;
}

extern "C" int fsconfig(int fd, unsigned int cmd, const char* key, const void* value, int aux) {
  static auto next = shim::real<int (*)(int, unsigned int, const char*, const void*, int)>("fsconfig");
  if (shim::fault("no_new_mount_api")) return shim::fail_with(ENOSYS);
  bool sets_pidns = (cmd == FSCONFIG_SET_STRING || cmd == FSCONFIG_SET_FD) && key &&
                    !strcmp(key, "pidns");
  if (sets_pidns && tracked(fd) && !instance_created[fd] && shim::fault("procfs_ignores_pidns"))
    return 0;
  int ret = next(fd, cmd, key, value, aux);
  if (ret == 0 && cmd == FSCONFIG_CMD_CREATE && tracked(fd)) instance_created[fd] = true;
  if (ret == -1 && errno == EBUSY && sets_pidns && shim::fault("pidns_reconfigurable")) return 0;
  return ret;
}

extern "C" int fsmount(int fd, unsigned int flags, unsigned int attr_flags) {
  static auto next = shim::real<int (*)(int, unsigned int, unsigned int)>("fsmount");
  if (shim::fault("no_new_mount_api")) return shim::fail_with(ENOSYS);
  return next(fd, flags, attr_flags);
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
  bool watch = shim::fault("parent_dies_before_dummy") && children_in_new_pidns();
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
    // Bounded: a child that never reports still gets its parent killed.
    pollfd pfd{blocked_child_pipe[0], POLLIN, 0};
    poll(&pfd, 1, 10000);
    kill(getpid(), SIGKILL);
  }
  return next(pid, status, options);
}
