// The pieces that take the suite into a booted kernel and bring its results
// back, each on its own: the cpio writer, the module
// picker, the kernel image reader, and zute-init run as an ordinary
// process over stand-in programs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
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

// A module tree with modules.dep, one module compressed with xz, one built
// in and one missing: dependencies come first, each once.
TEST(Modules, DependenciesFirstDecompressedAndMissingOnesNamed) {
  TempDir dir;
  std::string tree = dir.path() + "/6.1.0-test";
  std::filesystem::create_directories(tree + "/kernel/net");
  write_file(tree + "/kernel/net/vsock.ko", "VSOCK");
  write_file(tree + "/kernel/net/vsock-common.ko", "COMMON");
  write_file(tree + "/kernel/net/virtio_transport.ko", "TRANSPORT");
  ASSERT_EQ(0, zt::run({"/usr/bin/xz", tree + "/kernel/net/vsock-common.ko"}).exit_code());
  write_file(tree + "/modules.dep",
             "kernel/net/vsock.ko:\n"
             "kernel/net/vsock-common.ko.xz: kernel/net/vsock.ko\n"
             "kernel/net/virtio_transport.ko: kernel/net/vsock-common.ko.xz kernel/net/vsock.ko "
             "kernel/net/virtio_core.ko\n");
  write_file(tree + "/modules.builtin", "kernel/drivers/virtio/virtio_core.ko\n");

  zrun::ModulePick pick = zrun::pick_modules(tree, {"virtio_transport", "vsock", "absent_one"});
  std::vector<std::string> names, data;
  for (const zrun::KernelModule& m : pick.modules) {
    names.push_back(m.name);
    data.push_back(m.data);
  }
  EXPECT_EQ((std::vector<std::string>{"vsock", "vsock_common", "virtio_transport"}), names);
  EXPECT_EQ((std::vector<std::string>{"VSOCK", "COMMON", "TRANSPORT"}), data);
  EXPECT_EQ((std::vector<std::string>{"absent_one: not in " + tree}), pick.problems);
}

// zute-pack-modules on a tree like the above: the suite's own modules come
// first, then the named ones, each decompressed into OUTDIR with a
// load-order file; a missing module is one line and the rest still packed.
TEST(Modules, PackModulesWritesTheSuitesModulesAndTheNamedOnesInLoadOrder) {
  TempDir dir;
  std::string tree = dir.path() + "/6.1.0-test", out = dir.path() + "/out";
  std::string net = tree + "/kernel/net/vmw_vsock";
  std::filesystem::create_directories(net);
  write_file(net + "/vsock.ko", "VSOCK");
  write_file(net + "/vsock_loopback.ko", "LOOPBACK");
  write_file(net + "/vmw_vsock_virtio_transport_common.ko", "COMMON");
  write_file(net + "/vmw_vsock_virtio_transport.ko", "VIRTIO");
  write_file(tree + "/kernel/extra-mod.ko", "EXTRA");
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
      {"vsock", "VSOCK"},
      {"vsock_loopback", "LOOPBACK"},
      {"vmw_vsock_virtio_transport_common", "COMMON"},
      {"vmw_vsock_virtio_transport", "VIRTIO"},
      {"extra_mod", "EXTRA"}};
  for (const auto& [name, data] : packed)
    EXPECT_EQ(data, zt::read_file(out + "/" + name + ".ko")) << name;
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
