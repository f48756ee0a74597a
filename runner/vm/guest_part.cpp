/*
 * Chooses the directory that supplies the guest's init and programs, and tests whether those files
 * can run on the kernel's architecture. The first candidate directory that passes has its program
 * list read and is returned with it. That search examines zute-init alone among the executables;
 * guest_programs_problem later puts the chosen programs through the same ELF test. Problems travel
 * as strings, where an empty one means there is none.
 */
#include "vm/guest_part.h"

#include "base/file_reader.h"

namespace zrun {
namespace {

// Why path cannot run as a guest program for arch, or "" when it can.
std::string guest_program_problem(const std::string& path, Arch arch) {
  std::optional<ElfInfo> info = read_elf_info(path);
  if (!info) return path + " is missing or not an executable for " + arch_names();
  if (info->arch != arch) return path + " is built for " + arch_name(info->arch);
  // The initramfs gets no dynamic loader or shared libraries, so a program with an interpreter
  // could not start there.
  if (!info->is_static) return path + " is not statically linked";
  return "";
}

// Why dir cannot serve as the guest part for arch, or "" when it can.
std::string guest_dir_problem(const std::string& dir, Arch arch) {
  std::string init = dir + "/zute-init";
  // Tested apart from the ELF check, whose message cannot tell a missing file from an unsuitable
  // one.
  if (!is_regular_file(init)) return init + " does not exist";
  if (std::string problem = guest_program_problem(init, arch); !problem.empty()) return problem;
  if (!is_regular_file(dir + "/programs.list")) return dir + "/programs.list does not exist";
  return "";
}

}  // namespace

std::optional<GuestPart> find_guest_part(const std::string& guest_dir, Arch arch,
                                         const std::string& program_dir, std::string& error) {
  std::vector<std::string> candidates;
  // A directory given by the caller is the sole candidate: when it fails, nothing beside the
  // runner is tried instead.
  if (!guest_dir.empty())
    candidates = {guest_dir};
  else
    candidates = {program_dir + "/guest-" + arch_name(arch), program_dir};
  std::string why;
  for (const std::string& dir : candidates) {
    std::string problem = guest_dir_problem(dir, arch);
    if (problem.empty()) {
      std::optional<std::vector<Program>> programs = read_program_list(dir, error);
      // A list that cannot be read ends the search, even with a candidate left.
      if (!programs) return std::nullopt;
      return GuestPart{dir, std::move(*programs)};
    }
    why += (why.empty() ? "" : "; ") + problem;
  }
  error = std::string("no guest part for ") + arch_name(arch) + ": " + why +
          " (build one with -DZUTE_GUEST=ON, for another architecture than this machine's "
          "with the toolchain file cmake/cross-linux-gnu.cmake and -DZUTE_CROSS_TRIPLET=" +
          arch->triplet + ", and name its bin directory with --guest DIR)";
  return std::nullopt;
}

std::string guest_programs_problem(const GuestPart& part, const std::vector<Program>& programs,
                                   Arch arch) {
  for (const Program& p : programs) {
    std::string problem = guest_program_problem(part.dir + "/" + p.name, arch);
    if (!problem.empty())
      return problem + " (the guest part needs static programs for " + arch_name(arch) +
             ": build them with -DZUTE_GUEST=ON)";
  }
  return "";
}

}  // namespace zrun
