#include "vm/arch.h"

#include <elf.h>

#include <algorithm>

#include "base/text.h"
#include "vm/elf.h"

namespace zrun {
namespace {

// Pointer authentication the way qemu implements it itself is much faster
// to emulate than the architected algorithm.
const std::vector<ArchRow> ROWS = {
    {.name = "x86_64",
     .debian = "amd64",
     .triplet = "x86_64-linux-gnu",
     .unames = "x86_64",
     .kcidb = "x86_64",
     .lava = "amd64",
     .kinds = "bzImage",
     .qemu = "qemu-system-x86_64",
     .qemu_package = "qemu-system-x86",
     .machine = "pc",
     .tcg_cpu = "max",
     .console = "ttyS0",
     .early_console = "earlyprintk=serial,ttyS0,115200",
     .firmware = nullptr,
     .compat = "i386"},
    {.name = "i386",
     .debian = "i386",
     .triplet = "i686-linux-gnu",
     .unames = "i686 i586 i386",
     .kcidb = "i386",
     .lava = "i386",
     .kinds = "bzImage",
     .qemu = "qemu-system-i386",
     .qemu_package = "qemu-system-x86",
     .machine = "pc",
     .tcg_cpu = "max",
     .console = "ttyS0",
     .early_console = "earlyprintk=serial,ttyS0,115200",
     .firmware = nullptr,
     .compat = nullptr,
     .kvm_also_on = "x86_64"},
    {.name = "arm64",
     .debian = "arm64",
     .triplet = "aarch64-linux-gnu",
     .unames = "aarch64 arm64",
     .kcidb = "arm64",
     .lava = "arm64",
     .kinds = "Image",
     .qemu = "qemu-system-aarch64",
     .qemu_package = "qemu-system-arm",
     .machine = "virt",
     .tcg_cpu = "max,pauth-impdef=on",
     .console = "ttyAMA0",
     .early_console = "earlycon",
     .firmware = nullptr,
     .compat = "armhf"},
    // Debian's armmp kernel has no LPAE: it uses the virt machine's low
    // memory map only.
    {.name = "armhf",
     .debian = "armhf",
     .triplet = "arm-linux-gnueabihf",
     .unames = "armv7l armv8l",
     .kcidb = "arm",
     .lava = "arm",
     .kinds = "zImage",
     .qemu = "qemu-system-arm",
     .qemu_package = "qemu-system-arm",
     .machine = "virt",
     .tcg_cpu = "cortex-a15",
     .console = "ttyAMA0",
     .early_console = "earlycon",
     .firmware = nullptr,
     .compat = nullptr},
    // pseries boots the ELF vmlinux through its own firmware (SLOF); the
    // console is the hypervisor's.
    {.name = "ppc64le",
     .debian = "ppc64el",
     .triplet = "powerpc64le-linux-gnu",
     .unames = "ppc64le",
     .kcidb = "powerpc",
     .lava = "ppc64le",
     .kinds = "ELF vmlinux",
     .qemu = "qemu-system-ppc64",
     .qemu_package = "qemu-system-ppc",
     .machine = "pseries",
     .tcg_cpu = "power9",
     .console = "hvc0",
     .firmware = nullptr,
     .compat = nullptr},
    // Big-endian; the serial console is the SCLP line console.
    {.name = "s390x",
     .debian = "s390x",
     .triplet = "s390x-linux-gnu",
     .unames = "s390x",
     .kcidb = "s390",
     .lava = "s390x",
     .kinds = "s390 image",
     .qemu = "qemu-system-s390x",
     .qemu_package = "qemu-system-misc",
     .machine = "s390-ccw-virtio",
     .tcg_cpu = "max",
     .console = "ttysclp0",
     .firmware = nullptr,
     .compat = nullptr,
     .tcg_no_huge_pages = "qemu's emulated s390x CPU has no EDAT-1, which the kernel's huge "
                          "pages need; under KVM they run"},
    // The virt machine's default firmware is the OpenSBI qemu ships, which
    // starts the kernel in supervisor mode. The early console is the
    // device tree's stdout-path, the same 16550 UART as ttyS0 ("earlycon=sbi"
    // registers too, but the kernel then calls the option malformed).
    {.name = "riscv64",
     .debian = "riscv64",
     .triplet = "riscv64-linux-gnu",
     .unames = "riscv64",
     .kcidb = "riscv",
     .lava = "riscv64",
     .kinds = "Image",
     .qemu = "qemu-system-riscv64",
     .qemu_package = "qemu-system-misc",
     .machine = "virt",
     .tcg_cpu = "rv64",
     .console = "ttyS0",
     .early_console = "earlycon",
     .firmware = nullptr,
     .compat = nullptr},
};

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

// "a " or "an " before an architecture's name, said as a word ("a mips")
// or letter by letter ("an s390x").
std::string article_of(std::string_view name) {
  constexpr std::string_view SPELLED[] = {"x86_64", "s390x", "s390", "sh4", "m68k"};
  bool an = (!name.empty() && std::string_view("aeiou").find(name[0]) != std::string_view::npos) ||
            std::find(std::begin(SPELLED), std::end(SPELLED), name) != std::end(SPELLED);
  return an ? "an " : "a ";
}

std::optional<Arch> row_named(std::string_view name) {
  for (const ArchRow& row : ROWS)
    if (name == row.name) return &row;
  return std::nullopt;
}

}  // namespace

const std::vector<ArchRow>& arch_rows() { return ROWS; }

const char* arch_name(Arch arch) { return arch->name; }

std::optional<Arch> parse_arch(std::string_view name) {
  for (const ArchRow& row : ROWS) {
    std::vector<std::string_view> unames = words(row.unames, ' ');
    if (name == row.name || name == row.debian ||
        std::find(unames.begin(), unames.end(), name) != unames.end())
      return &row;
  }
  return std::nullopt;
}

std::string arch_names() {
  std::string out;
  for (size_t i = 0; i < ROWS.size(); i++)
    out += std::string(i == 0 ? "" : i + 1 == ROWS.size() ? " and " : ", ") + ROWS[i].name;
  return out;
}

std::string format_arch_rows() {
  std::string out;
  for (const ArchRow& row : ROWS) {
    const char* fields[] = {
        row.name,         row.debian, row.triplet, row.qemu,
        row.qemu_package, row.kcidb,  row.lava,    row.compat ? row.compat : "-"};
    for (size_t i = 0; i < std::size(fields); i++)
      out += std::string(fields[i]) + (i + 1 < std::size(fields) ? "\t" : "\n");
  }
  return out;
}

bool arch_runs(Arch kernel, Arch program) {
  return kernel == program || (kernel->compat && program == row_named(kernel->compat));
}

std::string programs_problem(Arch kernel, Arch program) {
  if (arch_runs(kernel, program)) return "";
  std::string own = kernel->name;
  if (kernel->compat) own += std::string(" and ") + kernel->compat;
  return article_of(kernel->name) + kernel->name + " kernel runs " + own + " programs, not " +
         program->name + " ones";
}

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
  std::optional<Arch> row = row_named(head.arch);
  std::string article = article_of(head.arch);
  if (!row) return article + head.arch + " kernel (" + head.kind + "): " + boots;
  std::vector<std::string_view> kinds = words((*row)->kinds, '|');
  if (std::find(kinds.begin(), kinds.end(), head.kind) != kinds.end()) return "";
  std::string as;
  for (size_t i = 0; i < kinds.size(); i++)
    as += std::string(i ? " or " : "") + std::string(kinds[i]);
  return article + head.arch + " " + head.kind + ": qemu boots " + head.arch + " kernels as " + as +
         " here";
}

std::optional<Arch> elf_arch(std::string_view header) {
  if (!at(header, 0, ELFMAG) || header.size() < 20) return std::nullopt;
  std::optional<ImageHead> h = recognise_image(header);
  return h ? row_named(h->arch) : std::nullopt;
}

}  // namespace zrun
