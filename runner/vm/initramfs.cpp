#include "vm/initramfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fd/unique_fd.h"
#include "guestlink/guestlink.h"
#include "vm/cpio.h"

namespace zrun {
namespace {

std::optional<std::string> read_file(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string data;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<std::string> pack_initramfs(const GuestPart& part, const ModulePick& modules,
                                          const std::vector<Program>& programs,
                                          const Limits& limits, std::string& error) {
  Cpio cpio;
  for (const char* dir : {"dev", "proc", "sys", "zute", "zute/bin", "zute/modules"})
    cpio.add_directory(dir);
  cpio.add_directory("tmp", 01777);
  // The kernel opens /dev/console for process 1 before anything is mounted.
  cpio.add_char_device("dev/console", 5, 1);
  zlink::GuestConfig config;
  config.limits = limits;
  std::vector<std::pair<std::string, std::string>> files = {{"init", part.dir + "/zute-init"}};
  for (const Program& p : programs) {
    files.emplace_back("zute/bin/" + p.name, part.dir + "/" + p.name);
    config.programs.push_back(p.name);
  }
  for (const auto& [inside, path] : files) {
    std::optional<std::string> data = read_file(path);
    if (!data) {
      error = path + ": " + strerror(errno);
      return std::nullopt;
    }
    cpio.add_file(inside, *data, 0755);
  }
  for (const KernelModule& m : modules.modules) {
    config.modules.push_back("/zute/modules/" + m.name + ".ko");
    cpio.add_file("zute/modules/" + m.name + ".ko", m.data);
  }
  cpio.add_file("zute/guest.conf", zlink::format_config(config));
  return cpio.finish();
}

}  // namespace zrun
