#include "vm/arch.h"

#include <elf.h>

#include <algorithm>

#include "base/text.h"
#include "vm/elf.h"

namespace zrun {
namespace {

// Every Linux architecture an image can name, row or not: its ELF
// machine, class and byte order, and its EFI/PE machine (0: none).
struct Known {
  const char* name;
  uint16_t elf;
  uint8_t elf_class;
  uint8_t elf_data;
  uint16_t pe;
};
constexpr Known KNOWN[] = {
    {"x86_64", EM_X86_64, ELFCLASS64, ELFDATA2LSB, 0x8664},
    {"i386", EM_386, ELFCLASS32, ELFDATA2LSB, 0x014c},
    {"arm64", EM_AARCH64, ELFCLASS64, ELFDATA2LSB, 0xaa64},
    {"armhf", EM_ARM, ELFCLASS32, ELFDATA2LSB, 0x01c2},
    {"armeb", EM_ARM, ELFCLASS32, ELFDATA2MSB, 0},
    {"riscv64", EM_RISCV, ELFCLASS64, ELFDATA2LSB, 0x5064},
    {"riscv32", EM_RISCV, ELFCLASS32, ELFDATA2LSB, 0x5032},
    {"ppc64le", EM_PPC64, ELFCLASS64, ELFDATA2LSB, 0},
    {"ppc64", EM_PPC64, ELFCLASS64, ELFDATA2MSB, 0},
    {"powerpc", EM_PPC, ELFCLASS32, ELFDATA2MSB, 0},
    {"s390x", EM_S390, ELFCLASS64, ELFDATA2MSB, 0},
    {"s390", EM_S390, ELFCLASS32, ELFDATA2MSB, 0},
    {"mips64el", EM_MIPS, ELFCLASS64, ELFDATA2LSB, 0},
    {"mips64", EM_MIPS, ELFCLASS64, ELFDATA2MSB, 0},
    {"mipsel", EM_MIPS, ELFCLASS32, ELFDATA2LSB, 0},
    {"mips", EM_MIPS, ELFCLASS32, ELFDATA2MSB, 0},
    {"loongarch64", EM_LOONGARCH, ELFCLASS64, ELFDATA2LSB, 0x6264},
    {"sparc64", EM_SPARCV9, ELFCLASS64, ELFDATA2MSB, 0},
    {"sparc", EM_SPARC, ELFCLASS32, ELFDATA2MSB, 0},
    {"alpha", EM_ALPHA, ELFCLASS64, ELFDATA2LSB, 0},
    {"hppa", EM_PARISC, ELFCLASS32, ELFDATA2MSB, 0},
    {"hppa64", EM_PARISC, ELFCLASS64, ELFDATA2MSB, 0},
    {"m68k", EM_68K, ELFCLASS32, ELFDATA2MSB, 0},
    {"sh4", EM_SH, ELFCLASS32, ELFDATA2LSB, 0},
    {"ia64", EM_IA_64, ELFCLASS64, ELFDATA2LSB, 0x0200},
};

bool at(std::string_view data, size_t offset, std::string_view magic) {
  return data.size() >= offset + magic.size() && data.substr(offset, magic.size()) == magic;
}

uint64_t le(std::string_view data, size_t offset, size_t bytes) {
  return number_at(data, offset, bytes, false);
}

// "6.1.0-28-amd64" at the start of "6.1.0-28-amd64 (builder@host) #1 ...".
std::string first_word(std::string_view text) {
  size_t end = text.find_first_of(std::string_view(" \0\n", 3));
  return std::string(text.substr(0, std::min(end, size_t{64})));
}

// An x86 bzImage: the setup sectors after the boot sector, then the
// protected-mode kernel (syssize, in 16-byte units). Its load flags
// (boot protocol 2.12 on) say whether the kernel is 64-bit; a kernel
// without the flag, or older than the flag, is a 32-bit one. The header
// points at the kernel's version string.
ImageHead bzimage(std::string_view head) {
  ImageHead h;
  h.kind = "bzImage";
  uint64_t protocol = le(head, 0x206, 2), setup_sects = le(head, 0x1f1, 1);
  constexpr uint64_t XLF_KERNEL_64 = 1;
  bool is_64 = protocol >= 0x20c && (le(head, 0x236, 2) & XLF_KERNEL_64);
  h.arch = is_64 ? "x86_64" : "i386";
  h.size = ((setup_sects ? setup_sects : 4) + 1) * 512 + le(head, 0x1f4, 4) * 16;
  if (uint64_t pointer = le(head, 0x20e, 2); pointer && pointer + 0x200 < head.size())
    h.release = first_word(head.substr(pointer + 0x200));
  return h;
}

// The size an image with an EFI stub says it has: the end of its last PE
// section's data; 0 when it has no PE header to say. machine: the PE
// header's machine.
uint64_t pe_size(std::string_view head, uint64_t* machine = nullptr) {
  if (!at(head, 0, "MZ")) return 0;
  uint64_t pe = le(head, 0x3c, 4);
  if (pe + 24 > head.size() || !at(head, pe, std::string_view("PE\0\0", 4))) return 0;
  if (machine) *machine = le(head, pe + 4, 2);
  uint64_t sections = le(head, pe + 6, 2), optional = le(head, pe + 20, 2);
  uint64_t end = 0;
  for (uint64_t i = 0; i < sections; i++) {
    uint64_t at = pe + 24 + optional + i * 40;
    if (at + 40 > head.size()) return 0;
    end = std::max(end, le(head, at + 20, 4) + le(head, at + 16, 4));
  }
  return end;
}

// An ELF file: its architecture from machine, class and byte order, its
// size from the section header table at its end.
ImageHead elf(std::string_view head) {
  ImageHead h;
  std::string why;
  std::optional<ElfHeader> eh = read_elf_header(head, why);
  if (!eh) {
    h.kind = "ELF file (" + why + ")";
    return h;
  }
  h.kind = "ELF vmlinux";
  for (const Known& k : KNOWN)
    if (k.elf == eh->machine && k.elf_class == eh->elf_class && k.elf_data == eh->elf_data)
      h.arch = k.name;
  if (h.arch.empty()) h.kind = "ELF file for machine " + std::to_string(eh->machine);
  if (eh->shoff) h.size = eh->shoff + uint64_t{eh->shentsize} * eh->shnum;
  return h;
}

}  // namespace

std::optional<ImageHead> recognise_image(std::string_view head) {
  if (at(head, 0x1fe, "\x55\xaa") && at(head, 0x202, "HdrS")) return bzimage(head);
  ImageHead h;
  if (at(head, 0x38, "ARM\x64") || at(head, 0x38, "RSC\x05")) {
    uint64_t machine = 0;
    h.size = pe_size(head, &machine);
    h.arch = at(head, 0x38, "ARM\x64") ? "arm64" : machine == 0x5032 ? "riscv32" : "riscv64";
    h.kind = "Image";
    return h;
  }
  if (le(head, 0x24, 4) == 0x016f2818) {
    h.arch = "armhf";
    h.kind = "zImage";
    uint64_t start = le(head, 0x28, 4), end = le(head, 0x2c, 4);
    if (end > start) h.size = end - start;
    return h;
  }
  // The s390 kernel's entry point, at 64 KiB, carries this mark.
  if (at(head, 0x10008, "S390EP")) {
    h.arch = "s390x";
    h.kind = "s390 image";
    return h;
  }
  if (at(head, 0, ELFMAG) && head.size() > EI_DATA) return elf(head);
  if (uint64_t machine = 0; pe_size(head, &machine)) {
    h.kind = "EFI Image";
    for (const Known& k : KNOWN)
      if (k.pe == machine) h.arch = k.name;
    if (h.arch.empty()) h.kind = "EFI file for machine " + std::to_string(machine);
    h.size = pe_size(head);
    return h;
  }
  if (at(head, 0, "\x1f\x8b")) {
    h.kind = "gzip data";
    h.gzip = true;
    return h;
  }
  return std::nullopt;
}

std::string unbootable(const ImageHead& head) {
  std::string boots = "this suite boots " + arch_names() + " kernels";
  if (head.arch.empty()) return "a kernel of an unknown architecture (" + head.kind + "): " + boots;
  std::optional<Arch> row = parse_arch(head.arch);
  if (!row) return with_article(head.arch) + " kernel (" + head.kind + "): " + boots;
  std::vector<std::string_view> kinds = arch_kinds(*row);
  if (std::find(kinds.begin(), kinds.end(), head.kind) != kinds.end()) return "";
  std::string as;
  for (size_t i = 0; i < kinds.size(); i++)
    as += std::string(i ? " or " : "") + std::string(kinds[i]);
  return with_article(head.arch) + " " + head.kind + ": qemu boots " + head.arch + " kernels as " +
         as + " here";
}

std::optional<Arch> elf_arch(std::string_view header) {
  if (!at(header, 0, ELFMAG) || header.size() < 20) return std::nullopt;
  std::optional<ImageHead> h = recognise_image(header);
  return h ? parse_arch(h->arch) : std::nullopt;
}

}  // namespace zrun
