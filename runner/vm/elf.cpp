/*
 * Reads ELF headers and finds sections by name, with one reader for both classes and byte orders.
 * The class picks a table of field offsets and sizes, and number_at assembles each field in the
 * file's byte order. elf_section starts from read_elf_header, checks the section header table and
 * the index of the name table, then walks the sections comparing names. Failures are returned as
 * nothing, with the reason in why.
 */
#include "vm/elf.h"

#include <elf.h>

#include <cstddef>

namespace zrun {

namespace {

// Where a field lies in a header of one class: its offset and size.
struct Field {
  size_t at, size;
};

// The fields read, for each class, taken from the C library's own records
// of the two classes: the one reader below walks either through this.
struct ElfLayout {
  size_t header_size;
  Field machine, phoff, shoff, phentsize, phnum, shentsize, shnum, shstrndx;
  size_t section_size;
  Field sh_name, sh_type, sh_offset, sh_size;
};

#define ZUTE_FIELD(record, member) \
  Field { offsetof(record, member), sizeof(record::member) }

template <class Ehdr, class Shdr>
constexpr ElfLayout layout_of() {
  // The order must follow ElfLayout's members: nearly all are Fields, so two swapped ones would
  // still compile and read the wrong place.
  return {sizeof(Ehdr),
          ZUTE_FIELD(Ehdr, e_machine),
          ZUTE_FIELD(Ehdr, e_phoff),
          ZUTE_FIELD(Ehdr, e_shoff),
          ZUTE_FIELD(Ehdr, e_phentsize),
          ZUTE_FIELD(Ehdr, e_phnum),
          ZUTE_FIELD(Ehdr, e_shentsize),
          ZUTE_FIELD(Ehdr, e_shnum),
          ZUTE_FIELD(Ehdr, e_shstrndx),
          sizeof(Shdr),
          ZUTE_FIELD(Shdr, sh_name),
          ZUTE_FIELD(Shdr, sh_type),
          ZUTE_FIELD(Shdr, sh_offset),
          ZUTE_FIELD(Shdr, sh_size)};
}

#undef ZUTE_FIELD

// The tables differ in place and width: e_shoff is 4 bytes at 32 in the 32-bit header, 8 bytes at
// 40 in the 64-bit one.
constexpr ElfLayout LAYOUT_32 = layout_of<Elf32_Ehdr, Elf32_Shdr>();
constexpr ElfLayout LAYOUT_64 = layout_of<Elf64_Ehdr, Elf64_Shdr>();

const ElfLayout& layout(const ElfHeader& header) { return header.is_64 ? LAYOUT_64 : LAYOUT_32; }

uint64_t field(std::string_view data, size_t base, Field f, bool big_endian) {
  return number_at(data, base + f.at, f.size, big_endian);
}

// Whether size bytes at offset lie within a file of file_size bytes,
// without overflowing.
bool within(uint64_t offset, uint64_t size, size_t file_size) {
  // The first test keeps the subtraction from wrapping, where offset + size could wrap for a huge
  // size. With offset 90, size 20 and a file of 100, 20 <= 10 fails.
  return offset <= file_size && size <= file_size - offset;
}

}  // namespace

uint64_t number_at(std::string_view data, size_t offset, size_t bytes, bool big_endian) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; i++) {
    // The most significant byte is taken first: it comes first in big-endian data and last in
    // little-endian. The bytes 3e 00 give 0x3e read as little-endian and 0x3e00 as big-endian.
    size_t byte = big_endian ? i : bytes - 1 - i;
    value = value << 8 |
            (offset + byte < data.size() ? static_cast<unsigned char>(data[offset + byte]) : 0);
  }
  return value;
}

