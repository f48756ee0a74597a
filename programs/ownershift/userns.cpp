#include "userns.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "fd/unique_fd.h"
#include "tap/tap.h"
#include "uapi/uapi.h"

namespace {

// Id-map texts, zero included, are limited to one page by the kernel.
constexpr size_t MAP_TEXT_SIZE = 4096;
// The holder child only pauses, but gets a generous stack of its own.
constexpr size_t HOLDER_STACK_SIZE = 8u << 20;

// mount_setattr is given the record at its first published size.
static_assert(sizeof(mount_attr) == MOUNT_ATTR_SIZE_VER0, "mount_attr is 32 bytes");

// Paths of up to 10-digit pids, zero included.
constexpr size_t MAP_PATH_SIZE = 29;  // "/proc/%d/%cid_map", "/proc/%d/setgroups"
constexpr size_t NS_PATH_SIZE = 27;   // "/proc/%d/ns/user"

ssize_t write_retrying(int fd, const void* buf, size_t len) {
  ssize_t n;
  do {
    n = write(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

// A transfer that moved fewer bytes than asked sets no errno of its own;
// give it one, so the report and the negated result never read "success".
void set_errno_for_short_transfer(ssize_t n) {
  if (n >= 0) errno = EIO;
}

// Writes one kind's map text for pid, denying setgroups first where the
// kernel requires it. Returns 0, or the failing step's errno (also left in
// errno) after its report; everything opened here is closed on return.
int write_id_map(pid_t pid, char letter, const char* text, size_t len) {
  UniqueFd setgroups;
  if (geteuid() != 0 && letter == 'g') {
    char path[MAP_PATH_SIZE];
    snprintf(path, sizeof path, "/proc/%d/setgroups", pid);
    setgroups = UniqueFd(open(path, O_WRONLY | O_CLOEXEC));
    if (setgroups.get() < 0 && errno != ENOENT) {
      fprintf(stderr, "%m - Failed to open \"%s\"\n", path);
      return errno;
    }
    if (setgroups.get() >= 0) {
      ssize_t n = write_retrying(setgroups.get(), "deny\n", 5);
      if (n != 5) {
        set_errno_for_short_transfer(n);
        fprintf(stderr, "%m - Failed to write \"deny\" to \"/proc/%d/setgroups\"\n", pid);
        return errno;
      }
    }
  }

  char path[MAP_PATH_SIZE];
  snprintf(path, sizeof path, "/proc/%d/%cid_map", pid, letter);
  UniqueFd map(open(path, O_WRONLY | O_CLOEXEC));
  if (map.get() < 0) {
    fprintf(stderr, "%m - Failed to open \"%s\"\n", path);
    return errno;
  }
  ssize_t n = write_retrying(map.get(), text, len);
  if (n != static_cast<ssize_t>(len)) {
    set_errno_for_short_transfer(n);
    fprintf(stderr, "%m - Failed to write %cid mapping to \"%s\"\n", letter, path);
    return errno;
  }
  return 0;
}

}  // namespace

int apply_id_mappings(IdMappingList list, pid_t pid) {
  if (list.empty()) return 0;
  for (IdKind kind : {IdKind::uid, IdKind::gid}) {
    const char letter = kind == IdKind::uid ? 'u' : 'g';
    char text[MAP_TEXT_SIZE] = {};
    size_t used = 0;
    bool any = false;
    for (const IdMapping& m : list) {
      if (m.kind != kind) continue;
      any = true;
      size_t left = sizeof text - used;
      int n = snprintf(text + used, left, "%u %u %u\n", m.inside_id, m.outside_id, m.count);
      if (n <= 0 || static_cast<size_t>(n) >= left) {
        errno = E2BIG;
        fprintf(stderr, "%m - Too many %cid mappings defined\n", letter);
        return -E2BIG;
      }
      used += static_cast<size_t>(n);
    }
    if (!any) continue;
    if (int err = write_id_map(pid, letter, text, used)) {
      fprintf(stderr, "%m - Failed to write mapping: %s\n", text);
      return -err;
    }
  }
  return 0;
}

int reap_child(pid_t pid) {
  int status;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int namespace_holder(void*) {
  for (;;) pause();
}

int open_userns_with_mapping(uint32_t inside_id, uint32_t outside_id, uint32_t count) {
  const std::array<IdMapping, 2> list{{
      {.kind = IdKind::uid, .inside_id = inside_id, .outside_id = outside_id, .count = count},
      {.kind = IdKind::gid, .inside_id = inside_id, .outside_id = outside_id, .count = count},
  }};

  std::unique_ptr<char[]> stack(new (std::nothrow) char[HOLDER_STACK_SIZE]);
  if (!stack) return -ENOMEM;
  fflush(nullptr);
  // No CLONE_VM: the child runs on its own copy of this stack.
  pid_t pid = clone(namespace_holder, stack.get() + HOLDER_STACK_SIZE,
                    CLONE_NEWUSER | CLONE_NEWNS | SIGCHLD, nullptr);
  if (pid < 0) return -errno;

  if (int ret = apply_id_mappings(list, pid); ret < 0) {
    kill(pid, SIGKILL);
    reap_child(pid);
    return ret;
  }

  char path[NS_PATH_SIZE];
  snprintf(path, sizeof path, "/proc/%d/ns/user", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  int saved = errno;
  // The open descriptor keeps the namespace alive without its holder.
  kill(pid, SIGKILL);
  reap_child(pid);
  errno = saved;
  return fd < 0 ? -saved : fd;
}

IdmappedClone open_idmapped_clone(const char* path) {
  // Called by number: the wrappers are newer than some C libraries the
  // suite is built with.
  UniqueFd tree(static_cast<int>(
      syscall(SYS_open_tree, AT_FDCWD, path, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC)));
  if (tree.get() < 0) return {.fd = -1, .step = "open_tree", .err = errno};

  int ns = open_userns_with_mapping(IDMAP_INSIDE_ID, IDMAP_OUTSIDE_ID, IDMAP_COUNT);
  if (ns < 0) return {.fd = -1, .step = "user namespace", .err = -ns};
  UniqueFd userns(ns);

  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_IDMAP;
  attr.userns_fd = static_cast<uint64_t>(userns.get());
  long ret = syscall(SYS_mount_setattr, tree.get(), "", AT_EMPTY_PATH, &attr,
                     static_cast<size_t>(MOUNT_ATTR_SIZE_VER0));
  int err = errno;
  // The mount holds its own reference to the namespace once attached.
  userns.reset();
  if (ret < 0) return {.fd = -1, .step = "mount_setattr", .err = err};
  return {.fd = tree.release(), .step = "", .err = 0};
}

bool idmapped_mounts_missing(const IdmappedClone& clone) {
  if (clone.fd >= 0) return false;
  bool tree_call = !strcmp(clone.step, "open_tree");
  bool setattr = !strcmp(clone.step, "mount_setattr");
  return ((tree_call || setattr) && clone.err == ENOSYS) || (setattr && clone.err == EINVAL);
}

bool user_namespaces_missing(const IdmappedClone& clone) {
  // A kernel built without CONFIG_USER_NS refuses CLONE_NEWUSER with EINVAL.
  return clone.fd < 0 && !strcmp(clone.step, "user namespace") && clone.err == EINVAL;
}

bool assume_ids(uid_t uid, gid_t gid) {
  if (setgroups(0, nullptr)) {
    fprintf(stderr, "%m - failure: setgroups\n");
    return false;
  }
  if (setresgid(gid, gid, gid)) {
    fprintf(stderr, "%m - failure: setresgid\n");
    return false;
  }
  if (setresuid(uid, uid, uid)) {
    fprintf(stderr, "%m - failure: setresuid\n");
    return false;
  }
  // Changing ids clears the dumpable flag, which would make this process's
  // /proc files root-owned and its maps unwritable by itself.
  if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0)) {
    fprintf(stderr, "%m - failure: make dumpable\n");
    return false;
  }
  return true;
}

int write_text_file(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    zute_print_msg("opening %s for write: %s\n", path, strerror(errno));
    return -1;
  }
  size_t len = strlen(text);
  ssize_t n = write(fd, text, len);
  if (n < 0) {
    zute_print_msg("writing to %s: %s\n", path, strerror(errno));
    close(fd);
    return -1;
  }
  if (static_cast<size_t>(n) < len) {
    zute_print_msg("short write to %s\n", path);
    close(fd);
    return -1;
  }
  if (close(fd)) {
    zute_print_msg("closing %s\n", path);
    return -1;
  }
  return 0;
}

namespace {

// Maps root of the freshly unshared user namespace to the saved real ids.
int map_self_as_root(uid_t uid, gid_t gid) {
  char map[32];
  snprintf(map, sizeof map, "0 %d 1", static_cast<int>(uid));
  if (write_text_file("/proc/self/uid_map", map)) return -1;
  // An unprivileged writer may set the gid map only with setgroups denied.
  if (write_text_file("/proc/self/setgroups", "deny")) return -1;
  snprintf(map, sizeof map, "0 %d 1", static_cast<int>(gid));
  if (write_text_file("/proc/self/gid_map", map)) return -1;
  return 0;
}

}  // namespace

int unshare_as_root_with_private_mounts() {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS))
    zute_exit_fail_msg("unsharing mountns and userns: %s\n", strerror(errno));
  if (map_self_as_root(uid, gid)) return -1;
  int ret = mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  if (ret) zute_print_msg("making mount tree private: %s\n", strerror(errno));
  return ret;
}

