// How kernel images and executables of each architecture (base/arch.h) are
// told apart from their first bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/arch.h"

namespace zrun {

// What the first bytes of a kernel image say it is.
struct ImageHead {
  std::string arch;  // the architecture's name (a row's, or another's such as "mips"), or ""
  std::string kind;  // "bzImage", "Image", "zImage", "ELF vmlinux", "EFI Image", "s390 image"
  // The size the headers say the image has (0: they do not say): a
  // shorter file is a truncated copy.
  uint64_t size = 0;
  std::string release;  // when the headers point at it (the x86 boot header)
  bool gzip = false;    // gzip data: decompress and look again
};

// The bytes read of an image's start: every header looked at lies in them
// (the s390 entry point's mark is at 64 KiB).
constexpr size_t IMAGE_HEAD = 0x10400;

// Tells a kernel image's kind and architecture from its head: an x86 boot
// header (x86_64 or i386 from its load flags), an arm64 or RISC-V Image, an
// ARM zImage, an s390 image, an ELF file (machine, class and byte order),
// an EFI/PE file (machine), or gzip data. Nothing when it is none of these.
std::optional<ImageHead> recognise_image(std::string_view head);

// Why an image of the kind and architecture in head cannot be booted here
// ("an s390x kernel: this suite boots ..."), or "" when a row boots it.
std::string unbootable(const ImageHead& head);

// The row of an ELF executable's header (machine, class, byte order), or
// nothing for another architecture or no ELF header.
std::optional<Arch> elf_arch(std::string_view header);

}  // namespace zrun
