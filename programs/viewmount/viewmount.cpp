// viewmount: the pidns option of procfs mounts.
//
// A new procfs instance must show the pid namespace named by its pidns
// option, whether the option comes as a path in mount(2) data, as a path
// through fsconfig(FSCONFIG_SET_STRING) or as a namespace descriptor through
// fsconfig(FSCONFIG_SET_FD). A namespace of another type (the caller's mount
// namespace) named the same ways must be refused with EINVAL, and so must an
// ancestor of the caller's own pid namespace (the host's, named by a
// process in a pid namespace below it): an instance may show only the
// caller's namespace or one below it. A caller without CAP_SYS_ADMIN over
// the namespace (root of a new user namespace naming the host's) is refused
// with EPERM. Once an
// instance exists its namespace is fixed: a remount or reconfiguration that
// names one must fail with EBUSY and leave the instance as it was.
//
// Needs root (CAP_SYS_ADMIN) to create mount and pid namespaces. Every test
// runs in a private mount namespace of its own, with a fresh tmpfs on /tmp,
// so the host's mount table and the host's /tmp are never changed; the
// namespace and everything mounted in it go away when the test ends.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <source_location>
#include <string>

#include "harness/harness.h"

namespace {

struct NsFixtureData {
  int host_mntns;
  int host_pidns;
  int dummy_pidns;
};

// What a call that returns a negative value and sets errno on failure
// amounts to: its own result when that is not negative, else the negated
// errno. The result is an argument, so errno is read right after the call
// and before anything else can change it.
intmax_t call_outcome(long result) { return result < 0 ? -static_cast<intmax_t>(errno) : result; }

// The call must have succeeded. The report carries `text`, which names the
// call as the kernel interface spells it rather than as this source writes
// it.
void assert_success(zute::Test* test, long result, const char* text,
                    std::source_location where = std::source_location::current()) {
  intmax_t seen = call_outcome(result);
  zute::assert_compare(
      test, 0, zute::CompareOp::le, seen,
      zute::CheckSite{where.file_name(), static_cast<int>(where.line()), "0", text});
}

// The call must have failed with errno `err`.
void assert_errno(zute::Test* test, int err, long result, const char* text,
                  std::source_location where = std::source_location::current()) {
  intmax_t seen = call_outcome(result);
  char expected[16];
  snprintf(expected, sizeof expected, "%d", -err);
  zute::assert_compare(
      test, -err, zute::CompareOp::eq, seen,
      zute::CheckSite{where.file_name(), static_cast<int>(where.line()), expected, text});
}

int touch(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  return close(fd);
}

// Process 1 of the dummy pid namespace. It pins its namespace with a bind
// mount of its own namespace file and mounts a procfs instance of it, both
// in the private mount namespace it shares with the test grandchild, then
// exits and leaves the namespace empty.
[[noreturn]] void dummy_process(zute::Test* test) {
  // Process 1 of a pid namespace ignores a signal sent from inside its
  // namespace when it has no handler for it, its own SIGABRT included, so
  // abort() after a failed assertion would not end it: the C library then
  // falls back to a faulting instruction, a crash with a core dump where
  // core dumps are enabled. The handler ends the process at once instead.
  signal(SIGABRT, [](int) { _exit(128 + SIGABRT); });
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  assert_success(
      test, mount("/proc/self/ns/pid", "/tmp/dummy/pidns", nullptr, MS_BIND, nullptr),
      "mount(\"/proc/self/ns/pid\", \"/tmp/dummy/pidns\", ((void *)0), MS_BIND, ((void *)0))");
  assert_success(test, mount("proc", "/tmp/dummy/proc", "proc", 0, nullptr),
                 "mount(\"proc\", \"/tmp/dummy/proc\", \"proc\", 0, ((void *)0))");
  _exit(0);
}

void ns_setup(zute::Test* test, NsFixtureData* self) {
  assert_success(test, self->host_mntns = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC),
                 "self->host_mntns");
  assert_success(test, unshare(CLONE_NEWNS), "unshare(0x00020000)");
  assert_success(test, mount(nullptr, "/", nullptr, MS_PRIVATE | MS_REC, nullptr),
                 "mount(((void *)0), \"/\", ((void *)0), MS_PRIVATE|MS_REC, ((void *)0))");
  assert_success(test, mount("tmpfs", "/tmp", "tmpfs", 0, nullptr),
                 "mount(\"tmpfs\", \"/tmp\", \"tmpfs\", 0, ((void *)0))");
  assert_success(test, mkdir("/tmp/dummy", 0755), "mkdir(\"/tmp/dummy\", 0755)");
  assert_success(test, touch("/tmp/dummy/pidns"), "touch(\"/tmp/dummy/pidns\")");
  assert_success(test, mkdir("/tmp/dummy/proc", 0755), "mkdir(\"/tmp/dummy/proc\", 0755)");
  assert_success(test, self->host_pidns = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC),
                 "self->host_pidns");
  // This process stays where it is; its next child starts the new namespace.
  assert_success(test, unshare(CLONE_NEWPID), "unshare(0x20000000)");

  pid_t pid;
  fflush(nullptr);
  assert_success(test, pid = fork(), "pid");
  if (pid == 0) dummy_process(test);
  int wstatus = 0;
  // A dummy process that failed has set the test's failure trigger, so this
  // check then ends the grandchild without a report of its own.
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  ASSERT_EQ(WEXITSTATUS(wstatus), 0);

  // The dummy namespace has no process 1 any more; later children must be
  // created in the host namespace again.
  assert_success(test, setns(self->host_pidns, CLONE_NEWPID),
                 "setns(self->host_pidns, 0x20000000)");
  assert_success(test, self->dummy_pidns = open("/tmp/dummy/pidns", O_RDONLY | O_CLOEXEC),
                 "self->dummy_pidns");
}

