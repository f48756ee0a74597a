/*
 * Builds fake /proc and /sys files as plain text below a temporary root. The methods for meminfo,
 * pools and transparent huge pages compose kernel-style contents and pass them to write(), which
 * creates directories as needed. A call replaces the files it names and leaves the rest alone, so
 * a test can lay out the tree in any order and change one part later.
 */
#include "support/mm_tree.h"

#include <dirent.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/support.h"

namespace zt {

void FakeMmTree::write(const std::string& p, const std::string& content) const {
  // path() joins by plain concatenation; the filesystem library's "/" operator would drop the
  // root, because p is absolute.
  std::filesystem::path full = path(p);
  std::filesystem::create_directories(full.parent_path());
  // The temporary stream closes at the end of this statement, so the content is in the file when
  // write() returns.
  std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
}

std::string FakeMmTree::read(const std::string& p) const { return read_file(path(p)); }

void FakeMmTree::meminfo(unsigned long kb) const {
  std::string text = "MemTotal:       24681544 kB\nHugePages_Total:       0\n";
  if (kb) text += "Hugepagesize:       " + std::to_string(kb) + " kB\n";
  text += "Hugetlb:               0 kB\n";
  write("/proc/meminfo", text);
}

void FakeMmTree::pool(unsigned long kb, unsigned long total, unsigned long free) const {
  // For example, pool(2048, 8, 3) puts "8" in hugepages-2048kB/nr_hugepages and "3" in
  // free_hugepages beside it. The two numbers are not checked against each other.
  std::string dir = "/sys/kernel/mm/hugepages/hugepages-" + std::to_string(kb) + "kB/";
  write(dir + "nr_hugepages", std::to_string(total) + "\n");
  write(dir + "free_hugepages", std::to_string(free) + "\n");
}

void FakeMmTree::thp(const std::vector<unsigned long>& order_kbs) const {
  const std::string dir = "/sys/kernel/mm/transparent_hugepage/";
  // Brackets mark the selected choice, as the kernel shows it.
  write(dir + "enabled", "always [madvise] never\n");
  write(dir + "defrag", "always defer defer+madvise [madvise] never\n");
  write(dir + "shmem_enabled", "always within_size advise [never] deny force\n");
  write(dir + "use_zero_page", "1\n");
  write(dir + "hpage_pmd_size", "2097152\n");
  const std::pair<const char*, const char*> khugepaged[] = {{"defrag", "1"},
                                                            {"alloc_sleep_millisecs", "60000"},
                                                            {"scan_sleep_millisecs", "10000"},
                                                            {"max_ptes_none", "511"},
                                                            {"max_ptes_swap", "64"},
                                                            {"max_ptes_shared", "256"},
                                                            {"pages_to_scan", "4096"}};
  for (const auto& [name, value] : khugepaged)
    write(dir + "khugepaged/" + name, std::string(value) + "\n");
  // With an empty list only the global and khugepaged files exist.
  for (unsigned long kb : order_kbs) {
    std::string size_dir = dir + "hugepages-" + std::to_string(kb) + "kB/";
    write(size_dir + "enabled", "always inherit [never] madvise\n");
    write(size_dir + "shmem_enabled", "always inherit within_size advise [never]\n");
  }
}

std::vector<std::string> FakeMmTree::listing(const std::string& dir) const {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list, the same as an empty one.
  if (DIR* d = opendir(path(dir).c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
  }
  return names;
}

}  // namespace zt
