// What the huge-page programs print when they first capture the pools.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <string>

namespace bigpage_test {

// The "[INFO]" lines the library prints at its first listing of the sizes:
// one per size, in directory order, at most ten.
inline std::string info_lines() {
  std::string text;
  if (DIR* d = opendir("/sys/kernel/mm/hugepages")) {
    int count = 0;
    while (dirent* e = readdir(d)) {
      unsigned long kb;
      if (count < 10 && e->d_type == DT_DIR && sscanf(e->d_name, "hugepages-%lukB", &kb) == 1) {
        text += "# [INFO] detected hugetlb page size: " + std::to_string(kb) + " KiB\n";
        count++;
      }
    }
    closedir(d);
  }
  return text;
}

}  // namespace bigpage_test
