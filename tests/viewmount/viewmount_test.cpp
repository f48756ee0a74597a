// viewmount on this kernel, and on kernels made to misbehave through the
// shim: exact TAP output, exact check reports, exit status, how often the
// fixture teardown runs (traced through setns), that no dummy process
// outlives its test, and that the host's mounts and /tmp are left alone
// (and put back should a run have changed the host's /tmp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/streams.h"
#include "support/support.h"

namespace {

constexpr std::array TEST_NAMES{
    "pidns_mount_string_path",
    "pidns_fsconfig_string_path",
    "pidns_fsconfig_fd",
    "pidns_reconfigure_remount",
    "pidns_reconfigure_fsconfig_string_path",
    "pidns_reconfigure_fsconfig_fd",
};

zt::RunOptions with_shim(std::string shim) {
  zt::RunOptions options;
  options.shim = std::move(shim);
  options.timeout_s = 120;
  return options;
}

// How one test ends, and the part of its check report after "name:".
enum class Ending { pass, setup_fails, body_fails, killed };
struct Outcome {
  Ending ending;
  const char* report;
};

constexpr Outcome PASS{.ending = Ending::pass, .report = nullptr};

// The standard output of a full run with these outcomes.
std::string expected_stdout(const std::array<Outcome, 6>& outcomes) {
  std::vector<zt::TestOutcome> tests;
  for (size_t i = 0; i < TEST_NAMES.size(); i++)
    tests.push_back(
        {.name = std::string("ns.") + TEST_NAMES[i],
         .verdict = outcomes[i].ending == Ending::pass ? zt::Verdict::pass : zt::Verdict::fail});
  return zt::harness_stdout(tests, 1);
}

// The standard error of a full run under trace_setns: setup's return to
// the host pid namespace and the teardown's return to the host mount
// namespace show up as setns lines, so the teardown's runs can be counted.
std::string expected_traced_stderr(const std::array<Outcome, 6>& outcomes) {
  const std::string pidns_back = "shim: setns(0x20000000)\n";
  const std::string teardown = "shim: setns(0x00020000)\n";
  std::string err;
  for (size_t i = 0; i < TEST_NAMES.size(); i++) {
    std::string name = TEST_NAMES[i];
    std::string report =
        outcomes[i].report ? zt::check_report("viewmount", name, outcomes[i].report) : "";
    std::string aborted = zt::ended_by_assertion(name);
    switch (outcomes[i].ending) {
      case Ending::pass:
        err += pidns_back + teardown;
        break;
      case Ending::setup_fails:
        err += report + aborted;
        break;
      case Ending::body_fails:
        err += pidns_back + report + teardown + aborted;
        break;
      case Ending::killed:
        err += zt::ended_by_signal(name, 9);
        break;
    }
  }
  return err;
}

constexpr std::array<Outcome, 6> all(Outcome o) { return {o, o, o, o, o, o}; }

struct FaultCase {
  const char* shim;
  std::array<Outcome, 6> outcomes;
};

constexpr const char* DUMMY_BIND_REPORT =
    "Expected 0 (0) <= mount(\"/proc/self/ns/pid\", \"/tmp/dummy/pidns\", ((void *)0), MS_BIND, "
    "((void *)0)) (-1)";
constexpr const char* FSFD_ENOSYS = "Expected 0 (0) <= fsfd (-38)";
constexpr const char* HOST_FSFD_ENOSYS = "Expected 0 (0) <= host_fsfd (-38)";
constexpr const char* HOST_SET_STRING_REFUSED =
    "Expected 0 (0) <= fsconfig(host_fsfd, FSCONFIG_SET_STRING, \"pidns\", \"/proc/self/ns/pid\", "
    "0) (-22)";
constexpr const char* HOST_SET_FD_REFUSED =
    "Expected 0 (0) <= fsconfig(host_fsfd, FSCONFIG_SET_FD, \"pidns\", ((void *)0), "
    "self->host_pidns) (-22)";
constexpr const char* HOST_INSTANCE_SHOWS_NOTHING =
    "Expected 0 (0) <= faccessat(host_mountfd, \"self/\", 1, 0) (-2)";
constexpr const char* NEW_INSTANCE_SHOWS_SELF =
    "Expected -2 (-2) == faccessat(mountfd, \"self/\", 1, 0) (0)";
constexpr const char* SWITCHED_INSTANCE_LOST_1 =
    "Expected 0 (0) <= faccessat(mountfd, \"1/\", 1, 0) (-2)";
constexpr const char* RECONFIGURE_REFUSED =
    "Expected 0 (0) <= fsconfig(fsfd, FSCONFIG_CMD_RECONFIGURE, ((void *)0), ((void *)0), 0) (-22)";
constexpr const char* FIRST_PROBE_SEES_CALLER =
    "Expected -2 (-2) == faccessat(mountfd, \"1/\", 1, 0) (0)";

const std::array FAULT_CASES{
    FaultCase{
        .shim = "unshare_mntns_refused",
        .outcomes = all({Ending::setup_fails, "Expected 0 (0) <= unshare(0x00020000) (-1)"}),
    },
    FaultCase{
        .shim = "procfs_ignores_pidns",
        .outcomes = {{{Ending::body_fails,
                       "Expected -2 (-2) == access(\"/tmp/proc-dummy/1/\", 1) (0)"},
                      {Ending::body_fails, FIRST_PROBE_SEES_CALLER},
                      {Ending::body_fails, FIRST_PROBE_SEES_CALLER},
                      PASS,
                      PASS,
                      PASS}},
    },
    FaultCase{
        .shim = "pidns_reconfigurable",
        .outcomes = {{PASS,
                      PASS,
                      PASS,
                      {Ending::body_fails,
                       "Expected -16 (-16) == mount(((void *)0), \"/tmp/proc\", ((void *)0), "
                       "MS_REMOUNT, \"pidns=/tmp/dummy/pidns\") (0)"},
                      {Ending::body_fails,
                       "Expected -16 (-16) == fsconfig(fsfd, FSCONFIG_SET_STRING, \"pidns\", "
                       "\"/tmp/dummy/pidns\", 0) (0)"},
                      {Ending::body_fails,
                       "Expected -16 (-16) == fsconfig(fsfd, FSCONFIG_SET_FD, \"pidns\", "
                       "((void *)0), self->dummy_pidns) (0)"}}},
    },
    FaultCase{
        .shim = "no_new_mount_api",
        .outcomes = {{PASS,
                      {Ending::body_fails, HOST_FSFD_ENOSYS},
                      {Ending::body_fails, HOST_FSFD_ENOSYS},
                      PASS,
                      {Ending::body_fails, FSFD_ENOSYS},
                      {Ending::body_fails, FSFD_ENOSYS}}},
    },
    // The dummy process reports its own failure; the grandchild ends right
    // after waiting for it, with no report and no teardown.
    FaultCase{
        .shim = "bind_mount_refused",
        .outcomes = all({Ending::setup_fails, DUMMY_BIND_REPORT}),
    },
    FaultCase{
        .shim = "pdeathsig_exits=3",
        .outcomes = all({Ending::setup_fails, "Expected WEXITSTATUS(wstatus) (3) == 0 (0)"}),
    },
    // The grandchild dies while the dummy process is blocked; only the
    // dummy's parent-death signal can end it.
    FaultCase{
        .shim = "parent_dies_before_dummy",
        .outcomes = all({Ending::killed, nullptr}),
    },
    FaultCase{
        .shim = "procfs_pidns_mount_refused",
        .outcomes = {{{Ending::body_fails,
                       "Expected 0 (0) <= mount(\"proc\", \"/tmp/proc-host\", \"proc\", 0, "
                       "\"pidns=/proc/self/ns/pid\") (-22)"},
                      PASS,
                      PASS,
                      PASS,
                      PASS,
                      PASS}},
    },
    // The caller's own namespace is accepted, the dummy's refused: the
    // probes for absence that follow must not look into the empty mount
    // point or an instance never made.
    FaultCase{
        .shim = "procfs_other_pidns_refused",
        .outcomes = {{{Ending::body_fails,
                       "Expected 0 (0) <= mount(\"proc\", \"/tmp/proc-dummy\", \"proc\", 0, "
                       "\"pidns=/tmp/dummy/pidns\") (-1)"},
                      {Ending::body_fails,
                       "Expected 0 (0) <= fsconfig(fsfd, FSCONFIG_SET_STRING, \"pidns\", "
                       "\"/tmp/dummy/pidns\", 0) (-1)"},
                      {Ending::body_fails,
                       "Expected 0 (0) <= fsconfig(fsfd, FSCONFIG_SET_FD, \"pidns\", ((void *)0), "
                       "self->dummy_pidns) (-1)"},
                      PASS,
                      PASS,
                      PASS}},
    },
    FaultCase{
        .shim = "procfs_pidns_param_refused",
        .outcomes = {{PASS,
                      {Ending::body_fails, HOST_SET_STRING_REFUSED},
                      {Ending::body_fails, HOST_SET_FD_REFUSED},
                      PASS,
                      {Ending::body_fails,
                       "Expected -16 (-16) == fsconfig(fsfd, FSCONFIG_SET_STRING, \"pidns\", "
                       "\"/tmp/dummy/pidns\", 0) (-22)"},
                      {Ending::body_fails,
                       "Expected -16 (-16) == fsconfig(fsfd, FSCONFIG_SET_FD, \"pidns\", "
                       "((void *)0), self->dummy_pidns) (-22)"}}},
    },
    // Process 1 is hidden as it should be: only the self/ probes trip.
    FaultCase{
        .shim = "procfs_pidns_shows_self",
        .outcomes = {{{Ending::body_fails,
                       "Expected -2 (-2) == access(\"/tmp/proc-dummy/self/\", 1) (0)"},
                      {Ending::body_fails, NEW_INSTANCE_SHOWS_SELF},
                      {Ending::body_fails, NEW_INSTANCE_SHOWS_SELF},
                      PASS,
                      PASS,
                      PASS}},
    },
    // Every probe for absence holds on such a kernel: only the positive
    // controls, instances of the caller's own namespace, can trip.
    FaultCase{
        .shim = "procfs_pidns_shows_nothing",
        .outcomes = {{{Ending::body_fails,
                       "Expected 0 (0) <= access(\"/tmp/proc-host/self/\", 1) (-2)"},
                      {Ending::body_fails, HOST_INSTANCE_SHOWS_NOTHING},
                      {Ending::body_fails, HOST_INSTANCE_SHOWS_NOTHING},
                      PASS,
                      PASS,
                      PASS}},
    },
    FaultCase{
        .shim = "pidns_switched_despite_ebusy",
        .outcomes = {{PASS,
                      PASS,
                      PASS,
                      {Ending::body_fails, "Expected 0 (0) <= access(\"/tmp/proc/1/\", 1) (-2)"},
                      {Ending::body_fails, SWITCHED_INSTANCE_LOST_1},
                      {Ending::body_fails, SWITCHED_INSTANCE_LOST_1}}},
    },
    // A namespace of another type accepted: only the checks that name the
    // caller's mount namespace trip.
    FaultCase{
        .shim = "procfs_pidns_any_ns_type",
        .outcomes = {{{Ending::body_fails,
                       "Expected -22 (-22) == mount(\"proc\", \"/tmp/proc-dummy\", \"proc\", 0, "
                       "\"pidns=/proc/self/ns/mnt\") (0)"},
                      {Ending::body_fails,
                       "Expected -22 (-22) == fsconfig(other_fsfd, FSCONFIG_SET_STRING, \"pidns\", "
                       "\"/proc/self/ns/mnt\", 0) (0)"},
                      {Ending::body_fails,
                       "Expected -22 (-22) == fsconfig(other_fsfd, FSCONFIG_SET_FD, \"pidns\", "
                       "((void *)0), self->host_mntns) (0)"},
                      PASS,
                      PASS,
                      PASS}},
    },
    // The host's namespace, an ancestor of the probe's, accepted: the
    // probe's answer comes back to the test, which reports it.
    FaultCase{
        .shim = "procfs_ancestor_pidns_accepted",
        .outcomes = {{PASS,
                      PASS,
                      {Ending::body_fails,
                       "Expected -22 (-22) == fsconfig(host_fsfd, FSCONFIG_SET_FD, \"pidns\", "
                       "((void *)0), self->host_pidns) in a new pid namespace (0)"},
                      PASS,
                      PASS,
                      PASS}},
    },
    FaultCase{
        .shim = "procfs_pidns_privilege_unchecked",
        .outcomes = {{PASS,
                      {Ending::body_fails,
                       "Expected -1 (-1) == fsconfig(host_fsfd, FSCONFIG_SET_STRING, \"pidns\", "
                       "\"/proc/self/ns/pid\", 0) in a new user namespace (0)"},
                      PASS,
                      PASS,
                      PASS,
                      PASS}},
    },
    FaultCase{
        .shim = "procfs_reconfigure_refused",
        .outcomes = {{PASS,
                      PASS,
                      PASS,
                      PASS,
                      {Ending::body_fails, RECONFIGURE_REFUSED},
                      {Ending::body_fails, RECONFIGURE_REFUSED}}},
    },
    // Without a private mount tree the test's tmpfs would reach the host:
    // the setup stops there, and the guard sees the host's mounts unchanged.
    FaultCase{
        .shim = "mount_propagation_refused",
        .outcomes = all({Ending::setup_fails,
                         "Expected 0 (0) <= mount(((void *)0), \"/\", ((void *)0), "
                         "MS_PRIVATE|MS_REC, ((void *)0)) (-1)"}),
    },
    // Without its own tmpfs the test would work in the host's /tmp: the
    // setup stops before it makes anything there, and the guard sees the
    // host's /tmp as it was.
    FaultCase{
        .shim = "tmpfs_mount_refused",
        .outcomes = all({Ending::setup_fails,
                         "Expected 0 (0) <= mount(\"tmpfs\", \"/tmp\", \"tmpfs\", 0, ((void *)0)) "
                         "(-1)"}),
    },
    FaultCase{
        .shim = "unshare_pidns_refused",
        .outcomes = all({Ending::setup_fails, "Expected 0 (0) <= unshare(0x20000000) (-1)"}),
    },
    // A dummy process ended by a signal has no exit status; its wait
    // status must not read as status 0.
    FaultCase{
        .shim = "pidns_init_killed",
        .outcomes = all({Ending::setup_fails, "Expected 0 (0) != WIFEXITED(wstatus) (0)"}),
    },
};

// What viewmount makes in /tmp, children first. Its tests make it in a
// tmpfs of their own; a run that made it in the host's /tmp instead is
// reported by the MachineUnchanged guard and then put back by
// HostTmpRestored.
constexpr std::array VIEWMOUNT_TMP_PATHS{
    "/tmp/dummy/pidns", "/tmp/dummy/proc", "/tmp/dummy",
    "/tmp/proc-host",   "/tmp/proc-dummy", "/tmp/proc",
};

// Removes, when it goes out of scope, the paths of VIEWMOUNT_TMP_PATHS
// that did not exist when it was made.
class HostTmpRestored {
 public:
  HostTmpRestored() {
    for (size_t i = 0; i < VIEWMOUNT_TMP_PATHS.size(); i++)
      existed_[i] = access(VIEWMOUNT_TMP_PATHS[i], F_OK) == 0;
  }
  ~HostTmpRestored() {
    for (size_t i = 0; i < VIEWMOUNT_TMP_PATHS.size(); i++)
      if (!existed_[i]) std::filesystem::remove(VIEWMOUNT_TMP_PATHS[i], ignored_);
  }
  HostTmpRestored(const HostTmpRestored&) = delete;
  HostTmpRestored& operator=(const HostTmpRestored&) = delete;

