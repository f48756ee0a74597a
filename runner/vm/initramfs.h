// The initramfs a booted kernel runs the suite from: zute-init as /init,
// the chosen programs, the kernel modules they need and the guest's
// configuration (guestlink.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "process/process.h"
#include "vm/guest_part.h"
#include "vm/modules.h"

namespace zrun {

// The cpio archive, or nothing with error set when a file of the guest
// part cannot be read.
std::optional<std::string> pack_initramfs(const GuestPart& part, const ModulePick& modules,
                                          const std::vector<Program>& programs,
                                          const Limits& limits, std::string& error);

}  // namespace zrun
