// Page-table files: /proc/kpageflags, /proc/self/pagemap, PAGEMAP_SCAN and
// PROCMAP_QUERY.
//
//   kpageflags_unopenable       opening /proc/kpageflags fails EACCES
//   kpageflags_tail_head[=N]    the Nth flags word the process reads from
//                               kpageflags (default 2: the first tail frame
//                               of a huge page) also carries KPF_COMPOUND_HEAD
//   kpageflags_short            reads from kpageflags deliver 4 bytes
//   pagemap_short               reads from pagemap deliver 4 bytes
//   pagemap_not_present         entries read from pagemap lack the present
//                               bit (bit 63), their frame numbers kept
//   pagemap_scan_unsupported    PAGEMAP_SCAN fails ENOTTY (a kernel without
//                               it); each refusal is noted on standard error
//   pagemap_scan_no_categories  PAGEMAP_SCAN succeeds but reports no
//                               categories for the regions it fills
//   procmap_query_einval        PROCMAP_QUERY fails EINVAL
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shim.h"
#include "uapi/uapi.h"

namespace {

enum class Kind { none, kpageflags, pagemap };

constexpr uint64_t KPF_COMPOUND_HEAD = 1ULL << 15;

// Flags words read from kpageflags by this process so far.
unsigned long kpageflags_words;

// What the descriptor reads, from the path the kernel shows for it (a
// process's own pagemap shows as /proc/<pid>/pagemap).
Kind kind_of_fd(int fd) {
  char link[64], target[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return Kind::none;
  target[n] = '\0';
  if (!strcmp(target, "/proc/kpageflags")) return Kind::kpageflags;
  unsigned pid;
  char rest[16];
  if (sscanf(target, "/proc/%u/%15s", &pid, rest) == 2 && !strcmp(rest, "pagemap"))
    return Kind::pagemap;
  return Kind::none;
}

bool any_fault() {
  return shim::fault("kpageflags_tail_head") || shim::fault("kpageflags_short") ||
         shim::fault("pagemap_short") || shim::fault("pagemap_not_present");
}

// The kernel refuses reads of these files that are not whole words, so a
// short read is faked by reading in full and owning up to 4 bytes.
ssize_t shortened(Kind kind, ssize_t got) {
  if ((kind == Kind::kpageflags && shim::fault("kpageflags_short")) ||
      (kind == Kind::pagemap && shim::fault("pagemap_short")))
    return got > 4 ? 4 : got;
  return got;
}

void fake_head_bit(Kind kind, void* buf, ssize_t got) {
  if (kind != Kind::kpageflags || got < 8) return;
  kpageflags_words += static_cast<unsigned long>(got) / 8;
  if (!shim::fault("kpageflags_tail_head")) return;
  const char* value = shim::fault_value("kpageflags_tail_head");
  unsigned long target = value ? strtoul(value, nullptr, 10) : 2;
  // Only a read that ends on the chosen word is changed: the programs read
  // one word at a time.
  if (kpageflags_words != target) return;
  uint64_t word;
  auto* last = static_cast<char*>(buf) + got - 8;
  memcpy(&word, last, sizeof word);
  word |= KPF_COMPOUND_HEAD;
  memcpy(last, &word, sizeof word);
}

void clear_present_bits(Kind kind, void* buf, ssize_t got) {
  if (kind != Kind::pagemap || !shim::fault("pagemap_not_present")) return;
  for (ssize_t at = 0; at + 8 <= got; at += 8) {
    uint64_t entry;
    memcpy(&entry, static_cast<char*>(buf) + at, sizeof entry);
    entry &= ~(1ULL << 63);
    memcpy(static_cast<char*>(buf) + at, &entry, sizeof entry);
  }
}

// Faults on what was read from fd.
ssize_t after_read(int fd, void* buf, ssize_t got) {
  if (got <= 0 || !any_fault()) return got;
  Kind kind = kind_of_fd(fd);
  fake_head_bit(kind, buf, got);
  clear_present_bits(kind, buf, got);
  return shortened(kind, got);
}

int refuse_kpageflags(const char* path) {
  return !strcmp(path, "/proc/kpageflags") && shim::fault("kpageflags_unopenable") ? EACCES : 0;
}

const shim::OpenHookRegistration kpageflags_refusal{refuse_kpageflags};

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  static auto next = shim::real<ssize_t (*)(int, void*, size_t)>("read");
  return after_read(fd, buf, next(fd, buf, count));
}

extern "C" ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  static auto next = shim::real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  return after_read(fd, buf, next(fd, buf, count, offset));
}

extern "C" ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
  static auto next = shim::real<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
  return after_read(fd, buf, next(fd, buf, count, offset));
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
  static auto next = shim::real<int (*)(int, unsigned long, ...)>("ioctl");
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request == PAGEMAP_SCAN && shim::fault("pagemap_scan_unsupported")) {
    static const char note[] = "shim: PAGEMAP_SCAN refused\n";
    (void)!write(2, note, sizeof note - 1);
    return shim::fail_with(ENOTTY);
  }
  if (request == PROCMAP_QUERY && shim::fault("procmap_query_einval"))
    return shim::fail_with(EINVAL);
  int ret = next(fd, request, arg);
  if (request == PAGEMAP_SCAN && ret > 0 && shim::fault("pagemap_scan_no_categories")) {
    auto* scan = static_cast<pm_scan_arg*>(arg);
    auto* regions = reinterpret_cast<page_region*>(static_cast<uintptr_t>(scan->vec));
    for (int i = 0; i < ret; i++) regions[i].categories = 0;
  }
  return ret;
}