// Leaving the private mount namespace is all the clean-up there is: when
// the grandchild exits, the kernel releases that namespace with its tmpfs,
// bind mount and procfs instances, and the dummy pid namespace with them.
void ns_teardown(zute::Test* test, NsFixtureData* self) {
  assert_success(test, setns(self->host_mntns, CLONE_NEWNS), "setns(self->host_mntns, 0x00020000)");
  assert_success(test, close(self->host_mntns), "close(self->host_mntns)");
  assert_success(test, close(self->host_pidns), "close(self->host_pidns)");
  assert_success(test, close(self->dummy_pidns), "close(self->dummy_pidns)");
}

// One way of naming a pid namespace to a filesystem context: the caller's
// own (the host's), the dummy one, and a namespace that is no pid
// namespace (the host's mount namespace).
struct PidnsOption {
  const char* host_text;
  int (*set_host)(int fsfd, const NsFixtureData* self);
  const char* text;
  int (*set)(int fsfd, const NsFixtureData* self);
  const char* other_type_text;
  int (*set_other_type)(int fsfd, const NsFixtureData* self);
};

constexpr PidnsOption PIDNS_BY_PATH{
    .host_text = "fsconfig(host_fsfd, FSCONFIG_SET_STRING, \"pidns\", \"/proc/self/ns/pid\", 0)",
    .set_host =
        [](int fsfd, const NsFixtureData*) {
          return fsconfig(fsfd, FSCONFIG_SET_STRING, "pidns", "/proc/self/ns/pid", 0);
        },
    .text = "fsconfig(fsfd, FSCONFIG_SET_STRING, \"pidns\", \"/tmp/dummy/pidns\", 0)",
    .set =
        [](int fsfd, const NsFixtureData*) {
          return fsconfig(fsfd, FSCONFIG_SET_STRING, "pidns", "/tmp/dummy/pidns", 0);
        },
    .other_type_text =
        "fsconfig(other_fsfd, FSCONFIG_SET_STRING, \"pidns\", \"/proc/self/ns/mnt\", 0)",
    .set_other_type =
        [](int fsfd, const NsFixtureData*) {
          return fsconfig(fsfd, FSCONFIG_SET_STRING, "pidns", "/proc/self/ns/mnt", 0);
        },
};

