// userfaultfd, which the programs open with the system call by number.
//
//   userfaultfd_eperm    userfaultfd fails EPERM (unprivileged use forbidden)
//   userfaultfd_enosys   userfaultfd fails ENOSYS (not built into the kernel)
//   userfaultfd_einval   userfaultfd fails EINVAL (any other refusal)
//   uffd_survives_mremap a range mremap moves is registered again, in
//                        missing mode, with the last userfaultfd opened: a
//                        kernel whose registration survives the move
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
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

int last_uffd = -1;

bool userfaultfd_hook(long nr, const long* args, long* result) {
  if (nr != SYS_userfaultfd) return false;
  for (const Refusal& r : refusals)
    if (shim::fault(r.fault)) {
      *result = shim::fail_with(r.err);
      return true;
    }
  if (!shim::fault("uffd_survives_mremap")) return false;
  *result = shim::real_syscall(nr, args);
  if (*result >= 0) last_uffd = static_cast<int>(*result);
  return true;
}

bool mremap_hook(long nr, const long* args, long* result) {
  if (nr != SYS_mremap || last_uffd < 0 || !shim::fault("uffd_survives_mremap")) return false;
  *result = shim::real_syscall(nr, args);
  if (reinterpret_cast<void*>(*result) == MAP_FAILED) return true;
  uffdio_register reg = {};
  reg.range = {.start = static_cast<unsigned long>(*result),
               .len = static_cast<unsigned long>(args[2])};
  reg.mode = UFFDIO_REGISTER_MODE_MISSING;
  ioctl(last_uffd, UFFDIO_REGISTER, &reg);
  return true;
}

const shim::SyscallHookRegistration userfaultfd_registration{userfaultfd_hook};
const shim::SyscallHookRegistration mremap_registration{mremap_hook};

}  // namespace
