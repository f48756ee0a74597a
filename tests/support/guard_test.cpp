// The machine-state guard: it must catch the suite's leftovers, say whose a
// change looks like, and ignore what other processes do in /tmp.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/support.h"

namespace {

// A file of another process, created and removed while a guard is active.
TEST(MachineGuard, OtherProcessesFilesInTmpDoNotCount) {
  // One file exists before the guard starts and vanishes under it, the other appears under it and
  // outlives it, so both a missing and a new foreign name are covered.
  char earlier[] = "/tmp/unrelated-XXXXXX";
  int fd = mkstemp(earlier);
  ASSERT_GE(fd, 0);
  close(fd);
  char during[] = "/tmp/unrelated-XXXXXX";
  {
    zt::MachineUnchanged guard;
    int fd2 = mkstemp(during);
    // Removed before the assertion below, which would leave the test early if the second mkstemp
    // failed.
    unlink(earlier);
    ASSERT_GE(fd2, 0);
    close(fd2);
  }
  unlink(during);
}

// The guard lives inside the macro's statement because its check runs as it goes out of scope, and
// the macro captures only failures raised within that statement. It wants exactly one non-fatal
// failure containing the given text.
TEST(MachineGuard, ASuiteNamedLeftoverInTmpFailsNamingIt) {
  EXPECT_NONFATAL_FAILURE(
      {
        zt::MachineUnchanged guard;
        mkdir("/tmp/zute-guard-leftover", 0700);
      },
      "/tmp (the suite's entries): new [zute-guard-leftover]");
  // Removed only after the guard has reported: the directory has to be there when the guard's
  // scope ends. Removing it also keeps it out of the comparisons of later guards.
  rmdir("/tmp/zute-guard-leftover");
  EXPECT_NONFATAL_FAILURE(
      {
        zt::MachineUnchanged guard;
        mkdir("/tmp/dummy", 0700);
      },
      "new [dummy]");
  rmdir("/tmp/dummy");
}

// Program names must match whole, so "d" counts but "dd" does not, and "proc" counts but "procs"
// does not. "zute" counts as a beginning only: "zute-run.1" is the suite's, "azute" is not.
TEST(MachineGuard, SuiteNamesAreTheProgramsAndThePrefix) {
  for (const char* name : {"d", "dummy", "proc", "proc-host", "proc-dummy", "zute", "zute-run.1"})
    EXPECT_TRUE(zt::is_suite_tmp_name(name)) << name;
  for (const char* name : {"ccmTOrbS.s", "systemd-private-x", "dd", "procs", "azute", ".X11-unix"})
    EXPECT_FALSE(zt::is_suite_tmp_name(name)) << name;
}

// Each change names what changed and whether it looks like the suite's.
TEST(MachineGuard, DifferencesSayWhoseTheyLookLike) {
  // The page size in the path turns a page count into MiB: 128 pages of 2048 kB are 256 MiB, while
  // a single page of 1048576 kB is already 1024 MiB.
  const std::string pool = "/sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages";
  const std::string big_pool = "/sys/kernel/mm/hugepages/hugepages-1048576kB/nr_hugepages";
  struct Case {
    const char* name;
    zt::MachineState before, after;
    std::string expected;
  };
  // The states are written out by hand, so the expected texts do not depend on the pools, segments
  // or mounts of the machine running the test.
  const Case cases[] = {
      {.name = "pool grown by bigpage-basic's default",
       .before = {{pool, "0"}},
       .after = {{pool, "128"}},
       .expected = pool + ": before [0] after [128] (+128 pages, 256 MiB: what bigpage-basic and "
                          "bigpage-sysv ask for, likely the suite's)\n"},
      {.name = "pool grown by bigpage-move's default",
       .before = {{pool, "3"}},
       .after = {{pool, "8"}},
       .expected = pool +
                   ": before [3] after [8] (+5 pages, 10 MiB: what bigpage-move asks for, likely "
                   "the suite's)\n"},
      {.name = "pool shrunk by one page",
       .before = {{pool, "8"}},
       .after = {{pool, "7"}},
       .expected = pool +
                   ": before [8] after [7] (-1 pages, -2 MiB: what bigpage-flags asks for, likely "
                   "the suite's)\n"},
      {.name = "256 MiB rounds up to one 1 GiB page",
       .before = {{big_pool, "0"}},
       .after = {{big_pool, "1"}},
       .expected = big_pool + ": before [0] after [1] (+1 pages, 1024 MiB: what bigpage-basic and "
                              "bigpage-sysv ask for, likely the suite's)\n"},
      {.name = "pool changed by someone else",
       .before = {{pool, "0"}},
       .after = {{pool, "100"}},
       .expected = pool +
                   ": before [0] after [100] (+100 pages, 200 MiB: not what a program of the "
                   "suite asks for: possibly another process)\n"},
      {.name = "segments",
       .before = {{"sysv shm segments", "7 1 1600 4096\n"}},
       .after = {{"sysv shm segments", "2 5 1600 268435456\n1234 6 600 4096\n"}},
       .expected = "sysv shm segments: new [1234 6 600 4096], not the suite's key 2: possibly "
                   "another process\n"
                   "sysv shm segments: new [2 5 1600 268435456], key 2: bigpage-sysv's segment, "
                   "left by the suite\n"
                   "sysv shm segments: gone [7 1 1600 4096], not the suite's key 2: possibly "
                   "another process\n"},
      {.name = "mounts",
       .before = {{"mount table", "0:5 / /\n"}},
       .after = {{"mount table", "0:5 / /\n0:60 / /tmp/d\n0:61 / /mnt/x\n"}},
       .expected = "mount table: new [0:60 / /tmp/d], a mount point the suite's programs use\n"
                   "mount table: new [0:61 / /mnt/x], not a mount point of the suite: possibly "
                   "another process\n"},
      {.name = "same", .before = {{pool, "4"}}, .after = {{pool, "4"}}, .expected = ""},
  };
  // The whole text is compared, so the order of the lines counts too. In the segments case the
  // entry starting "1234" is expected before the one starting "2 5", though the input lists them
  // the other way round, and the entry that is gone comes after both new ones.
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, zt::machine_difference(c.before, c.after)) << c.name;
}

}  // namespace

namespace {

// A leftover's own children are handed to the test process when it is
// killed; they are found and ended too, not left running.
TEST(RunHelper, EndsLeftoversAndTheChildrenTheyLeave) {
  // The outer shell exits 0 at once and leaves a background shell behind. That shell starts sleep
  // in its own background and waits for it, so two processes remain, parent and child.
  zt::RunResult r = zt::run({"/bin/sh", "-c", "sh -c 'sleep 60 & wait' >/dev/null 2>&1 & exit 0"});
  EXPECT_EQ(0, r.exit_code());
  // The inner shell and its sleep. Fatal on a mismatch, since the loop below would prove nothing
  // with an empty list.
  ASSERT_EQ(2u, r.leftovers.size());
  // Signal 0 delivers nothing and only tests that the process exists. It also succeeds for a
  // zombie, so the leftovers must have been reaped as well as killed.
  for (pid_t pid : r.leftovers) EXPECT_NE(0, kill(pid, 0)) << pid << " is still running";
}

}  // namespace
