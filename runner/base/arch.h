// The architectures the runner knows, in one table: the names uname,
// Debian, KCIDB and LAVA give each, the qemu that runs its kernels, and the
// cross compiler its programs are built with. Every room names an
// architecture from here; adding one is a row and its cross build.
#pragma once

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

// The image kinds qemu boots for arch ("bzImage").
std::vector<std::string_view> arch_kinds(Arch arch);
// An architecture's name after "a" or "an", as it is said ("an s390x", "a
// mips").
std::string with_article(std::string_view name);

// The architecture as KCIDB names builds (the row's kcidb: "aarch64" is
// "arm64", "i686" "i386", "ppc64le" "powerpc"); another name, made of
// lower-case letters, digits and '_', for a machine without a row.
std::string kcidb_arch_name(std::string_view machine);

}  // namespace zrun