std::optional<ElfHeader> read_elf_header(std::string_view file, std::string& why) {
  // The size test comes first because the class and byte order are indexed directly below.
  if (file.size() < EI_NIDENT || file.substr(0, SELFMAG) != ELFMAG) {
    why = "not an ELF file";
    return std::nullopt;
  }
  ElfHeader h;
  h.elf_class = static_cast<unsigned char>(file[EI_CLASS]);
  h.elf_data = static_cast<unsigned char>(file[EI_DATA]);
  if (h.elf_class != ELFCLASS32 && h.elf_class != ELFCLASS64) {
    why = "unknown ELF class " + std::to_string(h.elf_class);
    return std::nullopt;
  }
  if (h.elf_data != ELFDATA2LSB && h.elf_data != ELFDATA2MSB) {
    why = "unknown ELF byte order " + std::to_string(h.elf_data);
    return std::nullopt;
  }
  h.is_64 = h.elf_class == ELFCLASS64;
  h.big_endian = h.elf_data == ELFDATA2MSB;
  const ElfLayout& l = layout(h);
  // The size needed depends on the class: 60 bytes hold a 32-bit header (52) but not a 64-bit one
  // (64). Without this test the missing fields would read as 0.
  if (file.size() < l.header_size) {
    why = "truncated ELF header: " + std::to_string(file.size()) + " of " +
          std::to_string(l.header_size) + " bytes";
    return std::nullopt;
  }
  auto get = [&](Field f) { return field(file, 0, f, h.big_endian); };
  // The casts lose nothing, as these fields are 2 bytes wide in both classes; only the two offsets
  // need 64 bits.
  h.machine = static_cast<uint16_t>(get(l.machine));
  h.phoff = get(l.phoff);
  h.shoff = get(l.shoff);
  h.phentsize = static_cast<uint16_t>(get(l.phentsize));
  h.phnum = static_cast<uint16_t>(get(l.phnum));
  h.shentsize = static_cast<uint16_t>(get(l.shentsize));
  h.shnum = static_cast<uint16_t>(get(l.shnum));
  h.shstrndx = static_cast<uint16_t>(get(l.shstrndx));
  return h;
}

std::optional<std::string_view> elf_section(std::string_view file, std::string_view name,
                                            std::string& why) {
  std::optional<ElfHeader> h = read_elf_header(file, why);
  if (!h) return std::nullopt;
  const ElfLayout& l = layout(*h);
  if (h->shnum == 0) {
    why = "no section headers";
    return std::nullopt;
  }
  // The table is walked in steps of section_size (40 or 64 bytes), so entries of another size
  // would be read at the wrong places.
  if (h->shentsize != l.section_size) {
    why = "section header size " + std::to_string(h->shentsize) + ", not " +
          std::to_string(l.section_size);
    return std::nullopt;
  }
  // The product cannot overflow: shnum is at most 65535. Ten 64-byte headers at offset 1000 need a
  // file of at least 1640 bytes.
  if (!within(h->shoff, uint64_t{h->shnum} * l.section_size, file.size())) {
    why = "section headers past the end of the file";
    return std::nullopt;
  }
  if (h->shstrndx >= h->shnum) {
    why = "section names in section " + std::to_string(h->shstrndx) + " of " +
          std::to_string(h->shnum);
    return std::nullopt;
  }
  // A section's place in the file, when its bytes lie within it.
  auto contents = [&](unsigned index) -> std::optional<std::string_view> {
    // index must be below shnum, which keeps the header inside the table checked above; shstrndx
    // and the loop below both meet this.
    size_t base = h->shoff + size_t{index} * l.section_size;
    uint64_t offset = field(file, base, l.sh_offset, h->big_endian);
    uint64_t size = field(file, base, l.sh_size, h->big_endian);
    // A section such as .bss has a size but no bytes in the file, so it counts as empty instead of
    // out of bounds.
    if (field(file, base, l.sh_type, h->big_endian) == SHT_NOBITS) size = 0;
    if (!within(offset, size, file.size())) return std::nullopt;
    return file.substr(offset, size);
  };
  std::optional<std::string_view> names = contents(h->shstrndx);
  if (!names) {
    why = "section names past the end of the file";
    return std::nullopt;
  }
  for (unsigned i = 0; i < h->shnum; i++) {
    uint64_t at = field(file, h->shoff + size_t{i} * l.section_size, l.sh_name, h->big_endian);
    // A name offset outside the table rules out this section only; a later one may still match.
    if (at >= names->size()) continue;
    std::string_view rest = names->substr(at);
    size_t end = rest.find('\0');
    // A name runs from its offset to the next NUL, and may be the tail of a longer one: in
    // "\0.rela.text\0", offset 6 gives ".text". Without a NUL there is no match.
    if (end == std::string_view::npos || rest.substr(0, end) != name) continue;
    std::optional<std::string_view> found = contents(i);
    if (!found) why = "section " + std::string(name) + " past the end of the file";
    // The first section of that name decides, even when its contents are out of bounds; later ones
    // are not tried.
    return found;
  }
  why = "no " + std::string(name) + " section";
  return std::nullopt;
}

}  // namespace zrun
