// The pieces that take the suite into a booted kernel and bring its results
// back, each on its own: the cpio writer, the module
// reader and picker, the kernel image reader, and zute-init run as an ordinary
// process over stand-in programs.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "guestlink/guestlink.h"
#include "runner/runner_helpers.h"
#include "support/support.h"
#include "vm/cpio.h"
#include "vm/kernel_image.h"
#include "vm/modules.h"

namespace {

using zt::TempDir;

void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string all_bytes() {
  std::string bytes;
  for (int i = 0; i < 256; i++) bytes += static_cast<char>(i);
  return bytes;
}

TEST(Cpio, ArchiveUnpacksWithCpio) {
  TempDir dir;
  zrun::Cpio cpio;
  cpio.add_directory("zute");
  cpio.add_file("zute/odd", "12345", 0755);  // a length that needs padding
  cpio.add_file("zute/bytes", all_bytes());
  cpio.add_char_device("console", 5, 1);
  write_file(dir.path() + "/archive.cpio", cpio.finish());
  zt::RunResult r = zt::run({"/bin/sh", "-c",
                             "cd " + dir.path() +
                                 " && mkdir out && cd out && "
                                 "cpio -idm --quiet < ../archive.cpio && ls -ln console"});
  ASSERT_EQ(0, r.exit_code()) << r.err;
  EXPECT_EQ("12345", zt::read_file(dir.path() + "/out/zute/odd"));
  EXPECT_EQ(all_bytes(), zt::read_file(dir.path() + "/out/zute/bytes"));
  struct stat st;
  ASSERT_EQ(0, stat((dir.path() + "/out/zute/odd").c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 07777);
  EXPECT_EQ(0, r.out.find("crw------- 1 0 0 5, 1")) << r.out;
}

// The shapes of ELF file the module reader must read: each class in each
// byte order.
struct ElfKind {
  const char* name;
  bool is_64, big;
};
constexpr ElfKind ELF_KINDS[] = {{"32-bit little-endian", false, false},
                                 {"32-bit big-endian", false, true},
                                 {"64-bit little-endian", true, false},
                                 {"64-bit big-endian", true, true}};

// What a fixture module gets wrong: each set field replaces what the
// builder would write.
struct Damage {
  std::optional<uint64_t> shoff = {}, shentsize = {}, shnum = {}, shstrndx = {};
  std::optional<uint64_t> names_offset = {}, modinfo_size = {};
  std::optional<char> elf_class = {}, elf_data = {};
  const char* modinfo_name = ".modinfo";
  size_t keep = std::string::npos;  // the file cut to this many bytes
  size_t cut = 0;                   // the file cut by this many bytes
};

// A kernel module as small as can be: the ELF header, the .modinfo text,
// the section names and three section headers (none, .modinfo, the names),
// with each number in the kind's size and byte order.
template <class Ehdr, class Shdr>
std::string elf_module(bool big, const std::string& modinfo, const Damage& d) {
  std::string names = std::string(1, '\0') + d.modinfo_name + '\0' + ".shstrtab" + '\0';
  const size_t info_at = sizeof(Ehdr), names_at = info_at + modinfo.size();
  const size_t sh_at = names_at + names.size();
  std::string file(sh_at + 3 * sizeof(Shdr), '\0');
  auto put = [&](size_t at, size_t size, uint64_t value) {
    for (size_t i = 0; i < size; i++)
      file[at + (big ? size - 1 - i : i)] = static_cast<char>(value >> (8 * i));
  };
  memcpy(file.data(), ELFMAG, SELFMAG);
  file[EI_CLASS] =
      d.elf_class.value_or(sizeof(Ehdr) == sizeof(Elf64_Ehdr) ? ELFCLASS64 : ELFCLASS32);
  file[EI_DATA] = d.elf_data.value_or(big ? ELFDATA2MSB : ELFDATA2LSB);
  file[EI_VERSION] = EV_CURRENT;
  put(offsetof(Ehdr, e_type), sizeof(Ehdr::e_type), ET_REL);
  put(offsetof(Ehdr, e_version), sizeof(Ehdr::e_version), EV_CURRENT);
  put(offsetof(Ehdr, e_shoff), sizeof(Ehdr::e_shoff), d.shoff.value_or(sh_at));
  put(offsetof(Ehdr, e_ehsize), sizeof(Ehdr::e_ehsize), sizeof(Ehdr));
  put(offsetof(Ehdr, e_shentsize), sizeof(Ehdr::e_shentsize), d.shentsize.value_or(sizeof(Shdr)));
  put(offsetof(Ehdr, e_shnum), sizeof(Ehdr::e_shnum), d.shnum.value_or(3));
  put(offsetof(Ehdr, e_shstrndx), sizeof(Ehdr::e_shstrndx), d.shstrndx.value_or(2));
  file.replace(info_at, modinfo.size(), modinfo);
  file.replace(names_at, names.size(), names);
  auto section = [&](size_t index, uint64_t name, uint64_t type, uint64_t offset, uint64_t size) {
    size_t at = sh_at + index * sizeof(Shdr);
    put(at + offsetof(Shdr, sh_name), sizeof(Shdr::sh_name), name);
    put(at + offsetof(Shdr, sh_type), sizeof(Shdr::sh_type), type);
    put(at + offsetof(Shdr, sh_offset), sizeof(Shdr::sh_offset), offset);
    put(at + offsetof(Shdr, sh_size), sizeof(Shdr::sh_size), size);
  };
  section(1, 1, SHT_PROGBITS, info_at, d.modinfo_size.value_or(modinfo.size()));
  section(2, 2 + strlen(d.modinfo_name), SHT_STRTAB, d.names_offset.value_or(names_at),
          names.size());
  return file.substr(0, std::min(d.keep, file.size() - d.cut));
}

std::string elf_module(const ElfKind& kind, const std::string& modinfo, const Damage& d = {}) {
  return kind.is_64 ? elf_module<Elf64_Ehdr, Elf64_Shdr>(kind.big, modinfo, d)
                    : elf_module<Elf32_Ehdr, Elf32_Shdr>(kind.big, modinfo, d);
}

// A module's .modinfo as the kernel's build writes it: NUL-separated
// entries, padded.
std::string modinfo_text(const std::string& depends, const std::string& vermagic) {
  std::string text;
  for (const std::string& entry : {std::string("license=GPL v2"), "depends=" + depends,
                                   std::string("retpoline=Y"), "vermagic=" + vermagic})
    text += entry + '\0';
  return text + std::string(3, '\0');
}

// Debian i386's vsock_loopback says this of itself; its depends= written
// with '-' here, which names the same modules.
const std::string LOOPBACK_INFO =
    modinfo_text("vsock,vmw-vsock-virtio-transport-common",
                 "6.1.0-58-686 SMP preempt mod_unload modversions GEODE ");

TEST(Modules, ReadsModinfoFromEitherClassInEitherByteOrder) {
  for (const ElfKind& kind : ELF_KINDS) {
    std::string why;
    std::optional<zrun::ModuleInfo> info =
        zrun::read_module_info(elf_module(kind, LOOPBACK_INFO), why);
    ASSERT_TRUE(info) << kind.name << ": " << why;
    EXPECT_EQ((std::vector<std::string>{"vsock", "vmw_vsock_virtio_transport_common"}),
              info->depends)
        << kind.name;
    EXPECT_EQ("6.1.0-58-686", info->release) << kind.name;
    // A module that needs none, and one whose list names no module.
    info = zrun::read_module_info(elf_module(kind, modinfo_text("", "6.1.0-50-s390x SMP")), why);
    ASSERT_TRUE(info) << kind.name << ": " << why;
    EXPECT_EQ(std::vector<std::string>{}, info->depends);
    EXPECT_EQ("6.1.0-50-s390x", info->release);
    EXPECT_FALSE(zrun::read_module_info(elf_module(kind, modinfo_text("vsock,a b", "6.1")), why));
    EXPECT_EQ("a dependency named 'a b'", why) << kind.name;
  }
}

// Malformed modules are refused with the reason, never read past their end
// (the sanitized build would catch a read out of bounds).
TEST(Modules, MalformedModulesAreRefusedWithTheReason) {
  struct Case {
    const char* name;
    Damage damage;
    const char* why;  // HEADER and SECTION stand for the kind's sizes
  };
  const Case cases[] = {
      {"ident cut", {.keep = 12}, "not an ELF file"},
      {"header cut", {.keep = 40}, "truncated ELF header: 40 of HEADER bytes"},
      {"class", {.elf_class = 3}, "unknown ELF class 3"},
      {"byte order", {.elf_data = 0}, "unknown ELF byte order 0"},
      {"no sections", {.shnum = 0}, "no section headers"},
      {"header size", {.shentsize = 12}, "section header size 12, not SECTION"},
      {"headers beyond", {.shoff = 0x7fff0000}, "section headers past the end of the file"},
      {"headers wrap", {.shoff = UINT64_MAX}, "section headers past the end of the file"},
      {"headers cut", {.cut = 1}, "section headers past the end of the file"},
      {"names index", {.shstrndx = 7}, "section names in section 7 of 3"},
      {"names beyond", {.names_offset = 0x7fff0000}, "section names past the end of the file"},
      {"modinfo beyond", {.modinfo_size = 0x7fff0000}, "section .modinfo past the end of the file"},
      {"no modinfo", {.modinfo_name = ".modinfX"}, "no .modinfo section"},
  };
  for (const ElfKind& kind : ELF_KINDS) {
    const std::string header = kind.is_64 ? "64" : "52", section = kind.is_64 ? "64" : "40";
    for (const Case& c : cases) {
      std::string why, expected = c.why;
      for (auto [token, value] : {std::pair{"HEADER", header}, {"SECTION", section}})
        if (size_t at = expected.find(token); at != std::string::npos)
          expected.replace(at, strlen(token), value);
      EXPECT_FALSE(zrun::read_module_info(elf_module(kind, LOOPBACK_INFO, c.damage), why))
          << kind.name << ", " << c.name;
      EXPECT_EQ(expected, why) << kind.name << ", " << c.name;
    }
  }
}

// A module of a fixture tree: ELF, and told apart from the others by its
// vermagic.
std::string tree_module(const std::string& name) {
  return elf_module(ELF_KINDS[2], modinfo_text("", "6.1.0-test " + name));
}

// A module tree with modules.dep, one module compressed with xz, one built
// in, one missing and one that is no module: dependencies come first, each
// once.
TEST(Modules, DependenciesFirstDecompressedAndMissingOnesNamed) {
  TempDir dir;
  std::string tree = dir.path() + "/6.1.0-test";
  std::filesystem::create_directories(tree + "/kernel/net");
  write_file(tree + "/kernel/net/vsock.ko", tree_module("vsock"));
  write_file(tree + "/kernel/net/vsock-common.ko", tree_module("vsock_common"));
  write_file(tree + "/kernel/net/virtio_transport.ko", tree_module("virtio_transport"));
  write_file(tree + "/kernel/net/broken.ko", tree_module("broken").substr(0, 30));
  ASSERT_EQ(0, zt::run({"/usr/bin/xz", tree + "/kernel/net/vsock-common.ko"}).exit_code());
  write_file(tree + "/modules.dep",
             "kernel/net/vsock.ko:\n"
             "kernel/net/broken.ko:\n"
             "kernel/net/vsock-common.ko.xz: kernel/net/vsock.ko\n"
             "kernel/net/virtio_transport.ko: kernel/net/vsock-common.ko.xz kernel/net/vsock.ko "
             "kernel/net/virtio_core.ko\n");
  write_file(tree + "/modules.builtin", "kernel/drivers/virtio/virtio_core.ko\n");

  zrun::ModulePick pick =
      zrun::pick_modules(tree, {"virtio_transport", "vsock", "absent_one", "broken"});
  std::vector<std::string> names, data;
  for (const zrun::KernelModule& m : pick.modules) {
    names.push_back(m.name);
    data.push_back(m.data);
  }
  EXPECT_EQ((std::vector<std::string>{"vsock", "vsock_common", "virtio_transport"}), names);
  EXPECT_EQ((std::vector<std::string>{tree_module("vsock"), tree_module("vsock_common"),
                                      tree_module("virtio_transport")}),
            data);
  EXPECT_EQ((std::vector<std::string>{"vsock_common", "vsock"}), pick.modules.back().needs);
  EXPECT_EQ((std::vector<std::string>{"absent_one: not in " + tree,
                                      "broken: " + tree +
                                          "/kernel/net/broken.ko is no kernel module: truncated "
                                          "ELF header: 30 of 64 bytes"}),
            pick.problems);
  EXPECT_EQ("6.1.0-test", pick.release);
}

// Without modules.dep (a kernel package unpacked, not installed) each
// module's own depends= says what it needs, in any class and byte order.
TEST(Modules, DependenciesFromModinfoWithoutModulesDep) {
  for (const ElfKind& kind : ELF_KINDS) {
    TempDir dir;
    std::string net = dir.path() + "/6.1.0-58-686/kernel/net/vmw_vsock";
    std::filesystem::create_directories(net);
    write_file(net + "/vsock.ko", elf_module(kind, modinfo_text("", "6.1.0-58-686 SMP")));
    write_file(net + "/vmw_vsock_virtio_transport_common.ko",
               elf_module(kind, modinfo_text("vsock", "6.1.0-58-686 SMP")));
    write_file(net + "/vsock_loopback.ko", elf_module(kind, LOOPBACK_INFO));
    zrun::ModulePick pick = zrun::pick_modules(dir.path() + "/6.1.0-58-686", {"vsock_loopback"});
    std::vector<std::string> names;
    for (const zrun::KernelModule& m : pick.modules) names.push_back(m.name);
    EXPECT_EQ(
        (std::vector<std::string>{"vsock", "vmw_vsock_virtio_transport_common", "vsock_loopback"}),
        names)
        << kind.name;
    EXPECT_EQ(std::vector<std::string>{}, pick.problems) << kind.name;
    EXPECT_EQ("6.1.0-58-686", pick.release) << kind.name;
  }
}

// Without modules.dep but with modules.order (as Debian's kernel packages
// ship), the files are those the list names, found compressed where it
// says .ko; a module file the list does not name is not looked for.
TEST(Modules, ModulesOrderNamesTheFilesWithoutModulesDep) {
  TempDir dir;
  std::string tree = dir.path() + "/6.1.0-test";
  std::filesystem::create_directories(tree + "/kernel/net/vmw_vsock");
  std::filesystem::create_directories(tree + "/extra");
  write_file(tree + "/kernel/net/vmw_vsock/vsock.ko", tree_module("vsock"));
  ASSERT_EQ(0, zt::run({"/usr/bin/xz", tree + "/kernel/net/vmw_vsock/vsock.ko"}).exit_code());
  write_file(tree + "/kernel/net/vmw_vsock/vsock_loopback.ko",
             elf_module(ELF_KINDS[2], modinfo_text("vsock", "6.1.0-test SMP")));
  write_file(tree + "/extra/stray.ko", tree_module("stray"));
  write_file(tree + "/modules.order",
             "kernel/net/vmw_vsock/vsock.ko\nkernel/net/vmw_vsock/vsock_loopback.ko\n");

  zrun::ModulePick pick = zrun::pick_modules(tree, {"vsock_loopback", "stray"});
  std::vector<std::string> found;
  for (const zrun::KernelModule& m : pick.modules) found.push_back(m.name + " " + m.path);
  EXPECT_EQ((std::vector<std::string>{
                "vsock " + tree + "/kernel/net/vmw_vsock/vsock.ko.xz",
                "vsock_loopback " + tree + "/kernel/net/vmw_vsock/vsock_loopback.ko"}),
            found);
  EXPECT_EQ(std::vector<std::string>{"stray: not in " + tree}, pick.problems);
}

// zute-pack-modules on a tree like the above: the suite's own modules come
// first, then the named ones, each decompressed into OUTDIR with a
// load-order file; a missing module is one line and the rest still packed.
TEST(Modules, PackModulesWritesTheSuitesModulesAndTheNamedOnesInLoadOrder) {
  TempDir dir;
  std::string tree = dir.path() + "/6.1.0-test", out = dir.path() + "/out";
  std::string net = tree + "/kernel/net/vmw_vsock";
  std::filesystem::create_directories(net);
  write_file(net + "/vsock.ko", tree_module("vsock"));
  write_file(net + "/vsock_loopback.ko", tree_module("vsock_loopback"));
  write_file(net + "/vmw_vsock_virtio_transport_common.ko", tree_module("common"));
  write_file(net + "/vmw_vsock_virtio_transport.ko", tree_module("virtio"));
  write_file(tree + "/kernel/extra-mod.ko", tree_module("extra"));
  ASSERT_EQ(0, zt::run({"/usr/bin/gzip", net + "/vsock_loopback.ko"}).exit_code());
  ASSERT_EQ(0, zt::run({"/usr/bin/xz", net + "/vmw_vsock_virtio_transport.ko"}).exit_code());
  write_file(tree + "/modules.dep",
             "kernel/net/vmw_vsock/vsock.ko:\n"
             "kernel/net/vmw_vsock/vsock_loopback.ko.gz: kernel/net/vmw_vsock/vsock.ko\n"
             "kernel/net/vmw_vsock/vmw_vsock_virtio_transport_common.ko: "
             "kernel/net/vmw_vsock/vsock.ko\n"
             "kernel/net/vmw_vsock/vmw_vsock_virtio_transport.ko.xz: "
             "kernel/net/vmw_vsock/vmw_vsock_virtio_transport_common.ko "
             "kernel/net/vmw_vsock/vsock.ko\n"
             "kernel/extra-mod.ko: kernel/net/vmw_vsock/vsock.ko\n");

  zt::RunResult r = zt::run({ZUTE_PACK_MODULES, tree, out, "absent", "extra-mod"});
  EXPECT_EQ(0, r.exit_code()) << r.err;
  EXPECT_EQ("", r.out);
  EXPECT_EQ("zute-pack-modules: module absent: not in " + tree + "\n", r.err);
  EXPECT_EQ(
      "vsock.ko\nvsock_loopback.ko\nvmw_vsock_virtio_transport_common.ko\n"
      "vmw_vsock_virtio_transport.ko\nextra_mod.ko\n",
      zt::read_file(out + "/load-order"));
  const std::vector<std::pair<std::string, std::string>> packed = {
      {"vsock", "vsock"},
      {"vsock_loopback", "vsock_loopback"},
      {"vmw_vsock_virtio_transport_common", "common"},
      {"vmw_vsock_virtio_transport", "virtio"},
      {"extra_mod", "extra"}};
  for (const auto& [name, data] : packed)
    EXPECT_EQ(tree_module(data), zt::read_file(out + "/" + name + ".ko")) << name;
  EXPECT_EQ(packed.size() + 1,
            static_cast<size_t>(std::distance(std::filesystem::directory_iterator(out),
                                              std::filesystem::directory_iterator())));

  // No tree, and a wrong command line: nothing is written.
  std::string none = dir.path() + "/none";
  r = zt::run({ZUTE_PACK_MODULES, dir.path() + "/no-tree", none});
  EXPECT_EQ(1, r.exit_code());
  EXPECT_EQ("zute-pack-modules: " + dir.path() + "/no-tree: not a directory\n", r.err);
  EXPECT_EQ(2, zt::run({ZUTE_PACK_MODULES, tree}).exit_code());
  EXPECT_FALSE(std::filesystem::exists(none));
}

TEST(KernelImage, TellsTheArchitectureFromTheImage) {
  TempDir dir;
  // A bzImage of one setup sector and no system, whose version string the
  // header points at; and the same cut short of what its header says.
  std::string bz(0x400, '\0'), arm(0x100, '\0');
  bz[0x1f1] = 1;
  bz.replace(0x1fe, 2, "\x55\xaa");
  bz.replace(0x202, 4, "HdrS");
  bz[0x20f] = 1;  // the version string is at 0x100 past the boot sector
  // Boot protocol 2.12, whose load flags say the kernel is 64-bit.
  bz.replace(0x206, 2, "\x0c\x02");
  bz[0x236] = 1;
  bz.replace(0x300, 17, "6.1.0-test (b) #1");
  write_file(dir.path() + "/short", bz.substr(0, 0x3ff));
  arm.replace(0x38, 4, "ARM\x64");
  write_file(dir.path() + "/bzImage", bz);
  write_file(dir.path() + "/Image", arm);
  write_file(dir.path() + "/vmlinuz", arm);
  write_file(dir.path() + "/junk.gz", "not a kernel");
  write_file(dir.path() + "/text", "#!/bin/sh\necho hello\n");
  ASSERT_EQ(0, zt::run({"/bin/gzip", "-f", dir.path() + "/vmlinuz"}).exit_code());
  ASSERT_EQ(0, zt::run({"/bin/gzip", "-f", dir.path() + "/junk.gz"}).exit_code());
  rename((dir.path() + "/junk.gz.gz").c_str(), (dir.path() + "/junk.gz").c_str());
  struct Case {
    const char* file;
    const char* arch;  // nullptr: refused, with the error below
    const char* kind_or_error;
  };
  const Case cases[] = {
      {"bzImage", "x86_64", "bzImage"},
      {"short", nullptr, "short: truncated: its header says 1024 bytes, the file has 1023"},
      {"Image", "arm64", "Image"},
      {"vmlinuz.gz", "arm64", "gzip-compressed Image"},
      {"junk.gz", nullptr, "junk.gz: gzip data, but no kernel image inside"},
      {"text", nullptr,
       "text: not a kernel image (no x86 boot header, arm64 or RISC-V Image header, ARM zImage, "
       "s390 image, ELF or EFI header)"},
      {"missing", nullptr, "missing: No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<zrun::KernelImage> image =
        zrun::read_kernel_image(dir.path() + "/" + c.file, error);
    if (c.arch) {
      ASSERT_TRUE(image) << c.file << ": " << error;
      EXPECT_STREQ(c.arch, zrun::arch_name(image->arch)) << c.file;
      EXPECT_EQ(c.kind_or_error, image->kind) << c.file;
      if (std::string(c.arch) == "x86_64") {
        EXPECT_EQ("6.1.0-test", image->release);
      }
      // What qemu reads: the image as the boot loader takes it.
      std::string data(image->size, '\0');
      ASSERT_EQ(static_cast<ssize_t>(data.size()),
                pread(image->fd.get(), data.data(), data.size(), 0));
      EXPECT_EQ(std::string(c.arch) == "x86_64" ? bz : arm, data) << c.file;
    } else {
      EXPECT_FALSE(image) << c.file;
      EXPECT_EQ(dir.path() + "/" + c.kind_or_error, error);
    }
  }
}

// zute-init's messages read back with the host's own reader: per program
// its start, its output and its end.
struct GuestProgram {
  std::string name, out, err;
  std::optional<zrun::ProcessEnd> end;
};

std::vector<GuestProgram> read_messages(const std::string& console, std::string& failure) {
  std::vector<GuestProgram> programs;
  zlink::ConsoleReader reader([&](const zlink::Message& m) {
    if (auto* start = std::get_if<zlink::Start>(&m))
      programs.push_back({start->program, {}, {}, {}});
    if (auto* output = std::get_if<zlink::Output>(&m)) {
      programs.back().out += output->out;
      programs.back().err += output->err;
    }
    if (auto* end = std::get_if<zlink::End>(&m)) programs.back().end = end->end;
    if (auto* fail = std::get_if<zlink::Fail>(&m)) failure += "fail: " + fail->text + "\n";
  });
  reader.feed(console);
  reader.finish();
  for (const std::string& line : reader.last_lines()) failure += "not a message: " + line + "\n";
  if (reader.damaged() || reader.lost()) failure += "damaged or lost messages\n";
  return programs;
}

TEST(GuestInit, RunsEachProgramUnderItsLimitAndReportsInMessages) {
  TempDir dir;
  zrt::make_fixture_dir(dir.path(), {"good", "bytes", "hang", "killed"});
  write_file(dir.path() + "/guest.conf", "timeout 1\ngrace 1\nprograms " + dir.path() +
                                             "\nprogram good\nprogram bytes\nprogram hang\n"
                                             "program killed\n");
  zt::RunResult r = zt::run({zt::program("zute-init"), dir.path() + "/guest.conf"});
  ASSERT_EQ(0, r.exit_code()) << r.err;
  EXPECT_TRUE(r.leftovers.empty());
  std::string failure;
  std::vector<GuestProgram> programs = read_messages(r.out, failure);
  EXPECT_EQ("", failure);
  ASSERT_EQ(4u, programs.size());
  zt::RunResult bytes = zt::run({dir.path() + "/bytes"});
  struct Expect {
    const char* name;
    int status;  // wait status
    bool timed_out;
  };
  const Expect expect[] = {{"good", 0, false},
                           {"bytes", bytes.status, false},
                           {"hang", SIGTERM, true},
                           {"killed", SIGKILL, false}};
  for (size_t i = 0; i < 4; i++) {
    const GuestProgram& p = programs[i];
    EXPECT_EQ(expect[i].name, p.name);
    ASSERT_TRUE(p.end) << p.name;
    EXPECT_TRUE(p.end->started) << p.name;
    EXPECT_TRUE(p.end->collected) << p.name;
    EXPECT_EQ(expect[i].status, p.end->status) << p.name;
    EXPECT_EQ(expect[i].timed_out, p.end->timed_out) << p.name;
  }
  // Every byte a program writes comes back as it was.
  EXPECT_EQ(bytes.out, programs[1].out);
  EXPECT_EQ(bytes.err, programs[1].err);
}

TEST(GuestInit, AnUnreadableConfigurationIsReportedInAMessage) {
  zt::RunResult r = zt::run({zt::program("zute-init"), "/nonexistent/guest.conf"});
  EXPECT_EQ(0, r.exit_code());
  std::string failure;
  read_messages(r.out, failure);
  EXPECT_EQ("fail: /nonexistent/guest.conf: No such file or directory\n", failure);
}

}  // namespace
