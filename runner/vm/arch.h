// The architectures the runner boots kernels of, in one table: how an
// image of each is told apart, the qemu that runs it, the names Debian,
// KCIDB and LAVA give it, and the cross compiler its guest part is built
// with. Adding an architecture is a row here and its cross build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zrun {

struct ArchRow {
  const char* name;     // the runner's name: --arch, --guest-arch, guest-NAME, the console
  const char* debian;   // Debian's architecture: its packages and cross libraries
  const char* triplet;  // Debian's cross compiler is g++-TRIPLET (with '_' as '-')
  const char* unames;   // what uname -m says on it, space-separated
  const char* kcidb;    // the kernel's ARCH, as KCIDB names builds
  const char* lava;     // the arch of LAVA's qemu device type
  const char* kinds;    // the image kinds qemu boots for it, '|'-separated
  // qemu: its binary and Debian package, the machine, the CPU model under
  // TCG, the serial console's name in the guest, and the firmware (-bios)
  // when the machine needs one named.
  const char* qemu;
  const char* qemu_package;
  const char* machine;
  const char* tcg_cpu;
  const char* console;
  // The kernel's early console, so that a kernel that goes down before its
  // console driver is up (a corrupt image while it decompresses, an early
  // fault) still says why; nullptr where the console itself is early.
  const char* early_console = nullptr;
  const char* firmware;
  // The architecture whose programs this kernel also runs through its
  // compat layer (32-bit programs on a 64-bit kernel), or nullptr.
  const char* compat;
  // Another architecture whose machines run this one's under KVM with its
  // qemu (qemu-system-i386 on an x86_64 machine), or nullptr.
  const char* kvm_also_on = nullptr;
  // Why the guest has no huge pages under TCG (qemu's emulated CPU lacks
  // what the kernel needs for them), or nullptr when it has them.
  const char* tcg_no_huge_pages = nullptr;
};

// A handle on a row; rows live as long as the program.
using Arch = const ArchRow*;

const std::vector<ArchRow>& arch_rows();

// "x86_64": the row's name.
const char* arch_name(Arch arch);
// The row named name by its own name, Debian's or uname's ("amd64",
// "aarch64", "i686", "armv7l").
std::optional<Arch> parse_arch(std::string_view name);
// "x86_64, i386, arm64 and armhf": every row's name.
std::string arch_names();
// The rows as zute-run --arches prints them: a tab-separated line each of
// name, debian, triplet, qemu, qemu_package, kcidb, lava and compat ("-"
// for none), for the build and ./suite to read.
std::string format_arch_rows();
// Whether a kernel of kernel runs programs built for program.
bool arch_runs(Arch kernel, Arch program);
// Why a kernel of kernel cannot run programs of program ("an arm64 kernel
// runs arm64 and armhf programs, not i386 ones"), or "".
std::string programs_problem(Arch kernel, Arch program);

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
