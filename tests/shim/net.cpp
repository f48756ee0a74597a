// Sockets and process descriptors.
//
//   no_netlink, no_vsock          socket() of that family fails EAFNOSUPPORT
//   netlink_membership_refused    NETLINK_ADD_MEMBERSHIP fails EPERM
//   getsockopt_unclamped          a successful getsockopt leaves optlen as passed
//   getsockopt_unwritten          a successful getsockopt leaves the buffer as passed
//   vsock_buffer_size_zero        SO_VM_SOCKETS_BUFFER_SIZE reads as 0
//   getsockopt_wrong_level_succeeds  level SOL_SOCKET + 1 succeeds, nothing written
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

extern "C" int getsockopt(int fd, int level, int name, void* val, socklen_t* len) {
  static auto next = shim::real<int (*)(int, int, int, void*, socklen_t*)>("getsockopt");
  if (level == SOL_SOCKET + 1 && shim::fault("getsockopt_wrong_level_succeeds")) return 0;
  if (!val || !len) return next(fd, level, name, val, len);
  socklen_t len_in = *len;
  unsigned char saved[256];
  size_t saved_len = len_in < sizeof saved ? len_in : sizeof saved;
  memcpy(saved, val, saved_len);
  int ret = next(fd, level, name, val, len);
  if (ret != 0) return ret;
  if (shim::fault("getsockopt_unclamped")) *len = len_in;
  if (shim::fault("getsockopt_unwritten")) memcpy(val, saved, saved_len);
  if (level == AF_VSOCK && name == SO_VM_SOCKETS_BUFFER_SIZE &&
      shim::fault("vsock_buffer_size_zero"))
    memset(val, 0, *len);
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
