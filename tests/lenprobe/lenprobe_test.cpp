// lenprobe on this kernel, and on kernels made to misbehave through the shim.
#include <gtest/gtest.h>

#include <map>
#include <span>

#include "support/support.h"

namespace {

const char* const NETLINK_TESTS[] = {
    "pktinfo_exact", "pktinfo_oversize_clamped", "pktinfo_undersize",
    "list_memberships_size_discovery", "list_memberships_full_read", "bad_level", "bad_optname"};
const char* const VSOCK_TESTS[] = {
    "buffer_size_exact", "buffer_size_oversize_clamped", "buffer_size_undersize", "bad_level",
    "bad_optname", "connect_timeout_new_exact", "connect_timeout_new_oversize_clamped",
    "connect_timeout_new_undersize", "connect_timeout_old_exact"};

// The stream of a run in which every test ends with the given verdict
// ("ok", "skip:REASON" or "fail").
std::string stream(const std::map<std::string, std::string>& verdicts) {
  std::string out = "TAP version 13\n1..16\n# Starting 16 tests from 2 test cases.\n";
  unsigned n = 0, passed = 0, skipped = 0, failed = 0;
  auto add = [&](const std::string& fixture, const char* test) {
    std::string name = fixture + "." + test;
    auto it = verdicts.find(name);
    std::string verdict = it == verdicts.end() ? "ok" : it->second;
    bool fail = verdict == "fail";
    out += "#  RUN           " + name + " ...\n";
    out += std::string(fail ? "#          FAIL  " : "#            OK  ") + name + "\n";
    out += (fail ? "not ok " : "ok ") + std::to_string(++n) + " " + name;
    if (verdict.starts_with("skip:")) out += " # SKIP " + verdict.substr(5);
    out += "\n";
    fail ? failed++ : verdict == "ok" ? passed++ : skipped++;
  };
  for (const char* t : NETLINK_TESTS) add("netlink", t);
  for (const char* t : VSOCK_TESTS) add("vsock", t);
  out += std::string("# ") + (failed ? "FAILED" : "PASSED") + ": " +
         std::to_string(passed + skipped) + " / 16 tests passed.\n";
  if (skipped)
    out += "# " + std::to_string(skipped) +
           " skipped test(s) detected. Consider enabling relevant config options to improve "
           "coverage.\n";
  out += "# Totals: pass:" + std::to_string(passed) + " fail:" + std::to_string(failed) +
         " xfail:0 xpass:0 skip:" + std::to_string(skipped) + " error:0\n";
  return out;
}

TEST(Lenprobe, PassesOnThisKernel) {
  zt::MachineUnchanged unchanged;
  zt::RunResult r = zt::run({zt::program("lenprobe")});
  EXPECT_EQ(stream({}), r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.exit_code());
  EXPECT_EQ(std::vector<std::string>{}, zt::tap_problems(r.out));
}

TEST(Lenprobe, MissingSocketFamiliesSkipWithTheReason) {
  struct Case {
    const char* fault;
    const char* fixture;
    const char* reason;
  };
  const Case cases[] = {
      {"no_netlink", "netlink", "AF_NETLINK socket: Address family not supported by protocol"},
      {"netlink_membership_refused", "netlink", "NETLINK_ADD_MEMBERSHIP: Operation not permitted"},
      {"no_vsock", "vsock", "AF_VSOCK socket: Address family not supported by protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    zt::RunResult r = zt::run({zt::program("lenprobe")}, {.shim = c.fault});
    std::map<std::string, std::string> verdicts;
    std::string err;
    bool netlink = std::string(c.fixture) == "netlink";
    for (const char* t : netlink ? std::span<const char* const>(NETLINK_TESTS)
                                 : std::span<const char* const>(VSOCK_TESTS)) {
      verdicts[std::string(c.fixture) + "." + t] = std::string("skip:") + c.reason;
      err += std::string("#      SKIP      ") + c.reason + "\n";
    }
    EXPECT_EQ(stream(verdicts), r.out);
    EXPECT_EQ(err, r.err);
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ(std::vector<std::string>{}, zt::tap_problems(r.out));
  }
}

TEST(Lenprobe, MisbehavingGetsockoptFailsWithTheCheckReport) {
  struct Case {
    const char* fault;
    std::vector<std::string> failed;  // full names
    const char* err;                  // line numbers masked
  };
  const Case cases[] = {
      {"getsockopt_unclamped",
       {"netlink.pktinfo_oversize_clamped", "netlink.list_memberships_size_discovery",
        "vsock.buffer_size_oversize_clamped", "vsock.connect_timeout_new_oversize_clamped"},
       "# lenprobe:N:pktinfo_oversize_clamped:Expected sizeof(int) (4) == optlen (16)\n"
       "# pktinfo_oversize_clamped: Test terminated by assertion\n"
       "# lenprobe:N:list_memberships_size_discovery:Expected optlen (0) > 0 (0)\n"
       "# list_memberships_size_discovery: Test terminated by assertion\n"
       "# lenprobe:N:buffer_size_oversize_clamped:Expected sizeof(uint64_t) (8) == optlen (16)\n"
       "# buffer_size_oversize_clamped: Test terminated by assertion\n"
       "# lenprobe:N:connect_timeout_new_oversize_clamped:Expected sizeof(struct "
       "__kernel_sock_timeval) (16) == optlen (32)\n"
       "# connect_timeout_new_oversize_clamped: Test terminated by assertion\n"},
      {"getsockopt_unwritten",
       {"netlink.pktinfo_exact", "vsock.buffer_size_exact"},
       "# lenprobe:N:pktinfo_exact:Expected 0 (0) != val == 0 || val == 1 (0)\n"
       "# pktinfo_exact: Test terminated by assertion\n"
       "# lenprobe:N:buffer_size_exact:Expected val (0) > 0 (0)\n"
       "# buffer_size_exact: Test terminated by assertion\n"},
      {"vsock_buffer_size_zero",
       {"vsock.buffer_size_exact"},
       "# lenprobe:N:buffer_size_exact:Expected val (0) > 0 (0)\n"
       "# buffer_size_exact: Test terminated by assertion\n"},
      {"getsockopt_wrong_level_succeeds",
       {"netlink.bad_level", "vsock.bad_level"},
       "# lenprobe:N:bad_level:Expected -1 (-1) == getsockopt(self->fd, SOL_SOCKET + 1, "
       "NETLINK_PKTINFO, &val, &optlen) (0)\n"
       "# bad_level: Test terminated by assertion\n"
       "# lenprobe:N:bad_level:Expected -1 (-1) == getsockopt(self->fd, SOL_SOCKET + 1, "
       "SO_VM_SOCKETS_BUFFER_SIZE, &val, &optlen) (0)\n"
       "# bad_level: Test terminated by assertion\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    zt::RunResult r = zt::run({zt::program("lenprobe")}, {.shim = c.fault});
    std::map<std::string, std::string> verdicts;
    for (const auto& name : c.failed) verdicts[name] = "fail";
    EXPECT_EQ(stream(verdicts), r.out);
    EXPECT_EQ(c.err, zt::mask_line_numbers(r.err));
    EXPECT_EQ(1, r.exit_code());
    EXPECT_EQ(std::vector<std::string>{}, zt::tap_problems(r.out));
  }
}

TEST(Lenprobe, EveryTestFailsWithoutProcessDescriptors) {
  zt::RunResult r = zt::run({zt::program("lenprobe")}, {.shim = "pidfd_open_fails"});
  std::map<std::string, std::string> verdicts;
  std::string err;
  for (const char* t : NETLINK_TESTS) {
    verdicts[std::string("netlink.") + t] = "fail";
    err += std::string("# ") + t + ": unable to open pidfd\n";
  }
  for (const char* t : VSOCK_TESTS) {
    verdicts[std::string("vsock.") + t] = "fail";
    err += std::string("# ") + t + ": unable to open pidfd\n";
  }
  EXPECT_EQ(stream(verdicts), r.out);
  EXPECT_EQ(err, r.err);
  EXPECT_EQ(1, r.exit_code());
}

}  // namespace
