// Runs memory-library routines named on the command line, in order, and
// prints what each returned, one line per routine. Routines that fail end
// the process the way the library does, so the tests read the exact output
// and exit status. Between commands the probe passes a stop point.
//
//   mmprobe COMMAND [ARGS...] [COMMAND [ARGS...]]...
//
// The page-table and address-space queries work on mappings of their own:
//   populated      page_is_populated of a written page, an untouched one
//                  and the written one again; prints "# populated A B C"
//   vmflag_inside  check_vmflag at an address inside a mapping, not its
//                  start; prints "# address P" first
//   pagemap_entry  pagemap_entry_read of a written page
//   procmap        find_vma_procmap of a mapped page
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mm/mm.h"

namespace {

// Base 0 lets the command line pick the notation: "0x10" is 16, "010" is 8 and "10" is ten. Text
// with no leading number gives 0 and raises no error.
uint64_t number(const char* text) { return strtoull(text, nullptr, 0); }

// A name that is neither "defrag" nor "shmem" gets the enabled words, so a misspelt name is not
// reported.
WordTable table_named(const char* name) {
  if (!strcmp(name, "defrag")) return DefragWords;
  if (!strcmp(name, "shmem")) return ShmemWords;
  return EnabledWords;
}

// The count goes out before the sizes, so a count of zero or below still prints a full line with
// nothing after the number.
void print_sizes(const char* label, const uint64_t* sizes, int count) {
  printf("%s: %d", label, count);
  for (int i = 0; i < count; i++) printf(" %lu", static_cast<unsigned long>(sizes[i]));
  printf("\n");
}

// A record whose words differ from the files', so that a write shows. The
// files are read once, before anything is written to them.
ThpTunables variant(int i) {
  static ThpTunables base;
  static bool loaded;
  if (!loaded) {
    thp_settings_load(base);
    loaded = true;
  }
  ThpTunables s = base;
  // The mode repeats after four records while the scan count keeps growing, so records further
  // apart still differ: i = 1 gives mode 1 and 1001 pages, i = 5 gives mode 1 again but 1005
  // pages.
  s.enabled_mode = static_cast<ThpEnabled>(i % 4);
  s.khugepaged.pages_to_scan = 1000 + static_cast<uint64_t>(i);
  return s;
}

// Returns fresh private memory whose pages have nothing behind them until they are written, which
// the page-table commands depend on. Nothing here unmaps it, so it lasts until the process ends,
// and a failed mapping ends the probe instead of returning.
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

// The args field is the exact number of words the command consumes. The run function gets a
// pointer to the first of them and must not read beyond that count, because the next word may
// already be another command's name.
struct Command {
  const char* name;
  int args;
  void (*run)(char** a);
};

// Entries must not capture anything, since only a captureless lambda converts to the plain
// function pointer in Command.
constexpr Command COMMANDS[] = {
    {"read_file", 2,
     [](char** a) {
       size_t n = number(a[1]);
       char buf[256];
       // The filler makes a missing terminator visible: after a read of 3 bytes, buf[3] is still
       // 'x' unless read_file put a zero there.
       memset(buf, 'x', sizeof buf);
       uint32_t got = read_file(a[0], buf, n);
       printf("read_file: %u", got);
       if (got) printf(" [%s] terminator %s", buf, buf[got] == '\0' ? "set" : "missing");
       printf("\n");
     }},
    {"write_exact", 4,
     [](char** a) {
       write_file_exact(a[0], a[1], number(a[2]), number(a[3]) != 0);
       // Reaching this line is the result: it shows that the routine came back instead of ending
       // the process.
       printf("write_exact: returned\n");
     }},
    {"read_ulong", 1,
     [](char** a) {
       printf("read_ulong: %lu\n", static_cast<unsigned long>(read_file_ulong(a[0])));
     }},
    {"write_ulong", 2,
     [](char** a) {
       write_file_ulong(a[0], number(a[1]));
       printf("write_ulong: returned\n");
     }},
    {"write_ulong_lenient", 2,
     [](char** a) {
       write_file_ulong_lenient(a[0], number(a[1]));
       printf("write_ulong_lenient: returned\n");
     }},
    {"store", 2,
     [](char** a) {
       int rc = sysfs_store_ulong(a[0], number(a[1]));
       printf("store: %d\n", rc);
     }},
    {"load", 1,
     [](char** a) {
       // The odd starting value shows whether the routine stored anything: 777 in the output
       // beside an error code means the variable was left alone.
       uint64_t value = 777;
       int rc = sysfs_load_ulong(a[0], &value);
       printf("load: %d %lu\n", rc, static_cast<unsigned long>(value));
     }},
    {"thp_read_string", 2,
     [](char** a) { printf("thp_read_string: %u\n", thp_read_string(a[1], table_named(a[0]))); }},
    {"thp_load_apply", 0,
     [](char**) {
       ThpTunables s;
       thp_settings_load(s);
       thp_settings_apply(s);
       printf("thp_load_apply: enabled %u orders %lx %lx\n", s.enabled_mode,
              static_cast<unsigned long>(thp_anon_orders()),
              static_cast<unsigned long>(thp_shmem_orders()));
     }},
    {"thp_push", 1,
     [](char** a) {
       int count = static_cast<int>(number(a[0]));
       for (int i = 0; i < count; i++) {
         // Numbering restarts at 0 with every thp_push command, so two "thp_push 1" commands push
         // the same record twice, while "thp_push 2" pushes two different ones.
         thp_settings_push(variant(i));
         // Printed inside the loop so that, if a later push ends the process, the output still
         // shows how many were completed.
         printf("thp_push: %d\n", i + 1);
       }
     }},
    {"thp_pop", 1,
     [](char** a) {
       int count = static_cast<int>(number(a[0]));
       for (int i = 0; i < count; i++) {
         thp_settings_pop();
         printf("thp_pop: %d\n", i + 1);
       }
     }},
    {"thp_top", 0,
     [](char**) { printf("thp_top: enabled %u\n", thp_settings_top().enabled_mode); }},
    {"thp_extra_knob", 1,
     [](char** a) {
       thp_set_extra_knob_path(a[0]);
       ThpTunables s;
       thp_settings_load(s);
       printf("thp_extra_knob: %lu\n", static_cast<unsigned long>(s.extra_knob));
       // The line above shows the value before this step, so the record applied holds one more
       // than the number printed.
       s.extra_knob += 1;
       thp_settings_apply(s);
     }},
    {"thp_queries", 0,
     [](char**) {
       printf("thp_queries: present %d on %d pmd %lu zero_page %d\n", thp_sysfs_present(),
              thp_globally_on(), static_cast<unsigned long>(thp_pmd_size()),
              thp_zero_page_enabled());
     }},
    {"default_size", 0,
     [](char**) {
       printf("default_size: %lu\n", static_cast<unsigned long>(hugetlb_default_size()));
     }},
    {"list_sizes", 1,
     [](char** a) {
       uint64_t sizes[MAX_HUGEPAGE_SIZES] = {};
       // Parsed as signed decimal, so a test can pass zero or a negative limit; "0x10" would read
       // as 0 here, unlike in number().
       int max = static_cast<int>(strtol(a[0], nullptr, 10));
       print_sizes("list_sizes", sizes, hugetlb_list_sizes(sizes, max));
     }},
    {"capture", 0,
     [](char**) {
       mm_state_capture(false, true);
       const MmSavedState& s = mm_saved_state();
       printf("capture: saved %d default %lu count %d", s.hugetlb_saved,
              static_cast<unsigned long>(s.default_size), s.size_count);
       for (int i = 0; i < s.size_count; i++)
         printf(" %lu", static_cast<unsigned long>(s.saved_nr[i]));
       printf("\n");
     }},
    {"capture_thp", 0,
     [](char**) {
       mm_state_capture(true, false);
       printf("capture_thp: saved %d\n", mm_saved_state().thp_saved);
     }},
    {"resize", 2,
     [](char** a) {
       hugetlb_pool_resize(number(a[0]), number(a[1]));
       printf("resize: returned\n");
     }},
    {"reserve_default", 1,
     [](char** a) { printf("reserve_default: %d\n", hugetlb_reserve_default(number(a[0]))); }},
    {"resize_exact", 1,
     [](char** a) { printf("resize_exact: %d\n", hugetlb_resize_default_exact(number(a[0]))); }},
    {"reserve_sizes", 2,
     [](char** a) {
       uint64_t sizes[MAX_HUGEPAGE_SIZES] = {};
       int max = static_cast<int>(strtol(a[1], nullptr, 10));
       print_sizes("reserve_sizes", sizes, hugetlb_reserve_sizes(number(a[0]), sizes, max));
     }},
    {"shm_raise", 1,
     [](char** a) {
       shm_limits_raise(number(a[0]));
       printf("shm_raise: saved %lu %lu\n",
              static_cast<unsigned long>(mm_saved_state().saved_shmmax),
              static_cast<unsigned long>(mm_saved_state().saved_shmall));
     }},
    {"shm_restore", 0,
     [](char**) {
       shm_limits_restore();
       printf("shm_restore: returned\n");
     }},
    {"page_size", 0,
     [](char**) { printf("page_size: %u shift %u\n", page_size_cached(), page_shift_cached()); }},
    {"tap_header", 0, [](char**) { zute_print_header(); }},
    {"populated", 0,
     [](char**) {
       char* pages = map_pages(2);
       UniqueFd pagemap = open_pagemap();
       pages[0] = 1;
       // The three answers go into variables first because C++ leaves the evaluation order of call
       // arguments open, and the last query has to come after the one on the untouched page. The
       // expected line is "populated 1 0 1".
       bool written = page_is_populated(pagemap.get(), pages);
       bool untouched = page_is_populated(pagemap.get(), pages + page_size_cached());
       bool again = page_is_populated(pagemap.get(), pages);
       zute_print_msg("populated %d %d %d\n", written, untouched, again);
     }},
    {"vmflag_inside", 0,
     [](char**) {
       char* pages = map_pages(2);
       zute_print_msg("address %p\n", static_cast<void*>(pages + page_size_cached()));
       // The address is one page into a two-page mapping, so a lookup that compared only start
       // addresses would miss it. "rd" is the kernel's flag for a readable mapping.
       zute_print_msg("rd %d\n", check_vmflag(pages + page_size_cached(), "rd"));
     }},
    {"pagemap_entry", 0,
     [](char**) {
       char* page = map_pages(1);
       UniqueFd pagemap = open_pagemap();
       // Without this write the page would have no memory behind it and its entry would lack the
       // present bit.
       page[0] = 1;
       zute_print_msg("present %d\n", (pagemap_entry_read(pagemap.get(), page) & PM_PRESENT) != 0);
     }},
    {"procmap", 0,
     [](char**) {
       char* page = map_pages(1);
       ProcmapHandle handle;
       if (procmap_open(getpid(), &handle)) zute_exit_fail_perror("procmap_open");
       // The page is never written: the lookup concerns the mapping, which exists as soon as mmap
       // returns.
       zute_print_msg("found %d\n", find_vma_procmap(&handle, page));
     }},
    {"cat", 1,
     [](char** a) {
       char buf[256];
       // A result of 0 prints empty brackets and leaves buf unread, as it was never initialised.
       printf("cat: [%s]\n", read_file(a[0], buf, sizeof buf) ? buf : "");
     }},
    {"remove", 1, [](char** a) { printf("remove: %d\n", unlink(a[0])); }},
    {"raise", 1, [](char** a) { raise(static_cast<int>(number(a[0]))); }},
    // A child that ends through exit(), its exit handlers and all.
    {"fork_exit", 0,
     [](char**) {
       // Output still buffered at the fork would be copied into the child and written a second
       // time by its exit().
       fflush(nullptr);
       pid_t pid = fork();
       if (pid == 0) exit(0);
       int status = 0;
       waitpid(pid, &status, 0);
       // A child killed by a signal has no exit status and is shown as -1.
       printf("fork_exit: child ended %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
     }},
    {"finish", 0, [](char**) { zute_exit_pass(); }},
};

}  // namespace

int main(int argc, char** argv) {
  // Line buffering holds even when stdout is a pipe, so finished lines are already out if a later
  // routine or signal ends the process abruptly.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // The index moves by whole commands, so the loop header has no step of its own. With no commands
  // the body is skipped and the status is 0.
  for (int i = 1; i < argc;) {
    const Command* command = nullptr;
    for (const auto& c : COMMANDS)
      if (!strcmp(c.name, argv[i])) command = &c;
    // Checks that all arguments are there before the command runs: "store FILE" alone has argc 3
    // and needs 1 + 1 + 2 = 4, so it is rejected. Commands earlier on the line have already run by
    // then, and their effects stay.
    if (!command || i + 1 + command->args > argc) {
      fprintf(stderr, "mmprobe: bad command at %s\n", argv[i]);
      return 2;
    }
    command->run(argv + i + 1);
    // Each command is one step of a program: a stop signal noted during
    // it ends the probe here, as the reporter's next line would.
    fflush(stdout);
    // Comes after the flush so that the finished command's output is written even if the probe
    // ends here.
    zute_stop_point();
    i += 1 + command->args;
  }
  return 0;
}
