// lenprobe on this kernel, and on kernels made to misbehave through the shim.
#include <gtest/gtest.h>

#include <functional>
#include <span>

#include "support/streams.h"
#include "support/support.h"

namespace {

// In the order lenprobe runs them. The expected output is built from these two arrays, so a test
// added to lenprobe, renamed or moved there needs the same edit here.
const char* const NETLINK_TESTS[] = {"pktinfo_exact",
                                     "pktinfo_oversize_clamped",
                                     "pktinfo_undersize",
                                     "list_memberships_size_discovery",
                                     "list_memberships_full_read",
                                     "bad_level",
                                     "bad_optname"};
// bad_level and bad_optname are also netlink tests, so a test is identified by its fixture and
// name together, never by the name alone.
const char* const VSOCK_TESTS[] = {"buffer_size_exact",
                                   "buffer_size_oversize_clamped",
                                   "buffer_size_undersize",
                                   "bad_level",
                                   "bad_optname",
                                   "connect_timeout_new_exact",
                                   "connect_timeout_new_oversize_clamped",
                                   "connect_timeout_new_undersize",
                                   "connect_timeout_old_exact"};

// Every test of a run, in run order, with the verdict for those the
// function names and `others` for the rest.
std::vector<zt::TestOutcome> outcomes(
    const std::function<bool(const std::string& fixture, const std::string& test)>& named,
    zt::TestOutcome named_outcome, zt::Verdict others = zt::Verdict::pass) {
  std::vector<zt::TestOutcome> tests;
  // The two arrays differ in length and so in type; a span lets one lambda take both.
  auto add = [&](const char* fixture, std::span<const char* const> names) {
    for (const char* t : names) {
      // A fresh copy for each test, so setting the name below does not alter named_outcome. A test
      // that is not named gets just the verdict, without a reason.
      zt::TestOutcome o = named(fixture, t) ? named_outcome : zt::TestOutcome{.verdict = others};
      o.name = std::string(fixture) + "." + t;
      tests.push_back(o);
    }
  };
  // netlink before vsock, as lenprobe runs them. The result numbers follow this order: netlink has
  // 1 to 7 and vsock 8 to 16.
  add("netlink", NETLINK_TESTS);
  add("vsock", VSOCK_TESTS);
  return tests;
}

// outcomes() lists two fixtures, netlink and vsock, which is the number passed here. A filtered
// run that leaves out a fixture would need a different one.
std::string stream(const std::vector<zt::TestOutcome>& tests) {
  return zt::harness_stdout(tests, 2);
}

// The baseline for the fault tests below: they expect every test that a fault does not touch to
// pass, so if this test fails on a machine, their failures there say little about the faults.
TEST(Lenprobe, PassesOnThisKernel) {
  // Declared before the run and destroyed when the test returns, so its lifetime covers the whole
  // of lenprobe's run. Moving it below the run would defeat it.
  zt::MachineUnchanged unchanged;
  zt::RunResult r = zt::run({zt::program("lenprobe")});
  // The predicate names no test, so the empty outcome passed with it is not used and all 16 tests
  // get the default verdict, a pass.
  EXPECT_EQ(stream(outcomes([](auto&, auto&) { return false; }, {})), r.out);
  // Passing tests write nothing to standard error, and a skip would leave a line there, so this
  // also shows that nothing was skipped.
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.exit_code());
  EXPECT_EQ(std::vector<std::string>{}, zt::tap_problems(r.out));
}

