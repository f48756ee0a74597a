// The table of architectures: kernel images told apart by their real
// headers (the first bytes of Debian's own images, kept in images/ as xxd
// dumps), the names each row answers to, and the refusal of an image no
// row boots.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "support/support.h"
#include "vm/arch.h"
#include "vm/kernel_image.h"

namespace {

// The bytes of an xxd dump, at their offsets, zeros between them.
std::string image_head(const std::string& file) {
  std::string head;
  for (const std::string& line : zt::lines(zt::read_file(std::string(ZUTE_IMAGES) + "/" + file))) {
    if (line.empty() || line[0] == '#') continue;
    size_t offset = std::stoul(line.substr(0, 8), nullptr, 16);
    // "00000200: eb6a 4864 ...  text": eight groups of four digits.
    std::string hex = line.substr(10, 39);
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i++) {
      if (hex[i] == ' ') continue;
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      i++;
    }
    if (head.size() < offset + bytes.size()) head.resize(offset + bytes.size());
    head.replace(offset, bytes.size(), bytes);
  }
  return head;
}

struct Patch {
  size_t offset = 0;
  std::string bytes;  // empty: none
};

std::string boots() { return "this suite boots " + zrun::arch_names() + " kernels"; }

TEST(Arch, TellsDebiansImagesApartByTheirHeaders) {
  struct Case {
    const char* file;
    Patch patch;
    const char* arch;
    const char* kind;
    uint64_t size;        // what the headers say (signed images have a signature beyond)
    const char* release;  // where the header points at it
  };
  const Case cases[] = {
      {"x86_64-bzImage.xxd", {}, "x86_64", "bzImage", 8253952, "6.1.0-58-amd64"},
      // A 32-bit kernel is a bzImage too: only its load flags tell.
      {"i386-bzImage.xxd", {}, "i386", "bzImage", 5739008, "6.1.0-58-686"},
      {"i386-bzImage.xxd", {0x236, "\x05"}, "x86_64", "bzImage", 5739008, "6.1.0-58-686"},
      {"x86_64-bzImage.xxd", {0x236, "\x02"}, "i386", "bzImage", 8253952, "6.1.0-58-amd64"},
      {"arm64-Image.xxd", {}, "arm64", "Image", 33020416, ""},
      {"riscv64-Image.xxd", {}, "riscv64", "Image", 31167488, ""},
      // The PE header's machine tells the RISC-V Image's width.
      {"riscv64-Image.xxd", {0x44, "\x32\x50"}, "riscv32", "Image", 31167488, ""},
      {"armhf-zImage.xxd", {}, "armhf", "zImage", 5485056, ""},
      {"s390x-image.xxd", {}, "s390x", "s390 image", 0, ""},
      {"ppc64le-vmlinux.xxd", {}, "ppc64le", "ELF vmlinux", 45857872, ""},
      // The same ELF header with other machines: one with a row, one no
      // architecture has.
      {"ppc64le-vmlinux.xxd",
       {18, std::string("\x3e\x00", 2)},
       "x86_64",
       "ELF vmlinux",
       45857872,
       ""},
      {"ppc64le-vmlinux.xxd", {18, "\x34\x12"}, "", "ELF file for machine 4660", 45857872, ""},
  };
  for (const Case& c : cases) {
    std::string head = image_head(c.file);
    if (!c.patch.bytes.empty()) head.replace(c.patch.offset, c.patch.bytes.size(), c.patch.bytes);
    std::optional<zrun::ImageHead> h = zrun::recognise_image(head);
    ASSERT_TRUE(h) << c.file;
    EXPECT_EQ(c.arch, h->arch) << c.file;
    EXPECT_EQ(c.kind, h->kind) << c.file;
    EXPECT_EQ(c.size, h->size) << c.file;
    EXPECT_EQ(c.release, h->release) << c.file;
    EXPECT_FALSE(h->gzip) << c.file;
  }
  EXPECT_FALSE(zrun::recognise_image("#!/bin/sh\necho hello\n"));
  EXPECT_FALSE(zrun::recognise_image(std::string(zrun::IMAGE_HEAD, '\0')));
  std::optional<zrun::ImageHead> gz = zrun::recognise_image("\x1f\x8b\x08\x00");
  ASSERT_TRUE(gz);
  EXPECT_TRUE(gz->gzip);
}