constexpr PidnsOption PIDNS_BY_FD{
    .host_text = "fsconfig(host_fsfd, FSCONFIG_SET_FD, \"pidns\", ((void *)0), self->host_pidns)",
    .set_host =
        [](int fsfd, const NsFixtureData* self) {
          return fsconfig(fsfd, FSCONFIG_SET_FD, "pidns", nullptr, self->host_pidns);
        },
    .text = "fsconfig(fsfd, FSCONFIG_SET_FD, \"pidns\", ((void *)0), self->dummy_pidns)",
    .set =
        [](int fsfd, const NsFixtureData* self) {
          return fsconfig(fsfd, FSCONFIG_SET_FD, "pidns", nullptr, self->dummy_pidns);
        },
    .other_type_text =
        "fsconfig(other_fsfd, FSCONFIG_SET_FD, \"pidns\", ((void *)0), self->host_mntns)",
    .set_other_type =
        [](int fsfd, const NsFixtureData* self) {
          return fsconfig(fsfd, FSCONFIG_SET_FD, "pidns", nullptr, self->host_mntns);
        },
};

// A context given the dummy namespace before its instance is created makes
// an instance that shows neither a process 1 nor the caller. First, as in
// the mount(2) test, the same option naming the caller's own namespace must
// make an instance that shows the caller: without that, a kernel whose
// pidns instances show nothing at all would pass the probes for absence.
// Last, on a context of its own, a namespace of another type is refused.
void check_pidns_before_create(zute::Test* test, const NsFixtureData* self,
                               const PidnsOption& option) {
  int host_fsfd, host_mountfd;
  assert_success(test, host_fsfd = fsopen("proc", FSOPEN_CLOEXEC), "host_fsfd");
  assert_success(test, option.set_host(host_fsfd, self), option.host_text);
  assert_success(test, fsconfig(host_fsfd, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0),
                 "fsconfig(host_fsfd, FSCONFIG_CMD_CREATE, ((void *)0), ((void *)0), 0)");
  assert_success(test, host_mountfd = fsmount(host_fsfd, FSMOUNT_CLOEXEC, 0), "host_mountfd");
  assert_success(test, faccessat(host_mountfd, "self/", X_OK, 0),
                 "faccessat(host_mountfd, \"self/\", 1, 0)");
  assert_success(test, close(host_fsfd), "close(host_fsfd)");
  assert_success(test, close(host_mountfd), "close(host_mountfd)");

  int fsfd, mountfd;
  assert_success(test, fsfd = fsopen("proc", FSOPEN_CLOEXEC), "fsfd");
  assert_success(test, option.set(fsfd, self), option.text);
  assert_success(test, fsconfig(fsfd, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0),
                 "fsconfig(fsfd, FSCONFIG_CMD_CREATE, ((void *)0), ((void *)0), 0)");
  assert_success(test, mountfd = fsmount(fsfd, FSMOUNT_CLOEXEC, 0), "mountfd");
  assert_errno(test, ENOENT, faccessat(mountfd, "1/", X_OK, 0), "faccessat(mountfd, \"1/\", 1, 0)");
  assert_errno(test, ENOENT, faccessat(mountfd, "self/", X_OK, 0),
               "faccessat(mountfd, \"self/\", 1, 0)");
  assert_success(test, close(fsfd), "close(fsfd)");
  assert_success(test, close(mountfd), "close(mountfd)");

  int other_fsfd;
  assert_success(test, other_fsfd = fsopen("proc", FSOPEN_CLOEXEC), "other_fsfd");
  assert_errno(test, EINVAL, option.set_other_type(other_fsfd, self), option.other_type_text);
  assert_success(test, close(other_fsfd), "close(other_fsfd)");
}

