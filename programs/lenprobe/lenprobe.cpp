// lenprobe: how getsockopt treats the option-length argument.
//
// For netlink and vsock sockets it checks a buffer of exactly the option's
// size, a larger one (the kernel must report the option's own size and
// write nothing past it), a smaller one (EINVAL, nothing written, length
// untouched; a negative length the same), a wrong level and a wrong option
// name (ENOPROTOOPT, nothing
// written, length untouched), and the size discovery of the netlink
// membership list, with a length of zero and with one a byte short of the
// list (the kernel fills only the whole words that fit and reports the full
// size). Every buffer but the exact ones lies between guard bytes, which
// show any byte written where it must not be. The full membership list must
// show the group the fixture joined.
// Needs no privilege; a socket family the kernel lacks makes its tests
// skip.
// <sys/socket.h> first: older kernel headers' <linux/vm_sockets.h> use
// struct sockaddr without declaring it.
#include <sys/socket.h>

#include <linux/netlink.h>
#include <linux/time_types.h>
#include <linux/types.h>
#include <linux/vm_sockets.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "harness/harness.h"

namespace {

struct SocketFixtureData {
  int fd;
};

// A caller's buffer of N bytes between guard bytes, every byte set to
// GUARD_FILL first.
constexpr size_t GUARD_BYTES = 16;
constexpr unsigned char GUARD_FILL = 0xa5;

template <size_t N>
struct Guarded {
  unsigned char before[GUARD_BYTES];
  char buf[N];
  unsigned char after[GUARD_BYTES];
  Guarded() { memset(static_cast<void*>(this), GUARD_FILL, sizeof *this); }
};

// How many bytes were written outside the first allowed bytes of the
// buffer (the guards included).
template <size_t N>
size_t written_beyond(const Guarded<N>& g, size_t allowed) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&g);
  size_t changed = 0;
  for (size_t i = 0; i < sizeof g; i++) {
    bool inside = i >= GUARD_BYTES && i < GUARD_BYTES + allowed;
    if (!inside && bytes[i] != GUARD_FILL) changed++;
  }
  return changed;
}

// A length that reads as a negative int is shorter than any option: the
// kernel must refuse it with EINVAL as it refuses a short one, write
// nothing and leave the length as it was.
template <size_t N>
void check_negative_length_refused(zute::Test* test, int fd, int level, int name,
                                   Guarded<N>& guarded) {
  socklen_t negative = static_cast<socklen_t>(-1);
  ASSERT_EQ(-1, getsockopt(fd, level, name, guarded.buf, &negative));
  ASSERT_EQ(EINVAL, errno);
  ASSERT_EQ(static_cast<socklen_t>(-1), negative);
  ASSERT_EQ(0, written_beyond(guarded, 0));
}

// Whether the membership bitmap (32-bit words, group g at bit g - 1) of len
// bytes lists group.
bool group_listed(const char* bitmap, socklen_t len, unsigned group) {
  size_t word = (group - 1) / 32;
  if ((word + 1) * sizeof(__u32) > len) return false;
  __u32 bits;
  memcpy(&bits, bitmap + word * sizeof bits, sizeof bits);
  return bits & (__u32{1} << ((group - 1) % 32));
}

// The multicast group the netlink fixture joins.
constexpr unsigned JOINED_GROUP = 1;

void netlink_setup(zute::Test* test, SocketFixtureData* self) {
  self->fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  if (self->fd < 0) zute::skip_test(test, "AF_NETLINK socket: %s", strerror(errno));
  int group = JOINED_GROUP;
  // On a skip the socket stays open: a skipped setup gets no teardown, and
  // the grandchild's exit closes it.
  if (setsockopt(self->fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) < 0)
    zute::skip_test(test, "NETLINK_ADD_MEMBERSHIP: %s", strerror(errno));
}

void vsock_setup(zute::Test* test, SocketFixtureData* self) {
  self->fd = socket(AF_VSOCK, SOCK_STREAM, 0);
  if (self->fd < 0) zute::skip_test(test, "AF_VSOCK socket: %s", strerror(errno));
}

void socket_teardown(zute::Test*, SocketFixtureData* self) {
  if (self->fd >= 0) close(self->fd);
}

}  // namespace

FIXTURE(netlink, SocketFixtureData, netlink_setup, socket_teardown);

TEST(netlink, pktinfo_exact) {
  int val = -1;
  socklen_t optlen = sizeof(val);
  ASSERT_EQ(0, getsockopt(self->fd, SOL_NETLINK, NETLINK_PKTINFO, &val, &optlen));
  ASSERT_EQ(sizeof(int), optlen);
  ASSERT_TRUE(val == 0 || val == 1);
}

