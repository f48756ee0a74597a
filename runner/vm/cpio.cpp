/*
 * Every entry goes through add, which appends a header, a name and data to one growing string. The
 * public adders differ only in the file type they put into the mode and in what they pass as data
 * or device numbers. finish appends the trailer as a last entry, then hands the string over.
 */
#include "vm/cpio.h"

#include <sys/stat.h>

#include <cstdio>
#include <utility>

namespace zrun {

void Cpio::add(const std::string& path, mode_t mode, const std::string& data, unsigned rmajor,
               unsigned rminor) {
  // The header: magic and thirteen 8-digit hex fields, then the name with
  // its NUL, padded to 4 bytes, then the data, padded to 4 bytes.
  char header[111];
  snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08zX%08X",
           next_inode_++, static_cast<unsigned>(mode), 0u, 0u, 1u, 0u,
           static_cast<unsigned>(data.size()), 0u, 0u, rmajor, rminor, path.size() + 1, 0u);
  // 6 magic characters and 13 * 8 digits make 110; the NUL snprintf puts after them stays out.
  archive_.append(header, 110);
  archive_.append(path);
  archive_ += '\0';
  // "init" in a first entry ends at 110 + 4 + 1 = 115, so one NUL follows. The outer % 4 turns a
  // padding of 4 into 0.
  archive_.append((4 - archive_.size() % 4) % 4, '\0');
  archive_.append(data);
  archive_.append((4 - archive_.size() % 4) % 4, '\0');
}

void Cpio::add_directory(const std::string& path, mode_t permissions) {
  add(path, S_IFDIR | permissions, {});
}

void Cpio::add_file(const std::string& path, const std::string& data, mode_t permissions) {
  add(path, S_IFREG | permissions, data);
}

void Cpio::add_char_device(const std::string& path, unsigned major, unsigned minor,
                           mode_t permissions) {
  add(path, S_IFCHR | permissions, {}, major, minor);
}

std::string Cpio::finish() {
  add("TRAILER!!!", 0, {});
  next_inode_ = 1;
  return std::exchange(archive_, {});
}

}  // namespace zrun
