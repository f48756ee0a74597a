// Drives one page-table or address-space query per run so that the tests can
// check the routines' exit paths and their exact texts. Modes:
//
//   populated      page_is_populated of a written page, an untouched one
//                  and the written one again; prints "# populated A B C"
//   vmflag-inside  check_vmflag at an address inside a mapping, not its
//                  start; prints "# address P" first
//   pagemap-entry  pagemap_entry_read of a written page
//   procmap        find_vma_procmap of a mapped page
#include "mm/mm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace {

char* map_pages(size_t pages) {
  void* p = mmap(nullptr, pages * page_size_cached(), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) zute_exit_fail_perror("mmap");
  return static_cast<char*>(p);
}

UniqueFd open_pagemap() {
  UniqueFd fd(open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) zute_exit_fail_perror("pagemap");
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  zute_print_header();
  const char* mode = argc > 1 ? argv[1] : "";
  if (!strcmp(mode, "populated")) {
    char* pages = map_pages(2);
    UniqueFd pagemap = open_pagemap();
    pages[0] = 1;
    bool written = page_is_populated(pagemap.get(), pages);
    bool untouched = page_is_populated(pagemap.get(), pages + page_size_cached());
    bool again = page_is_populated(pagemap.get(), pages);
    zute_print_msg("populated %d %d %d\n", written, untouched, again);
  } else if (!strcmp(mode, "vmflag-inside")) {
    char* pages = map_pages(2);
    zute_print_msg("address %p\n", static_cast<void*>(pages + page_size_cached()));
    zute_print_msg("rd %d\n", check_vmflag(pages + page_size_cached(), "rd"));
  } else if (!strcmp(mode, "pagemap-entry")) {
    char* page = map_pages(1);
    UniqueFd pagemap = open_pagemap();
    page[0] = 1;
    zute_print_msg("present %d\n", (pagemap_entry_read(pagemap.get(), page) & PM_PRESENT) != 0);
  } else if (!strcmp(mode, "procmap")) {
    char* page = map_pages(1);
    ProcmapHandle handle;
    if (procmap_open(getpid(), &handle)) zute_exit_fail_perror("procmap_open");
    zute_print_msg("found %d\n", find_vma_procmap(&handle, page));
  } else {
    zute_exit_fail_msg("unknown mode %s\n", mode);
  }
  return 0;
}