TEST(netlink, pktinfo_oversize_clamped) {
  Guarded<16> guarded;
  auto& buf = guarded.buf;
  socklen_t optlen = sizeof(buf);
  ASSERT_EQ(0, getsockopt(self->fd, SOL_NETLINK, NETLINK_PKTINFO, buf, &optlen));
  ASSERT_EQ(sizeof(int), optlen);
  ASSERT_EQ(0, written_beyond(guarded, sizeof(int)));
}

TEST(netlink, pktinfo_undersize) {
  Guarded<2> guarded;
  auto& buf = guarded.buf;
  socklen_t optlen = sizeof(buf);
  ASSERT_EQ(-1, getsockopt(self->fd, SOL_NETLINK, NETLINK_PKTINFO, buf, &optlen));
  ASSERT_EQ(EINVAL, errno);
  ASSERT_EQ(sizeof(buf), optlen);
  ASSERT_EQ(0, written_beyond(guarded, 0));
  check_negative_length_refused(test, self->fd, SOL_NETLINK, NETLINK_PKTINFO, guarded);
}

TEST(netlink, list_memberships_size_discovery) {
  // Only the size is asked for: with a length of 0 the kernel must write
  // nothing here. The buffer has room all the same, because a sanitizer's
  // getsockopt wrapper assumes the reported length was written, and its
  // guard bytes show any byte the kernel wrote.
  Guarded<64> guarded;
  auto& dummy = guarded.buf;
  socklen_t optlen = 0;
  ASSERT_EQ(0, getsockopt(self->fd, SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, &dummy, &optlen));
  ASSERT_GT(optlen, 0);
  ASSERT_EQ(0, optlen % sizeof(__u32));
  ASSERT_EQ(0, written_beyond(guarded, 0));

  // A buffer one byte short of the list ends inside its last word: the
  // kernel fills only the whole words that fit, so writes nothing past the
  // length it was given, and again reports the size the list needs.
  const socklen_t size = optlen;
  Guarded<256> short_read;
  ASSERT_LE(size, sizeof(short_read.buf));
  optlen = size - 1;
  ASSERT_EQ(0,
            getsockopt(self->fd, SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, short_read.buf, &optlen));
  ASSERT_EQ(size, optlen);
  ASSERT_EQ(0, written_beyond(short_read, size - 1));
}

TEST(netlink, list_memberships_full_read) {
  char buf[256] = {};
  socklen_t optlen = sizeof(buf);
  ASSERT_EQ(0, getsockopt(self->fd, SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, buf, &optlen));
  ASSERT_GT(optlen, 0);
  ASSERT_LE(optlen, sizeof(buf));
  ASSERT_EQ(0, optlen % sizeof(__u32));
  ASSERT_TRUE(group_listed(buf, optlen, JOINED_GROUP));
}

TEST(netlink, bad_level) {
  Guarded<sizeof(int)> guarded;
  auto& val = guarded.buf;
  socklen_t optlen = sizeof(val);
  ASSERT_EQ(-1, getsockopt(self->fd, SOL_SOCKET + 1, NETLINK_PKTINFO, &val, &optlen));
  ASSERT_EQ(ENOPROTOOPT, errno);
  ASSERT_EQ(sizeof(val), optlen);
  ASSERT_EQ(0, written_beyond(guarded, 0));
}

TEST(netlink, bad_optname) {
  Guarded<sizeof(int)> guarded;
  auto& val = guarded.buf;
  socklen_t optlen = sizeof(val);
  ASSERT_EQ(-1, getsockopt(self->fd, SOL_NETLINK, 0x7fff, &val, &optlen));
  ASSERT_EQ(ENOPROTOOPT, errno);
  ASSERT_EQ(sizeof(val), optlen);
  ASSERT_EQ(0, written_beyond(guarded, 0));
}

FIXTURE(vsock, SocketFixtureData, vsock_setup, socket_teardown);

TEST(vsock, buffer_size_exact) {
  uint64_t val = 0;
  socklen_t optlen = sizeof(val);
  ASSERT_EQ(0, getsockopt(self->fd, AF_VSOCK, SO_VM_SOCKETS_BUFFER_SIZE, &val, &optlen));
  ASSERT_EQ(sizeof(uint64_t), optlen);
  ASSERT_GT(val, 0);
}

