// A temporary directory laid out like the /sys and /proc files the memory
// library uses, for runs with the shim's mm_root redirection. Removed with
// everything in it when the object goes.
#pragma once

#include <string>
#include <vector>

#include "support/support.h"

namespace zt {

class FakeMmTree {
 public:
  // Starts empty; add files with write().

  const std::string& root() const { return dir_.path(); }
  // root + path; path is absolute as the library sees it ("/sys/...").
  std::string path(const std::string& path) const { return root() + path; }
  // Writes content to root + path, creating directories on the way.
  void write(const std::string& path, const std::string& content) const;
  std::string read(const std::string& path) const;

  // /proc/meminfo with the given Hugepagesize line (none when kb is 0).
  void meminfo(unsigned long kb) const;
  // A pool of size kb with the given nr_hugepages and free_hugepages.
  void pool(unsigned long kb, unsigned long total, unsigned long free) const;
  // The transparent_hugepage directory with global files, khugepaged files
  // and the per-size files of the sizes given in kB.
  void thp(const std::vector<unsigned long>& order_kbs) const;
  // Names in a directory of the tree in the order readdir gives them.
  std::vector<std::string> listing(const std::string& dir) const;

  // The shim setting that redirects the library into this tree.
  std::string shim() const { return "mm_root=" + root(); }

 private:
  TempDir dir_;
};

}  // namespace zt