int unshare_as_root() {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (int ret = unshare(CLONE_NEWUSER)) return ret;
  return map_self_as_root(uid, gid);
}

bool drop_effective_caps() {
  cap_t caps = cap_get_proc();
  if (!caps) return false;
  bool changed = cap_clear_flag(caps, CAP_EFFECTIVE) == 0 && cap_set_proc(caps) == 0;
  cap_free(caps);
  return changed;
}

bool drop_effective_cap(int cap) {
  cap_t caps = cap_get_proc();
  if (!caps) return false;
  cap_value_t value = cap;
  bool changed =
      cap_set_flag(caps, CAP_EFFECTIVE, 1, &value, CAP_CLEAR) == 0 && cap_set_proc(caps) == 0;
  cap_free(caps);
  return changed;
}

uint64_t read_unique_mount_id(const char* path) {
  struct statx sx {};
  if (statx(AT_FDCWD, path, 0, STATX_MNT_ID_UNIQUE, &sx)) {
    zute_print_msg("retrieving unique mount ID for %s: %s\n", path, strerror(errno));
    return 0;
  }
  if (!(sx.stx_mask & STATX_MNT_ID_UNIQUE)) {
    zute_print_msg("no unique mount ID available for %s\n", path);
    return 0;
  }
  return sx.stx_mnt_id;
}