TEST(vsock, buffer_size_oversize_clamped) {
  Guarded<16> guarded;
  auto& buf = guarded.buf;
  socklen_t optlen = sizeof(buf);
  ASSERT_EQ(0, getsockopt(self->fd, AF_VSOCK, SO_VM_SOCKETS_BUFFER_SIZE, buf, &optlen));
  ASSERT_EQ(sizeof(uint64_t), optlen);
  ASSERT_EQ(0, written_beyond(guarded, sizeof(uint64_t)));
}

TEST(vsock, buffer_size_undersize) {
  Guarded<4> guarded;
  auto& buf = guarded.buf;
  socklen_t optlen = sizeof(buf);
  ASSERT_EQ(-1, getsockopt(self->fd, AF_VSOCK, SO_VM_SOCKETS_BUFFER_SIZE, buf, &optlen));
  ASSERT_EQ(EINVAL, errno);
  ASSERT_EQ(sizeof(buf), optlen);
  ASSERT_EQ(0, written_beyond(guarded, 0));
  check_negative_length_refused(test, self->fd, AF_VSOCK, SO_VM_SOCKETS_BUFFER_SIZE, guarded);
}

TEST(vsock, bad_level) {
  Guarded<sizeof(uint64_t)> guarded;
  auto& val = guarded.buf;
  socklen_t optlen = sizeof(val);
  ASSERT_EQ(-1, getsockopt(self->fd, SOL_SOCKET + 1, SO_VM_SOCKETS_BUFFER_SIZE, &val, &optlen));
  ASSERT_EQ(ENOPROTOOPT, errno);
  ASSERT_EQ(sizeof(val), optlen);
  ASSERT_EQ(0, written_beyond(guarded, 0));
}

TEST(vsock, bad_optname) {
  Guarded<sizeof(uint64_t)> guarded;
  auto& val = guarded.buf;
  socklen_t optlen = sizeof(val);
  ASSERT_EQ(-1, getsockopt(self->fd, AF_VSOCK, 0x7fff, &val, &optlen));
  ASSERT_EQ(ENOPROTOOPT, errno);
  ASSERT_EQ(sizeof(val), optlen);
  ASSERT_EQ(0, written_beyond(guarded, 0));
}

TEST(vsock, connect_timeout_new_exact) {
  struct __kernel_sock_timeval tv = {};
  socklen_t optlen = sizeof(tv);
  ASSERT_EQ(0, getsockopt(self->fd, AF_VSOCK, SO_VM_SOCKETS_CONNECT_TIMEOUT_NEW, &tv, &optlen));
  ASSERT_EQ(sizeof(tv), optlen);
}

TEST(vsock, connect_timeout_new_oversize_clamped) {
  Guarded<32> guarded;
  auto& buf = guarded.buf;
  socklen_t optlen = sizeof(buf);
  ASSERT_EQ(0, getsockopt(self->fd, AF_VSOCK, SO_VM_SOCKETS_CONNECT_TIMEOUT_NEW, buf, &optlen));
  ASSERT_EQ(sizeof(struct __kernel_sock_timeval), optlen);
  ASSERT_EQ(0, written_beyond(guarded, sizeof(struct __kernel_sock_timeval)));
}

TEST(vsock, connect_timeout_new_undersize) {
  Guarded<sizeof(uint64_t)> guarded;
  auto& val = guarded.buf;
  socklen_t optlen = sizeof(val);
  ASSERT_EQ(-1, getsockopt(self->fd, AF_VSOCK, SO_VM_SOCKETS_CONNECT_TIMEOUT_NEW, &val, &optlen));
  ASSERT_EQ(EINVAL, errno);
  ASSERT_EQ(sizeof(val), optlen);
  ASSERT_EQ(0, written_beyond(guarded, 0));
  check_negative_length_refused(test, self->fd, AF_VSOCK, SO_VM_SOCKETS_CONNECT_TIMEOUT_NEW,
                                guarded);
}

// The old form is the ABI's own timeval of two longs: 16 bytes for a
// 64-bit program, 8 for a 32-bit one (which a 64-bit kernel serves through
// its compat layer).
TEST(vsock, connect_timeout_old_exact) {
  struct __kernel_old_timeval tv = {};
  socklen_t optlen = sizeof(tv);
  ASSERT_EQ(0, getsockopt(self->fd, AF_VSOCK, SO_VM_SOCKETS_CONNECT_TIMEOUT_OLD, &tv, &optlen));
  ASSERT_EQ(sizeof(tv), optlen);
}

int main(int argc, char** argv) { return zute::run_all_tests(argc, argv); }
