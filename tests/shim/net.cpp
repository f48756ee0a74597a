// Sockets and process descriptors.
//
//   no_netlink, no_vsock          socket() of that family fails EAFNOSUPPORT
//   netlink_membership_refused    NETLINK_ADD_MEMBERSHIP fails EPERM
//   getsockopt_unclamped          a successful getsockopt leaves optlen as passed
//   getsockopt_unwritten          a successful getsockopt leaves the buffer as passed
//   vsock_buffer_size_zero        SO_VM_SOCKETS_BUFFER_SIZE reads as 0
//   getsockopt_wrong_level_succeeds  level SOL_SOCKET + 1 succeeds, nothing written
//   valid_getsockopt_refused      a getsockopt the kernel answers fails ENOPROTOOPT
//   undersize_getsockopt_accepted a getsockopt refused with EINVAL (a buffer
//                                 smaller than the option) succeeds, nothing written
//   unknown_optname_accepted      a getsockopt at the socket's own level refused
//                                 with ENOPROTOOPT (an unknown name) succeeds
//   getsockopt_refusal_eopnotsupp a refused getsockopt fails EOPNOTSUPP instead
//   refused_getsockopt_zeroes_length  a refused getsockopt sets the length to 0
//   getsockopt_length_short       a successful getsockopt of a fixed-size option
//                                 reports one byte less than the kernel did
//   memberships_length=N          NETLINK_LIST_MEMBERSHIPS reports N as the length
//   getsockopt_overrun            a getsockopt given a length of 0, or one shorter
//                                 than the option (refused with EINVAL), writes 4
//                                 bytes of 0x01 just past that length
//   getsockopt_fills_buffer       a successful getsockopt given more room than the
//                                 option writes 0x01 over the caller's bytes past
//                                 the length it reports, as a kernel that copied
//                                 the caller's whole length would
//   refused_getsockopt_writes     a refused getsockopt writes 0x01 over the first
//                                 byte of a buffer of at least one, as a kernel
//                                 that stored the value before its checks would
//   memberships_partial_word      a NETLINK_LIST_MEMBERSHIPS getsockopt whose
//                                 length ends inside a word of the list writes
//                                 that whole word (0x01 past the length), as a
//                                 loop that takes a word that only partly fits
//   negative_getsockopt_length_accepted
//                                 a getsockopt whose length reads as a negative
//                                 int (refused with EINVAL) is served as if the
//                                 length were large: the option is written and
//                                 its size reported, as by a kernel that
//                                 compared the length as unsigned
//   pidfd_open_fails              pidfd_open fails ENOSYS
//   pidfd_open_fails=FIFO         the same, once a byte has been read from the FIFO
//                                 (the caller's child writes it when it is ready)
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/vm_sockets.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "shim.h"

extern "C" int socket(int domain, int type, int protocol) {
  static auto next = shim::real<int (*)(int, int, int)>("socket");
  if (domain == AF_NETLINK && shim::fault("no_netlink")) return shim::fail_with(EAFNOSUPPORT);
  if (domain == AF_VSOCK && shim::fault("no_vsock")) return shim::fail_with(EAFNOSUPPORT);
  return next(domain, type, protocol);
}

extern "C" int setsockopt(int fd, int level, int name, const void* val, socklen_t len) {
  static auto next = shim::real<int (*)(int, int, int, const void*, socklen_t)>("setsockopt");
  if (level == SOL_NETLINK && name == NETLINK_ADD_MEMBERSHIP &&
      shim::fault("netlink_membership_refused"))
    return shim::fail_with(EPERM);
  return next(fd, level, name, val, len);
}

namespace {

// The length a refused call of a getsockopt misbehaviour leaves, and its
// result: the kernel's answer changed as the named faults say.
int refused_getsockopt(int level, int err, void* val, socklen_t len_in, socklen_t* len) {
  if (len_in > 0 && shim::fault("refused_getsockopt_writes")) memset(val, 0x01, 1);
  bool own_level = level == SOL_NETLINK || level == AF_VSOCK;
  if (err == EINVAL && shim::fault("undersize_getsockopt_accepted")) return 0;
  if (err == ENOPROTOOPT && own_level && shim::fault("unknown_optname_accepted")) return 0;
  if (len && shim::fault("refused_getsockopt_zeroes_length")) *len = 0;
  if (shim::fault("getsockopt_refusal_eopnotsupp")) err = EOPNOTSUPP;
  return shim::fail_with(err);
}

}  // namespace

