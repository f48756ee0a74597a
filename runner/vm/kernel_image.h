// What a kernel image is, read from the image itself, and what a guest
// program is built for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fd/unique_fd.h"
#include "vm/arch.h"

namespace zrun {

struct KernelImage {
  Arch arch;
  std::string kind;  // "bzImage", "Image", "gzip-compressed Image", "zImage", ...
  // The image as the boot loader takes it: the file itself, or a memory
  // file holding it decompressed. Read once: qemu reads it from here.
  UniqueFd fd;
  uint64_t size = 0;
  std::string release;  // the kernel's release (uname -r), when the image says
  // Its "Linux version ..." banner line, when the image carries it
  // uncompressed (or was decompressed here): it names the compiler too.
  std::string banner;
};

// A memory file holding data (-1 on failure), for qemu to read as
// /proc/self/fd/N: a run leaves no files behind.
UniqueFd memory_file(const char* name, const std::string& data);

// Tells the image's kind and architecture from its first bytes
// (recognise_image), also gzip-compressed; only a compressed image is read
// whole. Returns nothing, with error saying why, for a file that cannot be
// read, is no kernel image, is a kernel of an architecture without a row
// or of a kind qemu does not boot for it, or is shorter than its own
// header says (a truncated copy): such an image would not boot, and qemu
// would only show it by waiting. The release is read from the x86 boot
// header's version string, or from the image's "Linux version" banner when
// it carries one uncompressed.
std::optional<KernelImage> read_kernel_image(const std::string& path, std::string& error);

// The architecture of an ELF executable (32- or 64-bit, either byte order)
// and whether it is statically linked (no program interpreter); nothing for
// a file that is not an ELF executable of an architecture with a row.
struct ElfInfo {
  Arch arch;
  bool is_static;
};
std::optional<ElfInfo> read_elf_info(const std::string& path);

}  // namespace zrun
