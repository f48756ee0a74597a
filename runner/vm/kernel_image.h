// What a kernel image is, read from the image itself, and what a guest
// program is built for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fd/unique_fd.h"

namespace zrun {

enum class Arch { x86_64, arm64 };

const char* arch_name(Arch arch);  // "x86_64", "arm64"
// "x86_64"/"amd64" and "arm64"/"aarch64".
std::optional<Arch> parse_arch(const std::string& name);

struct KernelImage {
  Arch arch;
  std::string kind;  // "bzImage", "Image", "gzip-compressed Image"
  // The image as the boot loader takes it: the file itself, or a memory
  // file holding it decompressed. Read once: qemu reads it from here.
  UniqueFd fd;
  uint64_t size = 0;
  std::string release;  // the kernel's release (uname -r), when the image says
};

// A memory file holding data (-1 on failure), for qemu to read as
// /proc/self/fd/N: a run leaves no files behind.
UniqueFd memory_file(const char* name, const std::string& data);

// Tells an x86 bzImage (the "HdrS" boot header at 0x202) or an arm64 Image
// ("ARM\x64" at 0x38), also gzip-compressed, from its first bytes; only a
// compressed image is read whole. Returns nothing, with error saying why,
// for a file that cannot be read, is none of these, or is shorter than its
// own header says (a truncated copy): such an image would not boot, and
// qemu would only show it by waiting. The release is read from the x86
// boot header's version string, or from an arm64 image's "Linux version"
// banner.
std::optional<KernelImage> read_kernel_image(const std::string& path, std::string& error);

// The architecture of an ELF executable and whether it is statically linked
// (no program interpreter); nothing for a file that is not an ELF
// executable of a known architecture.
struct ElfInfo {
  Arch arch;
  bool is_static;
};
std::optional<ElfInfo> read_elf_info(const std::string& path);

}  // namespace zrun