 private:
  std::array<bool, VIEWMOUNT_TMP_PATHS.size()> existed_{};
  std::error_code ignored_;
};

TEST(Viewmount, PassesAllSixInOrderAndLeavesTheHostAlone) {
  zt::RunResult r;
  {
    zt::MachineUnchanged unchanged;
    r = zt::run({zt::program("viewmount")}, with_shim(""));
  }
  EXPECT_EQ(expected_stdout(all(PASS)), r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.exit_code());
  EXPECT_EQ(std::vector<std::string>{}, zt::tap_problems(r.out));
  EXPECT_EQ(std::vector<pid_t>{}, r.leftovers);
}

TEST(Viewmount, PassingRunTearsDownOncePerTest) {
  zt::RunResult r;
  {
    zt::MachineUnchanged unchanged;
    r = zt::run({zt::program("viewmount")}, with_shim("trace_setns"));
  }
  EXPECT_EQ(expected_stdout(all(PASS)), r.out);
  EXPECT_EQ(expected_traced_stderr(all(PASS)), r.err);
  EXPECT_EQ(0, r.exit_code());
}

TEST(Viewmount, MisbehavingKernelsFailWithExactReports) {
  for (const FaultCase& c : FAULT_CASES) {
    SCOPED_TRACE(c.shim);
    HostTmpRestored restored;
    zt::RunResult r;
    {
      zt::MachineUnchanged unchanged;
      r = zt::run({zt::program("viewmount")}, with_shim(std::string("trace_setns,") + c.shim));
    }
    EXPECT_EQ(expected_stdout(c.outcomes), r.out);
    EXPECT_EQ(expected_traced_stderr(c.outcomes), zt::mask_line_numbers(r.err));
    EXPECT_EQ(1, r.exit_code());
    EXPECT_EQ(std::vector<std::string>{}, zt::tap_problems(r.out));
    EXPECT_EQ(std::vector<pid_t>{}, r.leftovers);
  }
}

}  // namespace