// Once the instance exists, naming a pid namespace fails with EBUSY; a
// reconfiguration still succeeds and the instance keeps showing the
// caller's namespace.
void check_pidns_after_create(zute::Test* test, const NsFixtureData* self,
                              const PidnsOption& option) {
  int fsfd, mountfd;
  assert_success(test, fsfd = fsopen("proc", FSOPEN_CLOEXEC), "fsfd");
  assert_success(test, fsconfig(fsfd, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0),
                 "fsconfig(fsfd, FSCONFIG_CMD_CREATE, ((void *)0), ((void *)0), 0)");
  assert_success(test, mountfd = fsmount(fsfd, FSMOUNT_CLOEXEC, 0), "mountfd");
  assert_success(test, faccessat(mountfd, "1/", X_OK, 0), "faccessat(mountfd, \"1/\", 1, 0)");
  assert_success(test, faccessat(mountfd, "self/", X_OK, 0), "faccessat(mountfd, \"self/\", 1, 0)");
  assert_errno(test, EBUSY, option.set(fsfd, self), option.text);
  assert_success(test, fsconfig(fsfd, FSCONFIG_CMD_RECONFIGURE, nullptr, nullptr, 0),
                 "fsconfig(fsfd, FSCONFIG_CMD_RECONFIGURE, ((void *)0), ((void *)0), 0)");
  assert_success(test, faccessat(mountfd, "1/", X_OK, 0), "faccessat(mountfd, \"1/\", 1, 0)");
  assert_success(test, faccessat(mountfd, "self/", X_OK, 0), "faccessat(mountfd, \"self/\", 1, 0)");
  assert_success(test, close(fsfd), "close(fsfd)");
  assert_success(test, close(mountfd), "close(mountfd)");
}

// Exit statuses of a probe that are no answer of fsconfig.
constexpr int PROBE_NOT_STARTED = 254;  // no new namespaces or no child in them
constexpr int PROBE_NO_CONTEXT = 255;   // fsopen failed

// A helper child of the test: it unshares `flags` (new namespaces for
// itself, and a new pid namespace for its next child), and that child names
// the host's pid namespace to a new procfs context as `option` does. The
// helper ends with that child's exit status: 0, or the errno fsconfig
// answered. Neither reports anything, so every report and the teardown stay
// with the test's grandchild; neither goes back to the host's namespaces,
// so neither needs setns.
[[noreturn]] void probe_naming_host_pidns(int flags, const PidnsOption& option,
                                          const NsFixtureData* self) {
  if (unshare(flags)) _exit(PROBE_NOT_STARTED);
  pid_t pid = fork();
  if (pid < 0) _exit(PROBE_NOT_STARTED);
  if (pid == 0) {
    int fsfd = fsopen("proc", FSOPEN_CLOEXEC);
    if (fsfd < 0) _exit(PROBE_NO_CONTEXT);
    _exit(option.set_host(fsfd, self) == 0 ? 0 : errno);
  }
  int wstatus;
  if (waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus)) _exit(PROBE_NOT_STARTED);
  _exit(WEXITSTATUS(wstatus));
}

// Naming the host's pid namespace from new namespaces (`flags`, `where` in
// the report) must fail with errno err.
void check_host_pidns_refused(zute::Test* test, const NsFixtureData* self, int flags,
                              const PidnsOption& option, int err, const char* where) {
  pid_t pid;
  fflush(nullptr);
  assert_success(test, pid = fork(), "pid");
  if (pid == 0) probe_naming_host_pidns(flags, option, self);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  int status = WEXITSTATUS(wstatus);
  ASSERT_NE(status, PROBE_NOT_STARTED);
  ASSERT_NE(status, PROBE_NO_CONTEXT);
  std::string text = std::string(option.host_text) + " " + where;
  errno = status;
  assert_errno(test, err, status ? -1 : 0, text.c_str());
}

}  // namespace

FIXTURE(ns, NsFixtureData, ns_setup, ns_teardown);