// An ELF file's machine alone does not name its architecture: the class
// and byte order pick the row (the guest programs' architecture comes from
// here too). Bare ELF headers, each machine in each width and order.
TEST(Arch, ElfClassAndByteOrderPickTheRow) {
  struct Case {
    uint16_t machine;
    uint8_t elf_class;
    uint8_t data;
    const char* arch;
  };
  constexpr Case cases[] = {
      {EM_RISCV, ELFCLASS64, ELFDATA2LSB, "riscv64"},
      {EM_RISCV, ELFCLASS32, ELFDATA2LSB, "riscv32"},
      {EM_S390, ELFCLASS64, ELFDATA2MSB, "s390x"},
      {EM_S390, ELFCLASS32, ELFDATA2MSB, "s390"},
      {EM_MIPS, ELFCLASS64, ELFDATA2LSB, "mips64el"},
      {EM_MIPS, ELFCLASS32, ELFDATA2LSB, "mipsel"},
      {EM_MIPS, ELFCLASS64, ELFDATA2MSB, "mips64"},
      {EM_MIPS, ELFCLASS32, ELFDATA2MSB, "mips"},
      {EM_ARM, ELFCLASS32, ELFDATA2LSB, "armhf"},
      {EM_ARM, ELFCLASS32, ELFDATA2MSB, "armeb"},
      {EM_PPC64, ELFCLASS64, ELFDATA2MSB, "ppc64"},
      {EM_PPC64, ELFCLASS64, ELFDATA2LSB, "ppc64le"},
  };
  for (const Case& c : cases) {
    std::string header(64, '\0');
    header.replace(0, 4, ELFMAG);
    header[EI_CLASS] = static_cast<char>(c.elf_class);
    header[EI_DATA] = static_cast<char>(c.data);
    header[EI_VERSION] = EV_CURRENT;
    bool big = c.data == ELFDATA2MSB;
    header[18] = static_cast<char>(big ? c.machine >> 8 : c.machine & 0xff);
    header[19] = static_cast<char>(big ? c.machine & 0xff : c.machine >> 8);
    std::optional<zrun::ImageHead> h = zrun::recognise_image(header);
    ASSERT_TRUE(h) << c.arch;
    EXPECT_EQ(c.arch, h->arch);
  }
}

// An image no row boots is named at once, in words a person can act on.
TEST(Arch, SaysWhatItCannotBoot) {
  struct Case {
    const char* arch;
    const char* kind;
    std::string refusal;  // "": a row boots it
  };
  const Case cases[] = {
      {"x86_64", "bzImage", ""},
      {"i386", "bzImage", ""},
      {"arm64", "Image", ""},
      {"s390x", "s390 image", ""},
      {"ppc64le", "ELF vmlinux", ""},
      {"armhf", "zImage", ""},
      {"riscv64", "Image", ""},
      {"riscv32", "Image", "a riscv32 kernel (Image): " + boots()},
      {"s390", "ELF vmlinux", "an s390 kernel (ELF vmlinux): " + boots()},
      {"mips64el", "ELF vmlinux", "a mips64el kernel (ELF vmlinux): " + boots()},
      {"x86_64", "ELF vmlinux", "an x86_64 ELF vmlinux: qemu boots x86_64 kernels as bzImage here"},
      {"", "ELF file for machine 4660",
       "a kernel of an unknown architecture (ELF file for machine 4660): " + boots()},
  };
  for (const Case& c : cases) {
    zrun::ImageHead head;
    head.arch = c.arch;
    head.kind = c.kind;
    EXPECT_EQ(c.refusal, zrun::unbootable(head)) << c.arch;
  }
}

