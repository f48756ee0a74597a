// userfaultfd, which the programs open with the system call by number.
//
//   userfaultfd_eperm    userfaultfd fails EPERM (unprivileged use forbidden)
//   userfaultfd_enosys   userfaultfd fails ENOSYS (not built into the kernel)
//   userfaultfd_einval   userfaultfd fails EINVAL (any other refusal)
#include <sys/syscall.h>

#include <cerrno>

#include "shim.h"

namespace {

struct Refusal {
  const char* fault;
  int err;
};

constexpr Refusal refusals[] = {
    {.fault = "userfaultfd_eperm", .err = EPERM},
    {.fault = "userfaultfd_enosys", .err = ENOSYS},
    {.fault = "userfaultfd_einval", .err = EINVAL},
};

bool userfaultfd_hook(long nr, const long*, long* result) {
  if (nr != SYS_userfaultfd) return false;
  for (const Refusal& r : refusals)
    if (shim::fault(r.fault)) {
      *result = shim::fail_with(r.err);
      return true;
    }
  return false;
}

const shim::SyscallHookRegistration userfaultfd_registration{userfaultfd_hook};

}  // namespace