extern "C" int getsockopt(int fd, int level, int name, void* val, socklen_t* len) {
  static auto next = shim::real<int (*)(int, int, int, void*, socklen_t*)>("getsockopt");
  if (level == SOL_SOCKET + 1 && shim::fault("getsockopt_wrong_level_succeeds")) return 0;
  if (!val || !len) return next(fd, level, name, val, len);
  socklen_t len_in = *len;
  // A length the kernel reads as a negative int: the caller's buffer has
  // no size the shim may rely on.
  bool negative = static_cast<int>(len_in) < 0;
  if (negative && shim::fault("negative_getsockopt_length_accepted")) {
    unsigned char value[256];
    socklen_t served = sizeof value;
    int ret = next(fd, level, name, value, &served);
    if (ret == 0) {
      memcpy(val, value, served);
      *len = served;
    }
    return ret;
  }
  unsigned char saved[256];
  size_t saved_len = len_in <= sizeof saved ? len_in : 0;
  memcpy(saved, val, saved_len);
  int ret = next(fd, level, name, val, len);
  if (shim::fault("getsockopt_overrun") && !negative &&
      (len_in == 0 || (ret != 0 && errno == EINVAL))) {
    int saved_errno = errno;
    memset(static_cast<char*>(val) + len_in, 0x01, 4);
    errno = saved_errno;
  }
  if (ret != 0) return refused_getsockopt(level, errno, val, len_in, len);
  if (shim::fault("valid_getsockopt_refused")) return shim::fail_with(ENOPROTOOPT);
  bool memberships = level == SOL_NETLINK && name == NETLINK_LIST_MEMBERSHIPS;
  if (shim::fault("getsockopt_unclamped")) *len = len_in;
  if (shim::fault("getsockopt_unwritten")) memcpy(val, saved, saved_len);
  if (len_in > *len && shim::fault("getsockopt_fills_buffer"))
    memset(static_cast<char*>(val) + *len, 0x01, len_in - *len);
  if (memberships && len_in < *len && len_in % sizeof(__u32) &&
      shim::fault("memberships_partial_word"))
    memset(static_cast<char*>(val) + len_in, 0x01, sizeof(__u32) - len_in % sizeof(__u32));
  if (level == AF_VSOCK && name == SO_VM_SOCKETS_BUFFER_SIZE &&
      shim::fault("vsock_buffer_size_zero"))
    memset(val, 0, *len);
  if (!memberships && *len > 0 && shim::fault("getsockopt_length_short")) *len -= 1;
  if (const char* length = shim::fault_value("memberships_length"); length && memberships)
    *len = static_cast<socklen_t>(strtoul(length, nullptr, 10));
  return ret;
}

namespace {

bool pidfd_open_hook(long nr, const long*, long* result) {
  if (nr != SYS_pidfd_open || !shim::fault("pidfd_open_fails")) return false;
  if (const char* fifo = shim::fault_value("pidfd_open_fails")) {
    // Opening a FIFO to read blocks until a writer opens it; the read then
    // waits for its byte.
    static auto real_open = shim::real<int (*)(const char*, int, ...)>("open");
    int fd = real_open(fifo, O_RDONLY | O_CLOEXEC);
    char byte;
    if (fd >= 0) {
      while (read(fd, &byte, 1) == -1 && errno == EINTR) {
      }
      close(fd);
    }
  }
  *result = shim::fail_with(ENOSYS);
  return true;
}

const shim::SyscallHookRegistration pidfd_open_registration{pidfd_open_hook};

}  // namespace

extern "C" int pidfd_open(pid_t pid, unsigned int flags) {
  long args[6] = {pid, static_cast<long>(flags)};
  long result;
  if (pidfd_open_hook(SYS_pidfd_open, args, &result)) return static_cast<int>(result);
  return static_cast<int>(shim::real_syscall(SYS_pidfd_open, args));
}
