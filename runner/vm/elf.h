// ELF files of either class (32-bit, 64-bit) and either byte order, as
// bytes in memory: a kernel image's header, a program's, a kernel module
// of any architecture. Every offset and size the file gives is checked
// against its bytes before anything is read there: the files come from
// outside (a module tree, an image) and may be truncated or malformed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zrun {

// The unsigned number of bytes (at most 8) bytes at offset, in the given
// byte order; bytes past the end of data count as 0.
uint64_t number_at(std::string_view data, size_t offset, size_t bytes, bool big_endian);

// What an ELF header says, in the host's terms whatever the file's class
// and byte order.
struct ElfHeader {
  unsigned char elf_class = 0;  // EI_CLASS: ELFCLASS32 or ELFCLASS64
  unsigned char elf_data = 0;   // EI_DATA: ELFDATA2LSB or ELFDATA2MSB
  bool is_64 = false, big_endian = false;
  uint16_t machine = 0;  // e_machine
  uint64_t phoff = 0, shoff = 0;
  uint16_t phentsize = 0, phnum = 0, shentsize = 0, shnum = 0, shstrndx = 0;
};

// The header at the start of file. Nothing, with why ("truncated ELF
// header: 40 of 52 bytes"), when file holds no whole header of a known
// class and byte order.
std::optional<ElfHeader> read_elf_header(std::string_view file, std::string& why);

// The contents of the section named name (".modinfo"), a view into file.
// Nothing, with why, when file is no sound ELF file (its header, section
// headers or section names out of its bounds) or has no such section.
std::optional<std::string_view> elf_section(std::string_view file, std::string_view name,
                                            std::string& why);

}  // namespace zrun