// Each fault disables what one fixture needs. All the tests of that fixture must skip with the
// reason, and all those of the other must still pass, which shows that the fixtures do not depend
// on each other.
TEST(Lenprobe, MissingSocketFamiliesSkipWithTheReason) {
  // fault is the shim's name for the failure, fixture the one that has to skip, and reason the
  // text expected both on its result lines and on standard error.
  struct Case {
    const char* fault;
    const char* fixture;
    const char* reason;
  };
  // The part of each reason after the colon is the C library's message for the error number. Two
  // rows refuse the socket itself; in the membership row the socket exists and it is joining a
  // group that is refused, which also skips rather than fails.
  const Case cases[] = {
      {"no_netlink", "netlink", "AF_NETLINK socket: Address family not supported by protocol"},
      {"netlink_membership_refused", "netlink", "NETLINK_ADD_MEMBERSHIP: Operation not permitted"},
      {"no_vsock", "vsock", "AF_VSOCK socket: Address family not supported by protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    zt::RunResult r = zt::run({zt::program("lenprobe")}, {.shim = c.fault});
    // A std::string, so that the comparisons with it below compare text; with the bare pointer,
    // the one in the loop would compare addresses.
    const std::string fixture = c.fixture;
    std::string err;
    // Each test meets the missing feature for itself, so the reason is reported once per test: 7
    // times for netlink and 9 times for vsock.
    for (size_t i = 0;
         i < (fixture == "netlink" ? std::size(NETLINK_TESTS) : std::size(VSOCK_TESTS)); i++)
      err += zt::skip_report(c.reason);
    // The reason is given as part of the named outcome, so it appears on the result lines of the
    // skipping fixture only.
    EXPECT_EQ(stream(outcomes([&](const std::string& f, auto&) { return f == fixture; },
                              {.verdict = zt::Verdict::skip, .reason = c.reason})),
              r.out);
    EXPECT_EQ(err, r.err);
    // Skips alone do not make the run fail, so a kernel without one of the families still gives
    // status 0.
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ(std::vector<std::string>{}, zt::tap_problems(r.out));
  }
}

// A failed assertion of one test: its full name and the comparison its
// report shows.
struct Failure {
  // Written as "fixture.test", the form of the result lines. The report on standard error has only
  // the part after the dot.
  const char* test;
  // The harness prints the source text of both operands, each followed by its value in
  // parentheses. Renaming a variable or rewording a check in lenprobe therefore changes this
  // string, even when the behaviour stays the same.
  const char* comparison;
};

// Each row a way getsockopt can misbehave, and every assertion that
// catches it, in run order.
struct FaultCase {
  // Handed to the shim as it stands, including any "=value" part, and also used as the trace
  // label.
  const char* fault;
  // A failed assertion ends its test, so a test appears at most once in a row, with the first
  // check that catches the fault. The order matters, because the reports are joined in it and
  // compared as one string.
  std::vector<Failure> failures;
};

// A refused call that stored one byte in the caller's buffer.
constexpr const char* WROTE_ONE_BYTE = "Expected 0 (0) == written_beyond(guarded, 0) (1)";

// A call with a negative length that succeeded.
constexpr const char* NEGATIVE_LENGTH_SERVED =
    "Expected -1 (-1) == getsockopt(fd, level, name, guarded.buf, &negative) (0)";

// The values in a row follow from its fault. With getsockopt_unclamped the length stays as the
// caller passed it, 16 where an int's 4 is due, and the size discovery, which passes 0, gets 0
// back. With getsockopt_length_short each length is one too small: 3 for 4, 7 for 8, 15 for 16.
// The memberships lengths each break one rule: 6 leaves 2 when divided by 4, 0 is not above 0, and
// 260 exceeds the 256 byte buffer.
const std::vector<FaultCase> GETSOCKOPT_FAULTS = {
    {.fault = "getsockopt_unclamped",
     .failures = {{.test = "netlink.pktinfo_oversize_clamped",
                   .comparison = "Expected sizeof(int) (4) == optlen (16)"},
                  {.test = "netlink.list_memberships_size_discovery",
                   .comparison = "Expected optlen (0) > 0 (0)"},
                  {.test = "vsock.buffer_size_oversize_clamped",
                   .comparison = "Expected sizeof(uint64_t) (8) == optlen (16)"},
                  {.test = "vsock.connect_timeout_new_oversize_clamped",
                   .comparison =
                       "Expected sizeof(struct __kernel_sock_timeval) (16) == optlen (32)"}}},
    {.fault = "getsockopt_unwritten",
     .failures = {{.test = "netlink.pktinfo_exact",
                   .comparison = "Expected 0 (0) != val == 0 || val == 1 (0)"},
                  {.test = "netlink.list_memberships_full_read",
                   .comparison = "Expected 0 (0) != group_listed(buf, optlen, JOINED_GROUP) (0)"},
                  {.test = "vsock.buffer_size_exact", .comparison = "Expected val (0) > 0 (0)"}}},
    // Bytes written past a short length, the zero of the size discovery
    // included: the guard bytes show them.
    {.fault = "getsockopt_overrun",
     .failures = {{.test = "netlink.pktinfo_undersize",
                   .comparison = "Expected 0 (0) == written_beyond(guarded, 0) (4)"},
                  {.test = "netlink.list_memberships_size_discovery",
                   .comparison = "Expected 0 (0) == written_beyond(guarded, 0) (4)"},
                  {.test = "vsock.buffer_size_undersize",
                   .comparison = "Expected 0 (0) == written_beyond(guarded, 0) (4)"},
                  {.test = "vsock.connect_timeout_new_undersize",
                   .comparison = "Expected 0 (0) == written_beyond(guarded, 0) (4)"}}},
    {.fault = "vsock_buffer_size_zero",
     .failures = {{.test = "vsock.buffer_size_exact", .comparison = "Expected val (0) > 0 (0)"}}},
    {.fault = "getsockopt_wrong_level_succeeds",
     .failures = {{.test = "netlink.bad_level",
                   .comparison = "Expected -1 (-1) == getsockopt(self->fd, SOL_SOCKET + 1, "
                                 "NETLINK_PKTINFO, &val, &optlen) (0)"},
                  {.test = "vsock.bad_level",
                   .comparison = "Expected -1 (-1) == getsockopt(self->fd, SOL_SOCKET + 1, "
                                 "SO_VM_SOCKETS_BUFFER_SIZE, &val, &optlen) (0)"}}},
    {.fault = "valid_getsockopt_refused",
     .failures = {{.test = "netlink.pktinfo_exact",
                   .comparison = "Expected 0 (0) == getsockopt(self->fd, SOL_NETLINK, "
                                 "NETLINK_PKTINFO, &val, &optlen) (-1)"},
                  {.test = "netlink.pktinfo_oversize_clamped",
                   .comparison = "Expected 0 (0) == getsockopt(self->fd, SOL_NETLINK, "
                                 "NETLINK_PKTINFO, buf, &optlen) (-1)"},
                  {.test = "netlink.list_memberships_size_discovery",
                   .comparison = "Expected 0 (0) == getsockopt(self->fd, SOL_NETLINK, "
                                 "NETLINK_LIST_MEMBERSHIPS, &dummy, &optlen) (-1)"},
                  {.test = "netlink.list_memberships_full_read",
                   .comparison = "Expected 0 (0) == getsockopt(self->fd, SOL_NETLINK, "
                                 "NETLINK_LIST_MEMBERSHIPS, buf, &optlen) (-1)"},
                  {.test = "vsock.buffer_size_exact",
                   .comparison = "Expected 0 (0) == getsockopt(self->fd, AF_VSOCK, "
                                 "SO_VM_SOCKETS_BUFFER_SIZE, &val, &optlen) (-1)"},
                  {.test = "vsock.buffer_size_oversize_clamped",
                   .comparison = "Expected 0 (0) == getsockopt(self->fd, AF_VSOCK, "
                                 "SO_VM_SOCKETS_BUFFER_SIZE, buf, &optlen) (-1)"},
                  {.test = "vsock.connect_timeout_new_exact",
                   .comparison = "Expected 0 (0) == getsockopt(self->fd, AF_VSOCK, "
                                 "SO_VM_SOCKETS_CONNECT_TIMEOUT_NEW, &tv, &optlen) (-1)"},
                  {.test = "vsock.connect_timeout_new_oversize_clamped",
                   .comparison = "Expected 0 (0) == getsockopt(self->fd, AF_VSOCK, "
                                 "SO_VM_SOCKETS_CONNECT_TIMEOUT_NEW, buf, &optlen) (-1)"},
                  {.test = "vsock.connect_timeout_old_exact",
                   .comparison = "Expected 0 (0) == getsockopt(self->fd, AF_VSOCK, "
                                 "SO_VM_SOCKETS_CONNECT_TIMEOUT_OLD, &tv, &optlen) (-1)"}}},
    {.fault = "undersize_getsockopt_accepted",
     .failures = {{.test = "netlink.pktinfo_undersize",
                   .comparison = "Expected -1 (-1) == getsockopt(self->fd, SOL_NETLINK, "
                                 "NETLINK_PKTINFO, buf, &optlen) (0)"},
                  {.test = "vsock.buffer_size_undersize",
                   .comparison = "Expected -1 (-1) == getsockopt(self->fd, AF_VSOCK, "
                                 "SO_VM_SOCKETS_BUFFER_SIZE, buf, &optlen) (0)"},
                  {.test = "vsock.connect_timeout_new_undersize",
                   .comparison = "Expected -1 (-1) == getsockopt(self->fd, AF_VSOCK, "
                                 "SO_VM_SOCKETS_CONNECT_TIMEOUT_NEW, &val, &optlen) (0)"}}},
    {.fault = "unknown_optname_accepted",
     .failures =
         {{.test = "netlink.bad_optname",
           .comparison =
               "Expected -1 (-1) == getsockopt(self->fd, SOL_NETLINK, 0x7fff, &val, &optlen) (0)"},
          {.test = "vsock.bad_optname",
           .comparison =
               "Expected -1 (-1) == getsockopt(self->fd, AF_VSOCK, 0x7fff, &val, &optlen) (0)"}}},
    {.fault = "getsockopt_refusal_eopnotsupp",
     .failures =
         {{.test = "netlink.pktinfo_undersize", .comparison = "Expected EINVAL (22) == errno (95)"},
          {.test = "netlink.bad_level", .comparison = "Expected ENOPROTOOPT (92) == errno (95)"},
          {.test = "netlink.bad_optname", .comparison = "Expected ENOPROTOOPT (92) == errno (95)"},
          {.test = "vsock.buffer_size_undersize",
           .comparison = "Expected EINVAL (22) == errno (95)"},
          {.test = "vsock.bad_level", .comparison = "Expected ENOPROTOOPT (92) == errno (95)"},
          {.test = "vsock.bad_optname", .comparison = "Expected ENOPROTOOPT (92) == errno (95)"},
          {.test = "vsock.connect_timeout_new_undersize",
           .comparison = "Expected EINVAL (22) == errno (95)"}}},
    {.fault = "refused_getsockopt_zeroes_length",
     .failures =
         {{.test = "netlink.pktinfo_undersize",
           .comparison = "Expected sizeof(buf) (2) == optlen (0)"},
          {.test = "netlink.bad_level", .comparison = "Expected sizeof(val) (4) == optlen (0)"},
          {.test = "netlink.bad_optname", .comparison = "Expected sizeof(val) (4) == optlen (0)"},
          {.test = "vsock.buffer_size_undersize",
           .comparison = "Expected sizeof(buf) (4) == optlen (0)"},
          {.test = "vsock.bad_level", .comparison = "Expected sizeof(val) (8) == optlen (0)"},
          {.test = "vsock.bad_optname", .comparison = "Expected sizeof(val) (8) == optlen (0)"},
          {.test = "vsock.connect_timeout_new_undersize",
           .comparison = "Expected sizeof(val) (8) == optlen (0)"}}},
    {.fault = "getsockopt_length_short",
     .failures = {{.test = "netlink.pktinfo_exact",
                   .comparison = "Expected sizeof(int) (4) == optlen (3)"},
                  {.test = "netlink.pktinfo_oversize_clamped",
                   .comparison = "Expected sizeof(int) (4) == optlen (3)"},
                  {.test = "vsock.buffer_size_exact",
                   .comparison = "Expected sizeof(uint64_t) (8) == optlen (7)"},
                  {.test = "vsock.buffer_size_oversize_clamped",
                   .comparison = "Expected sizeof(uint64_t) (8) == optlen (7)"},
                  {.test = "vsock.connect_timeout_new_exact",
                   .comparison = "Expected sizeof(tv) (16) == optlen (15)"},
                  {.test = "vsock.connect_timeout_new_oversize_clamped",
                   .comparison =
                       "Expected sizeof(struct __kernel_sock_timeval) (16) == optlen (15)"},
                  {.test = "vsock.connect_timeout_old_exact",
                   .comparison = "Expected sizeof(tv) (16) == optlen (15)"}}},
    {.fault = "memberships_length=6",
     .failures = {{.test = "netlink.list_memberships_size_discovery",
                   .comparison = "Expected 0 (0) == optlen % sizeof(__u32) (2)"},
                  {.test = "netlink.list_memberships_full_read",
                   .comparison = "Expected 0 (0) == optlen % sizeof(__u32) (2)"}}},
    {.fault = "memberships_length=0",
     .failures = {{.test = "netlink.list_memberships_size_discovery",
                   .comparison = "Expected optlen (0) > 0 (0)"},
                  {.test = "netlink.list_memberships_full_read",
                   .comparison = "Expected optlen (0) > 0 (0)"}}},
    {.fault = "memberships_length=260",
     .failures = {{.test = "netlink.list_memberships_size_discovery",
                   .comparison = "Expected size (260) <= sizeof(short_read.buf) (256)"},
                  {.test = "netlink.list_memberships_full_read",
                   .comparison = "Expected optlen (260) <= sizeof(buf) (256)"}}},
    // The option's value is right and its length too: only the guard
    // bytes past the option show the rest of the caller's buffer written.
    {.fault = "getsockopt_fills_buffer",
     .failures = {{.test = "netlink.pktinfo_oversize_clamped",
                   .comparison = "Expected 0 (0) == written_beyond(guarded, sizeof(int)) (12)"},
                  {.test = "vsock.buffer_size_oversize_clamped",
                   .comparison = "Expected 0 (0) == written_beyond(guarded, sizeof(uint64_t)) (8)"},
                  {.test = "vsock.connect_timeout_new_oversize_clamped",
                   .comparison = "Expected 0 (0) == written_beyond(guarded, sizeof(struct "
                                 "__kernel_sock_timeval)) (16)"}}},
    // The right error and length, but a byte stored inside the buffer.
    {.fault = "refused_getsockopt_writes",
     .failures = {{.test = "netlink.pktinfo_undersize", .comparison = WROTE_ONE_BYTE},
                  {.test = "netlink.bad_level", .comparison = WROTE_ONE_BYTE},
                  {.test = "netlink.bad_optname", .comparison = WROTE_ONE_BYTE},
                  {.test = "vsock.buffer_size_undersize", .comparison = WROTE_ONE_BYTE},
                  {.test = "vsock.bad_level", .comparison = WROTE_ONE_BYTE},
                  {.test = "vsock.bad_optname", .comparison = WROTE_ONE_BYTE},
                  {.test = "vsock.connect_timeout_new_undersize", .comparison = WROTE_ONE_BYTE}}},
    // Each short option's refusal of a short length holds; the negative
    // one after it is served.
    {.fault = "negative_getsockopt_length_accepted",
     .failures = {{.test = "netlink.pktinfo_undersize", .comparison = NEGATIVE_LENGTH_SERVED},
                  {.test = "vsock.buffer_size_undersize", .comparison = NEGATIVE_LENGTH_SERVED},
                  {.test = "vsock.connect_timeout_new_undersize",
                   .comparison = NEGATIVE_LENGTH_SERVED}}},
    // Only a length that ends inside a word of the list shows it.
    {.fault = "memberships_partial_word",
     .failures = {{.test = "netlink.list_memberships_size_discovery",
                   .comparison = "Expected 0 (0) == written_beyond(short_read, size - 1) (1)"}}},
};

// Checks a fault from both sides: the tests in its row must fail with exactly the listed
// comparison, and every other test must pass. A new check in lenprobe that catches an existing
// fault thus makes this test fail until the row lists it.
TEST(Lenprobe, MisbehavingGetsockoptFailsWithTheCheckReport) {
  for (const FaultCase& c : GETSOCKOPT_FAULTS) {
    SCOPED_TRACE(c.fault);
    zt::RunResult r = zt::run({zt::program("lenprobe")}, {.shim = c.fault});
    // Built afresh for each fault by joining the reports in the order of the row, which has to be
    // the order in which the tests run.
    std::string err;
    for (const Failure& f : c.failures) {
      std::string name = f.test;
      // Drops the fixture and the dot: "netlink.bad_level" has its dot at 7, so the name is taken
      // from 8 and gives "bad_level". A name without a dot would be kept whole, since npos + 1
      // wraps to 0.
      err += zt::assertion_failure("lenprobe", name.substr(name.find('.') + 1), f.comparison);
    }
    // Compares full names, because a fault may hit bad_level in one fixture and not in the other.
    // It refers to the current row and is used only within this pass of the loop.
    auto failed = [&](const std::string& fixture, const std::string& test) {
      for (const Failure& f : c.failures)
        if (fixture + "." + test == f.test) return true;
      // Not in the row, so outcomes() gives the test its default verdict, a pass.
      return false;
    };
    EXPECT_EQ(stream(outcomes(failed, {.verdict = zt::Verdict::fail})), r.out);
    // Assertion reports contain the source line of the check. Masking it keeps edits elsewhere in
    // lenprobe from breaking the comparison.
    EXPECT_EQ(err, zt::mask_line_numbers(r.err));
    EXPECT_EQ(1, r.exit_code());
    // The output must stay well-formed TAP even when tests end early by an assertion.
    EXPECT_EQ(std::vector<std::string>{}, zt::tap_problems(r.out));
  }
}

// A harness that cannot watch a test must report it as failed, not as passed or skipped, even
// though the test's own checks have nothing to object to.
TEST(Lenprobe, EveryTestFailsWithoutProcessDescriptors) {
  // Given without a FIFO path, unlike in the harness's own test of this fault, so there is nothing
  // for the shim to wait for before it fails the call.
  zt::RunResult r = zt::run({zt::program("lenprobe")}, {.shim = "pidfd_open_fails"});
  std::string err;
  // The reports name the test without its fixture, so bad_level and bad_optname each occur twice,
  // once for each array. The spans give the two arrays a common type for the list.
  for (auto names :
       {std::span<const char* const>(NETLINK_TESTS), std::span<const char* const>(VSOCK_TESTS)})
    for (const char* t : names) err += std::string("# ") + t + ": unable to open pidfd\n";
  // The predicate names every test, so all 16 are expected to fail and the default verdict is not
  // used.
  EXPECT_EQ(stream(outcomes([](auto&, auto&) { return true; }, {.verdict = zt::Verdict::fail})),
            r.out);
  // Compared unmasked, because this message comes from the harness and not from a check, and has
  // no source line in it.
  EXPECT_EQ(err, r.err);
  EXPECT_EQ(1, r.exit_code());
}

}  // namespace
