// ownershift: files created with O_TMPFILE through an id-mapped tmpfs mount.
//
// Each test gets a private mount namespace (slave of the host's, so nothing
// propagates back), a fresh tmpfs on /tmp and the directory /tmp/d, owned
// by 10000:10000. A detached copy of that mount is id-mapped so that caller
// ids 0..9999 are stored as 10000..19999. Checked:
//  - a caller whose fsuid, or fsgid, or both have no mapping (10000, just
//    past the range) cannot create an O_TMPFILE file through the copy
//    (EOVERFLOW): each id on its own, so that a kernel which looks at only
//    one of them fails a test;
//  - root with fsgid 2000 creates one, sees it owned 0:2000 through the
//    copy, links it in with linkat(AT_EMPTY_PATH), and the filesystem
//    stores it as 10000:12000 (distinct ids, so that a group taken from the
//    uid shows).
// Needs root in the initial user namespace (mount namespaces, mounts, user
// namespaces). A kernel without id-mapped mounts makes every test skip; any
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
// An fsuid and fsgid that have no mapping in the id-mapped mount: the first
// caller id past the mapped range, so that a range check off by one lets it
// through.
constexpr int UNMAPPED = IDMAP_OUTSIDE_ID + IDMAP_COUNT;
static_assert(UNMAPPED == 10000, "the mount maps caller ids 0..9999");
// The fsgid of the creating caller: mapped, and unlike its fsuid 0.
constexpr int CALLER_GID = 2000;

// A caller's filesystem ids for a create through the id-mapped mount.
struct CallerIds {
  int fsuid;
  int fsgid;
};

// The callers whose create the id-mapped mount must refuse, one test each:
// the unmapped fsuid beside a mapped fsgid, the reverse, and both unmapped.
// A kernel whose guard checks only one of the ids lets through the caller
// whose other id alone is unmapped, and fails that row.
constexpr CallerIds FSUID_UNMAPPED{.fsuid = UNMAPPED, .fsgid = 0};
constexpr CallerIds FSGID_UNMAPPED{.fsuid = 0, .fsgid = UNMAPPED};
constexpr CallerIds BOTH_UNMAPPED{.fsuid = UNMAPPED, .fsgid = UNMAPPED};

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

void check_create_refused(zute::Test* test, const TmpfsFixtureData* self, CallerIds ids) {
  int mfd = idmapped_clone_or_end(test, self->dir);
  setfsgid(ids.fsgid);
  setfsuid(ids.fsuid);
  // -1 changes nothing and returns the id in force.
  ASSERT_EQ(setfsuid(-1), ids.fsuid);
  ASSERT_EQ(setfsgid(-1), ids.fsgid);
  int fd = openat(mfd, ".", O_TMPFILE | O_WRONLY, 0644);
  ASSERT_LT(fd, 0);
  EXPECT_EQ(errno, EOVERFLOW);
  EXPECT_EQ(close(mfd), 0);
}

}  // namespace

// No teardown: the mounts go away with the grandchild's mount namespace.
FIXTURE(ownershift, TmpfsFixtureData, tmpfs_setup);

TEST(ownershift, unmapped_fsuid_is_refused) { check_create_refused(test, self, FSUID_UNMAPPED); }

TEST(ownershift, unmapped_fsgid_is_refused) { check_create_refused(test, self, FSGID_UNMAPPED); }

TEST(ownershift, unmapped_fsuid_and_fsgid_are_refused) {
  check_create_refused(test, self, BOTH_UNMAPPED);
}

TEST(ownershift, mapped_caller_creates_and_links) {
  int mfd = idmapped_clone_or_end(test, self->dir);
  setfsgid(CALLER_GID);
  ASSERT_EQ(setfsgid(-1), CALLER_GID);
  struct stat st = unfilled_stat();
  int fd = openat(mfd, ".", O_TMPFILE | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_uid, 0);
  EXPECT_EQ(st.st_gid, CALLER_GID);

  ASSERT_EQ(linkat(fd, "", mfd, "linked", AT_EMPTY_PATH), 0);
  EXPECT_EQ(close(fd), 0);
  st = unfilled_stat();
  ASSERT_EQ(fstatat(mfd, "linked", &st, 0), 0);
  EXPECT_EQ(st.st_uid, 0);
  EXPECT_EQ(st.st_gid, CALLER_GID);

  // Through the plain tmpfs mount the stored ids show.
  char path[4096];
  snprintf(path, sizeof path, "%s/linked", self->dir);
  st = unfilled_stat();
  ASSERT_EQ(stat(path, &st), 0);
  EXPECT_EQ(st.st_uid, MAP_HOST);
  EXPECT_EQ(st.st_gid, MAP_HOST + CALLER_GID);
  EXPECT_EQ(close(mfd), 0);
}

int main(int argc, char** argv) { return zute::run_all_tests(argc, argv); }
