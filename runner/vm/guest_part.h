// The guest part for a kernel's architecture: a directory with the static
// zute-init, programs.list and the static programs (built with
// -DZUTE_GUEST=ON), found once and its program list read once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/program_list.h"
#include "vm/kernel_image.h"

namespace zrun {

struct GuestPart {
  std::string dir;
  std::vector<Program> programs;  // its programs.list
};

// The guest part for arch: guest_dir when it is given, else a directory
// beside the runner ("guest-ARCH" in the program directory, or the program
// directory itself when it holds a zute-init for arch). Returns nothing
// with error set when none is usable.
std::optional<GuestPart> find_guest_part(const std::string& guest_dir, Arch arch,
                                         const std::string& program_dir, std::string& error);

// Why the named programs of the guest part cannot run in a kernel for arch
// (one that is missing, dynamically linked or built for another
// architecture), or "" when they all can.
std::string guest_programs_problem(const GuestPart& part, const std::vector<Program>& programs,
                                   Arch arch);

}  // namespace zrun
