#include "base/arch.h"

#include <algorithm>
#include <iterator>

#include "base/text.h"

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

std::string kcidb_arch_name(std::string_view machine) {
  if (std::optional<Arch> row = parse_arch(machine)) return (*row)->kcidb;
  std::string arch;
  for (char c : machine) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    arch += kept ? c : '_';
  }
  return arch;
}

std::vector<std::string_view> arch_kinds(Arch arch) { return words(arch->kinds, '|'); }

std::string with_article(std::string_view name) { return article_of(name) + std::string(name); }

}  // namespace zrun
