// ownershift: files created with O_TMPFILE through an id-mapped tmpfs mount.
//
// Each test gets a private mount namespace (slave of the host's, so nothing
// propagates back), a fresh tmpfs on /tmp and the directory /tmp/d, owned
// by 10000:10000. A detached copy of that mount is id-mapped so that caller
// ids 0..9999 are stored as 10000..19999. Checked:
//  - a caller whose fsuid has no mapping cannot create an O_TMPFILE file
//    through the copy (EOVERFLOW);
//  - root creates one, sees it owned 0:0 through the copy, links it in with
//    linkat(AT_EMPTY_PATH), and the filesystem stores it as 10000:10000.
// Needs root in the initial user namespace (mount namespaces, mounts, user
// namespaces). A kernel without id-mapped mounts makes both tests skip; any
// other failure to make the id-mapped copy fails the test with its error.
// Everything it mounts dies with the test's mount namespace.
#include <fcntl.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "harness/harness.h"
#include "userns.h"

namespace {

struct TmpfsFixtureData {
  char dir[64];
};

// Id under which the filesystem stores a file that caller id 0 creates
// through the id-mapped mount.
constexpr int MAP_HOST = 10000;
// An fsuid and fsgid that have no mapping in the id-mapped mount.
constexpr int UNMAPPED = 50000;

// A record with every id set to -1, which no check accepts: each stat call
// gets a fresh one, so a call that fails to fill it in cannot pass on the
// ids an earlier call left there.
struct stat unfilled_stat() {
  struct stat st;
  memset(&st, 0xff, sizeof st);
  return st;
}

// The mount system call itself, by number, as the setup's reports name it.
long sys_mount(const char* source, const char* target, const char* fstype, unsigned long flags,
               const void* data) {
  return syscall(SYS_mount, source, target, fstype, flags, data);
}

void tmpfs_setup(zute::Test* test, TmpfsFixtureData* self) {
  ASSERT_EQ(unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(sys_mount(NULL, "/", NULL, MS_SLAVE | MS_REC, NULL), 0);
  ASSERT_EQ(sys_mount("tmpfs", "/tmp", "tmpfs", 0, NULL), 0);
  snprintf(self->dir, sizeof self->dir, "%s", "/tmp/d");
  ASSERT_EQ(mkdir(self->dir, 0777), 0);
  // Whatever the umask, the directory is open to every caller.
  ASSERT_EQ(chmod(self->dir, 0777), 0);
  // The kernel refuses writes through an id-mapped mount into an inode whose
  // owner the mount cannot map (EACCES, whatever the mode). Owned by the
  // stored ids of caller 0, the directory shows as 0:0 through the mount.
  ASSERT_EQ(chown(self->dir, MAP_HOST, MAP_HOST), 0);
}

// The id-mapped copy of dir. Ends the test when there is none: skipped
// when the kernel lacks id-mapped mounts or user namespaces, failed with
// the error text
// otherwise (an environment failure is not a missing kernel feature).
int idmapped_clone_or_end(zute::Test* test, const char* dir) {
  IdmappedClone clone = open_idmapped_clone(dir);
  if (clone.fd >= 0) return clone.fd;
  if (idmapped_mounts_missing(clone)) zute::skip_test(test, "idmapped mounts not supported");
  if (user_namespaces_missing(clone))
    zute::skip_test(test, "user namespaces not supported (CONFIG_USER_NS)");
  zute::fail_test(test, "id-mapped mount: %s: %s", clone.step, strerror(clone.err));
}

}  // namespace

// No teardown: the mounts go away with the grandchild's mount namespace.
FIXTURE(ownershift, TmpfsFixtureData, tmpfs_setup);

TEST(ownershift, unmapped_caller_is_refused) {
  int mfd = idmapped_clone_or_end(test, self->dir);
  setfsgid(UNMAPPED);
  setfsuid(UNMAPPED);
  // -1 changes nothing and returns the fsuid in force.
  ASSERT_EQ(setfsuid(-1), UNMAPPED);
  int fd = openat(mfd, ".", O_TMPFILE | O_WRONLY, 0644);
  ASSERT_LT(fd, 0);
  EXPECT_EQ(errno, EOVERFLOW);
  EXPECT_EQ(close(mfd), 0);
}

TEST(ownershift, mapped_caller_creates_and_links) {
  int mfd = idmapped_clone_or_end(test, self->dir);
  struct stat st = unfilled_stat();
  int fd = openat(mfd, ".", O_TMPFILE | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_uid, 0);
  EXPECT_EQ(st.st_gid, 0);

  ASSERT_EQ(linkat(fd, "", mfd, "linked", AT_EMPTY_PATH), 0);
  EXPECT_EQ(close(fd), 0);
  st = unfilled_stat();
  ASSERT_EQ(fstatat(mfd, "linked", &st, 0), 0);
  EXPECT_EQ(st.st_uid, 0);
  EXPECT_EQ(st.st_gid, 0);

  // Through the plain tmpfs mount the stored ids show.
  char path[4096];
  snprintf(path, sizeof path, "%s/linked", self->dir);
  st = unfilled_stat();
  ASSERT_EQ(stat(path, &st), 0);
  EXPECT_EQ(st.st_uid, MAP_HOST);
  EXPECT_EQ(st.st_gid, MAP_HOST);
  EXPECT_EQ(close(mfd), 0);
}

int main(int argc, char** argv) { return zute::run_all_tests(argc, argv); }
