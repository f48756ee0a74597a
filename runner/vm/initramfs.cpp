/*
 * Builds the guest's root file system as a cpio archive in memory. Directories and the console
 * node go in first, then init and the programs from the guest part, then the modules. The guest's
 * configuration is filled in along the way, so it is added last, once it names everything packed.
 */
#include "vm/initramfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_reader.h"
#include "fd/unique_fd.h"
#include "guestlink/guestlink.h"
#include "vm/cpio.h"

namespace zrun {
namespace {

// Far beyond a static program of the suite or zute-init.
constexpr size_t GUEST_FILE_MAX = size_t{256} << 20;

}  // namespace

std::optional<std::string> pack_initramfs(const GuestPart& part, const ModulePick& modules,
                                          const std::vector<Program>& programs,
                                          const Limits& limits, std::string& error) {
  Cpio cpio;
  // Parents come before children ("zute", then "zute/bin"), since the kernel's unpacker does not
  // create missing directories.
  for (const char* dir : {"dev", "proc", "sys", "zute", "zute/bin", "zute/modules"})
    cpio.add_directory(dir);
  cpio.add_directory("tmp", 01777);
  // The kernel opens /dev/console for process 1 before anything is mounted.
  cpio.add_char_device("dev/console", 5, 1);
  zlink::GuestConfig config;
  config.limits = limits;
  // Init is packed like a program but stays out of config.programs; its name matches rdinit=/init
  // on qemu's command line.
  std::vector<std::pair<std::string, std::string>> files = {{"init", part.dir + "/zute-init"}};
  for (const Program& p : programs) {
    files.emplace_back("zute/bin/" + p.name, part.dir + "/" + p.name);
    config.programs.push_back(p.name);
  }
  for (const auto& [inside, path] : files) {
    std::string why;
    std::optional<std::string> data = read_regular_file(AT_FDCWD, path, GUEST_FILE_MAX, why, true);
    if (!data) {
      error = path + ": " + why;
      return std::nullopt;
    }
    cpio.add_file(inside, *data, 0755);
  }
  for (const KernelModule& m : modules.modules) {
    // The configuration takes the absolute path in the guest, the archive the same path without
    // its leading slash. The order of modules.modules is kept, dependencies first.
    config.modules.push_back({"/zute/modules/" + m.name + ".ko", m.needs});
    cpio.add_file("zute/modules/" + m.name + ".ko", m.data);
  }
  cpio.add_file("zute/guest.conf", zlink::format_config(config));
  return cpio.finish();
}

}  // namespace zrun