TEST(ns, pidns_mount_string_path) {
  assert_success(test, mkdir("/tmp/proc-host", 0755), "mkdir(\"/tmp/proc-host\", 0755)");
  // The caller's own pid namespace, the host's.
  assert_success(test, mount("proc", "/tmp/proc-host", "proc", 0, "pidns=/proc/self/ns/pid"),
                 "mount(\"proc\", \"/tmp/proc-host\", \"proc\", 0, \"pidns=/proc/self/ns/pid\")");
  assert_success(test, access("/tmp/proc-host/self/", X_OK), "access(\"/tmp/proc-host/self/\", 1)");
  assert_success(test, mkdir("/tmp/proc-dummy", 0755), "mkdir(\"/tmp/proc-dummy\", 0755)");
  assert_success(test, mount("proc", "/tmp/proc-dummy", "proc", 0, "pidns=/tmp/dummy/pidns"),
                 "mount(\"proc\", \"/tmp/proc-dummy\", \"proc\", 0, \"pidns=/tmp/dummy/pidns\")");
  assert_errno(test, ENOENT, access("/tmp/proc-dummy/1/", X_OK),
               "access(\"/tmp/proc-dummy/1/\", 1)");
  assert_errno(test, ENOENT, access("/tmp/proc-dummy/self/", X_OK),
               "access(\"/tmp/proc-dummy/self/\", 1)");
  // A namespace of another type is no pid namespace to show.
  assert_errno(test, EINVAL, mount("proc", "/tmp/proc-dummy", "proc", 0, "pidns=/proc/self/ns/mnt"),
               "mount(\"proc\", \"/tmp/proc-dummy\", \"proc\", 0, \"pidns=/proc/self/ns/mnt\")");
}

// Root of a new user namespace has no privilege over the host's pid
// namespace, though it is its own.
TEST(ns, pidns_fsconfig_string_path) {
  check_pidns_before_create(test, self, PIDNS_BY_PATH);
  check_host_pidns_refused(test, self, CLONE_NEWUSER | CLONE_NEWNS, PIDNS_BY_PATH, EPERM,
                           "in a new user namespace");
}

// Process 1 of a new pid namespace cannot name the host's, an ancestor of
// its own.
TEST(ns, pidns_fsconfig_fd) {
  check_pidns_before_create(test, self, PIDNS_BY_FD);
  check_host_pidns_refused(test, self, CLONE_NEWPID, PIDNS_BY_FD, EINVAL, "in a new pid namespace");
}

TEST(ns, pidns_reconfigure_remount) {
  assert_success(test, mkdir("/tmp/proc", 0755), "mkdir(\"/tmp/proc\", 0755)");
  // Empty data, not a null pointer: no pidns, so the caller's own namespace.
  assert_success(test, mount("proc", "/tmp/proc", "proc", 0, ""),
                 "mount(\"proc\", \"/tmp/proc\", \"proc\", 0, \"\")");
  assert_success(test, access("/tmp/proc/1/", X_OK), "access(\"/tmp/proc/1/\", 1)");
  assert_success(test, access("/tmp/proc/self/", X_OK), "access(\"/tmp/proc/self/\", 1)");
  assert_errno(
      test, EBUSY, mount(nullptr, "/tmp/proc", nullptr, MS_REMOUNT, "pidns=/tmp/dummy/pidns"),
      "mount(((void *)0), \"/tmp/proc\", ((void *)0), MS_REMOUNT, \"pidns=/tmp/dummy/pidns\")");
  assert_success(test, access("/tmp/proc/1/", X_OK), "access(\"/tmp/proc/1/\", 1)");
  assert_success(test, access("/tmp/proc/self/", X_OK), "access(\"/tmp/proc/self/\", 1)");
}

TEST(ns, pidns_reconfigure_fsconfig_string_path) {
  check_pidns_after_create(test, self, PIDNS_BY_PATH);
}

TEST(ns, pidns_reconfigure_fsconfig_fd) { check_pidns_after_create(test, self, PIDNS_BY_FD); }

int main(int argc, char** argv) { return zute::run_all_tests(argc, argv); }
