// An initramfs for a kernel the suite boots: a cpio archive in the "newc"
// form the kernel unpacks.
#pragma once

#include <sys/types.h>

#include <string>

namespace zrun {

// A cpio "newc" archive built in memory. Paths are relative to the root
// ("zute/bin"); a directory must be added before what it holds.
class Cpio {
 public:
  void add_directory(const std::string& path, mode_t permissions = 0755);
  void add_file(const std::string& path, const std::string& data, mode_t permissions = 0644);
  void add_char_device(const std::string& path, unsigned major, unsigned minor,
                       mode_t permissions = 0600);
  // The archive with its trailer; the builder is then empty again.
  std::string finish();

 private:
  void add(const std::string& path, mode_t mode, const std::string& data, unsigned rmajor = 0,
           unsigned rminor = 0);
  std::string archive_;
  unsigned next_inode_ = 1;
};

}  // namespace zrun