// Through the image reader: a kernel of an architecture without a row is
// refused before anything is built or booted, and a real header on a short
// file is a truncated copy.
TEST(Arch, ImageReaderRefusesAtOnce) {
  zt::TempDir dir;
  struct Case {
    const char* file;
    const char* pe_machine;  // nullptr: the image's own
    std::string error;       // after "DIR/FILE: "
    off_t size = 0;          // the file made this long (sparse), or as written
  };
  const Case cases[] = {
      {"x86_64-bzImage.xxd", nullptr,
       "truncated: its header says 8253952 bytes, the file has 17648"},
      {"i386-bzImage.xxd", nullptr, "truncated: its header says 5739008 bytes, the file has 16624"},
      {"ppc64le-vmlinux.xxd", nullptr,
       "truncated: its header says 45857872 bytes, the file has 64"},
      {"riscv64-Image.xxd", nullptr, "truncated: its header says 31167488 bytes, the file has 352"},
      // The PE header's machine makes it a 32-bit RISC-V kernel.
      {"riscv64-Image.xxd", "\x32\x50", "a riscv32 kernel (Image): " + boots()},
      {"x86_64-bzImage.xxd", nullptr,
       "8589934592 bytes, larger than any kernel image (at most 512 MiB)", off_t{8} << 30},
  };
  for (const Case& c : cases) {
    std::string path = dir.path() + "/" + c.file;
    std::string head = image_head(c.file);
    if (c.pe_machine) head.replace(0x44, 2, c.pe_machine);
    std::ofstream(path) << head;
    if (c.size) {
      ASSERT_EQ(0, truncate(path.c_str(), c.size));
    }
    std::string error;
    std::optional<zrun::KernelImage> image = zrun::read_kernel_image(path, error);
    EXPECT_FALSE(image) << c.file;
    EXPECT_EQ(path + ": " + c.error, error);
  }
}

TEST(Arch, RowsAnswerToTheirOwnDebiansAndUnamesNames) {
  struct Case {
    const char* given;
    const char* row;  // nullptr: none
  };
  constexpr Case cases[] = {
      {"x86_64", "x86_64"}, {"amd64", "x86_64"},  {"i386", "i386"},   {"i686", "i386"},
      {"arm64", "arm64"},   {"aarch64", "arm64"}, {"mips", nullptr},  {"", nullptr},
      {"x86", nullptr},     {"amd", nullptr},     {"i386 ", nullptr}, {"riscv64", "riscv64"},
      {"riscv32", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<zrun::Arch> arch = zrun::parse_arch(c.given);
    if (!c.row) {
      EXPECT_FALSE(arch) << c.given;
      continue;
    }
    ASSERT_TRUE(arch) << c.given;
    EXPECT_STREQ(c.row, zrun::arch_name(*arch));
  }
  // A 64-bit kernel runs its own programs and its compat layer's.
  auto row = [](const char* name) { return *zrun::parse_arch(name); };
  EXPECT_TRUE(zrun::arch_runs(row("x86_64"), row("i386")));
  EXPECT_TRUE(zrun::arch_runs(row("x86_64"), row("x86_64")));
  EXPECT_FALSE(zrun::arch_runs(row("i386"), row("x86_64")));
  EXPECT_FALSE(zrun::arch_runs(row("arm64"), row("i386")));
}

// What the build and ./suite read: a tab-separated line per row.
TEST(Arch, TableForTheBuildHasEightFieldsPerRow) {
  std::vector<std::string> rows = zt::lines(zrun::format_arch_rows());
  ASSERT_EQ(zrun::arch_rows().size(), rows.size());
  EXPECT_EQ(
      "x86_64\tamd64\tx86_64-linux-gnu\tqemu-system-x86_64\tqemu-system-x86\tx86_64\tamd64\ti386",
      rows[0]);
  for (const std::string& row : rows) EXPECT_EQ(7, std::count(row.begin(), row.end(), '\t')) << row;
}

}  // namespace
