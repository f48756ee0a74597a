// Memory mappings and SysV segments.
//
//   pattern_flip=OFFSET      the byte at OFFSET of the first huge page mapping
//                            (MAP_HUGETLB, a shared file mapping or a SysV
//                            segment) is inverted when it is first compared
//   pause_after_huge_mmap    after a MAP_HUGETLB mapping the process writes
//                            "shim: paused\n" to standard error and waits for a
//                            signal, so a test can signal it mid-run
//   stop_after=huge_mmap, stop_after=shmat
//                            (see shim.h) after a MAP_HUGETLB mapping, after
//                            a successful SysV attach
//   memfd_create_fails       memfd_create fails ENOSYS
//   shmat_fails, shmdt_fails shmat fails ENOMEM, shmdt fails EINVAL
#include <dirent.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shim.h"

namespace {

// The first huge page mapping, for pattern_flip: one byte is flipped once
// per process.
struct HugeMapping {
  unsigned char* start;
  size_t length;
  bool flipped;
} huge_mapping;

void note_mapping(void* start, size_t length) {
  if (start == MAP_FAILED || !start || huge_mapping.start) return;
  huge_mapping = {static_cast<unsigned char*>(start), length, false};
}

}  // namespace

extern "C" void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  static auto next = shim::real<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
  void* result = next(addr, length, prot, flags, fd, offset);
  if ((flags & MAP_HUGETLB) || (fd >= 0 && (flags & MAP_SHARED))) note_mapping(result, length);
  if ((flags & MAP_HUGETLB) && result != MAP_FAILED) shim::stop_point("huge_mmap");
  if ((flags & MAP_HUGETLB) && result != MAP_FAILED && shim::fault("pause_after_huge_mmap")) {
    static auto next_write = shim::real<ssize_t (*)(int, const void*, size_t)>("write");
    next_write(2, "shim: paused\n", 13);
    // A handled signal ends the process from its handler; any other
    // returns here and the run goes on.
    pause();
  }
  return result;
}

extern "C" int memfd_create(const char* name, unsigned flags) {
  static auto next = shim::real<int (*)(const char*, unsigned)>("memfd_create");
  if (shim::fault("memfd_create_fails")) return shim::fail_with(ENOSYS);
  return next(name, flags);
}

extern "C" void* shmat(int shmid, const void* addr, int flags) {
  static auto next = shim::real<void* (*)(int, const void*, int)>("shmat");
  if (shim::fault("shmat_fails")) {
    errno = ENOMEM;
    return reinterpret_cast<void*>(-1);
  }
  void* result = next(shmid, addr, flags);
  if (result != reinterpret_cast<void*>(-1)) {
    struct shmid_ds info;
    if (shmctl(shmid, IPC_STAT, &info) == 0) note_mapping(result, info.shm_segsz);
    shim::stop_point("shmat");
  }
  return result;
}

extern "C" int shmdt(const void* addr) {
  static auto next = shim::real<int (*)(const void*)>("shmdt");
  if (shim::fault("shmdt_fails")) return shim::fail_with(EINVAL);
  return next(addr);
}

// The comparison is done here, byte by byte, so that the shim never needs
// the C library's memcmp (and no lookup can recurse into this function).
extern "C" int memcmp(const void* a, const void* b, size_t n) {
  const char* flip = shim::fault_value("pattern_flip");
  if (flip && huge_mapping.start && !huge_mapping.flipped) {
    size_t offset = strtoul(flip, nullptr, 10);
    auto* target = huge_mapping.start + offset;
    auto* p = static_cast<const unsigned char*>(a);
    if (offset < huge_mapping.length && target >= p && target < p + n) {
      *target ^= 0xff;
      huge_mapping.flipped = true;
    }
  }
  const auto* x = static_cast<const volatile unsigned char*>(a);
  const auto* y = static_cast<const volatile unsigned char*>(b);
  for (size_t i = 0; i < n; i++)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}
