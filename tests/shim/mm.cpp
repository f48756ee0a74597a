// Memory mappings and SysV segments.
//
//   pattern_flip=OFFSET      the byte at OFFSET of the first huge page mapping
//                            (MAP_HUGETLB, a shared file mapping or a SysV
//                            segment) is inverted when it is first compared
//   pause_after_huge_mmap    after a MAP_HUGETLB mapping the process writes
//                            "shim: paused\n" to standard error and waits for a
//                            handled signal, so a test can signal it mid-run
//   stop_after=huge_mmap, stop_after=shmat
//                            (see shim.h) after a MAP_HUGETLB mapping, after
//                            a successful SysV attach
//   memfd_create_fails       memfd_create fails ENOSYS
//   shmat_fails, shmdt_fails shmat fails ENOMEM, shmdt fails EINVAL
//   drop_hugetlb             MAP_HUGETLB, MFD_HUGETLB and SHM_HUGETLB (and the
//                            page size bits with them) are taken out of the
//                            flags: the kernel hands out small pages
//   alias_huge_pages         every huge page of a shared huge-page mapping
//                            shows the first page of its file: a shared
//                            hugetlb file mapping is made so at mmap and
//                            again after mremap moves it, and a SysV attach
//                            answers with a range of that shape over a
//                            one-page hugetlb memfd (the segment itself is
//                            detached at once)
//   stale_bytes=OFFSET       a kernel that hands out huge pages without
//                            clearing them: right after a huge page mapping
//                            is made (MAP_HUGETLB, a shared hugetlb file
//                            mapping, a SysV attach), the four bytes
//                            de ad be ef are written at OFFSET of it (this
//                            takes the page holding them from the pool then)
//   stale_bytes_moved=OFFSET the same at OFFSET of a range mremap moved, right
//                            after the move
//   shared_as_private        a shared mapping of a hugetlb file is made
//                            private: what is written through it never
//                            reaches the file
//   mremap_elsewhere         a move with MREMAP_FIXED lands at another
//                            address (aligned to the default huge page size)
//                            than the one asked for, which keeps its mapping
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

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

// What a page not cleared shows: an earlier owner's bytes.
constexpr unsigned char STALE[] = {0xde, 0xad, 0xbe, 0xef};

void plant_stale(void* start, size_t length, const char* fault) {
  const char* value = shim::fault_value(fault);
  if (!value || !start || start == MAP_FAILED) return;
  size_t offset = strtoul(value, nullptr, 10);
  if (offset + sizeof STALE <= length)
    memcpy(static_cast<unsigned char*>(start) + offset, STALE, sizeof STALE);
}

// memfds that were to be of huge pages: hugetlbfs grows a file to what is
// mapped of it, a small-page memfd does not, so the shim sizes them at
// mmap.
constexpr int MAX_SMALL_MEMFDS = 8;
int small_memfds[MAX_SMALL_MEMFDS];
int small_memfd_count;

bool is_small_memfd(int fd) {
  for (int i = 0; i < small_memfd_count; i++)
    if (small_memfds[i] == fd) return true;
  return false;
}

// Flags with the huge page request and its size bits taken out.
constexpr int SIZE_BITS = 0x3f << 26;
int without_huge(int flags, int huge) {
  return shim::fault("drop_hugetlb") ? flags & ~(huge | SIZE_BITS) : flags;
}

using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
MmapFn real_mmap() {
  static auto next = shim::real<MmapFn>("mmap");
  return next;
}

// A shared mapping shown as its file's first huge page over and over.
struct Aliased {
  unsigned char* start;
  size_t length;
  int fd;
  size_t huge;
  int prot;
  bool sysv;  // a stand-in for a SysV attach, unmapped at its detach
};
constexpr int MAX_ALIASED = 8;
Aliased aliased[MAX_ALIASED];
int aliased_count;

// The huge page size of the file behind fd, or 0 when it is not of huge
// pages (hugetlbfs gives its page size as the block size).
size_t huge_page_of(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_blksize <= 65536) return 0;
  return static_cast<size_t>(st.st_blksize);
}

// Maps the file's first huge page over every huge page of the range but
// the first.
void alias_range(const Aliased& a) {
  for (size_t at = a.huge; at + a.huge <= a.length; at += a.huge)
    real_mmap()(a.start + at, a.huge, a.prot, MAP_SHARED | MAP_FIXED, a.fd, 0);
}

void remember_alias(const Aliased& a) {
  if (aliased_count < MAX_ALIASED) aliased[aliased_count++] = a;
}

Aliased* alias_at(const void* start) {
  for (int i = 0; i < aliased_count; i++)
    if (aliased[i].start == start) return &aliased[i];
  return nullptr;
}

// mremap of an aliased range: it is made whole again (one mapping, as the
// move needs), moved, and aliased again where it landed.
bool mremap_hook(long nr, const long* args, long* result) {
  if (nr != SYS_mremap || !(args[3] & MREMAP_FIXED) || !shim::fault("alias_huge_pages"))
    return false;
  Aliased* a = alias_at(reinterpret_cast<void*>(args[0]));
  if (!a) return false;
  real_mmap()(a->start, a->length, a->prot, MAP_SHARED | MAP_FIXED, a->fd, 0);
  *result = shim::real_syscall(nr, args);
  if (reinterpret_cast<void*>(*result) == MAP_FAILED) return true;
  a->start = reinterpret_cast<unsigned char*>(*result);
  alias_range(*a);
  return true;
}

const shim::SyscallHookRegistration mremap_registration{mremap_hook};

// After a move that succeeded, the moved range shows stale bytes.
bool mremap_stale_hook(long nr, const long* args, long* result) {
  if (nr != SYS_mremap || !shim::fault("stale_bytes_moved")) return false;
  *result = shim::real_syscall(nr, args);
  plant_stale(reinterpret_cast<void*>(*result), static_cast<size_t>(args[2]), "stale_bytes_moved");
  return true;
}

const shim::SyscallHookRegistration mremap_stale_registration{mremap_stale_hook};

size_t default_huge_page();

// A fixed move sent to a free range of its own instead.
bool mremap_elsewhere_hook(long nr, const long* args, long* result) {
  if (nr != SYS_mremap || !(args[3] & MREMAP_FIXED) || !shim::fault("mremap_elsewhere"))
    return false;
  size_t length = static_cast<size_t>(args[2]), huge = default_huge_page();
  void* area = real_mmap()(nullptr, length + huge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED || !huge) return false;
  auto base = reinterpret_cast<uintptr_t>(area);
  uintptr_t aligned = (base + huge - 1) / huge * huge;
  long moved[6] = {args[0], args[1], args[2], args[3], static_cast<long>(aligned), args[5]};
  *result = shim::real_syscall(nr, moved);
  // The slack around the range moved in.
  if (aligned > base) munmap(area, aligned - base);
  if (aligned + length < base + length + huge)
    munmap(reinterpret_cast<void*>(aligned + length), base + huge - aligned);
  return true;
}

const shim::SyscallHookRegistration mremap_elsewhere_registration{mremap_elsewhere_hook};

// The default huge page size from /proc/meminfo, or 0.
size_t default_huge_page() {
  FILE* f = fopen("/proc/meminfo", "re");
  if (!f) return 0;
  char line[256];
  unsigned long kb = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "Hugepagesize: %lu kB", &kb) == 1) break;
  fclose(f);
  return kb * 1024;
}

// A stand-in for a SysV attach of length bytes: a huge-page aligned range
// of the first page of a one-page hugetlb memfd; null when it cannot be
// made.
void* sysv_alias(size_t length) {
  size_t huge = default_huge_page();
  if (!huge) return nullptr;
  int fd = memfd_create("shim-alias", MFD_HUGETLB | MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(huge)) != 0) return nullptr;
  size_t span = (length + huge - 1) / huge * huge;
  void* area = real_mmap()(nullptr, span + huge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return nullptr;
  auto base = reinterpret_cast<uintptr_t>(area);
  auto* start = reinterpret_cast<unsigned char*>((base + huge - 1) / huge * huge);
  Aliased a = {start, span, fd, huge, PROT_READ | PROT_WRITE, true};
  real_mmap()(start, huge, a.prot, MAP_SHARED | MAP_FIXED, fd, 0);
  alias_range(a);
  remember_alias(a);
  return start;
}

}  // namespace

extern "C" int shmget(key_t key, size_t size, int flags) {
  static auto next = shim::real<int (*)(key_t, size_t, int)>("shmget");
  return next(key, size, without_huge(flags, SHM_HUGETLB));
}

extern "C" void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  flags = without_huge(flags, MAP_HUGETLB);
  if (fd >= 0 && (flags & MAP_SHARED) && shim::fault("shared_as_private") && huge_page_of(fd))
    flags = (flags & ~MAP_SHARED) | MAP_PRIVATE;
  struct stat st;
  if (fd >= 0 && is_small_memfd(fd) && fstat(fd, &st) == 0 &&
      st.st_size < offset + static_cast<off_t>(length))
    ftruncate(fd, offset + static_cast<off_t>(length));
  void* result = real_mmap()(addr, length, prot, flags, fd, offset);
  size_t huge = 0;
  if (result != MAP_FAILED && fd >= 0 && (flags & MAP_SHARED) && shim::fault("alias_huge_pages") &&
      (huge = huge_page_of(fd))) {
    Aliased a = {static_cast<unsigned char*>(result), length, dup(fd), huge, prot, false};
    alias_range(a);
    remember_alias(a);
  }
  if ((flags & MAP_HUGETLB) || (fd >= 0 && (flags & MAP_SHARED))) note_mapping(result, length);
  if (result != MAP_FAILED && ((flags & MAP_HUGETLB) || (fd >= 0 && huge_page_of(fd))))
    plant_stale(result, length, "stale_bytes");
  if ((flags & MAP_HUGETLB) && result != MAP_FAILED) shim::stop_point("huge_mmap");
  if ((flags & MAP_HUGETLB) && result != MAP_FAILED && shim::fault("pause_after_huge_mmap")) {
    static auto next_write = shim::real<ssize_t (*)(int, const void*, size_t)>("write");
    // The stop signals are held from before the mark until the wait, so
    // that one sent the moment the mark is seen is not handled before the
    // wait begins (and the wait never ends). A handled signal ends the wait,
    // and the program stops at its next step.
    sigset_t held, old;
    sigemptyset(&held);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, &old);
    next_write(2, "shim: paused\n", 13);
    sigsuspend(&old);
    sigprocmask(SIG_SETMASK, &old, nullptr);
  }
  return result;
}

extern "C" int memfd_create(const char* name, unsigned flags) {
  static auto next = shim::real<int (*)(const char*, unsigned)>("memfd_create");
  if (shim::fault("memfd_create_fails")) return shim::fail_with(ENOSYS);
  unsigned small = static_cast<unsigned>(without_huge(static_cast<int>(flags), MFD_HUGETLB));
  int fd = next(name, small);
  if (fd >= 0 && small != flags && small_memfd_count < MAX_SMALL_MEMFDS)
    small_memfds[small_memfd_count++] = fd;
  return fd;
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
    if (shmctl(shmid, IPC_STAT, &info) == 0) {
      // The segment goes first: its reservation would leave no page for
      // the stand-in.
      static auto next_shmdt = shim::real<int (*)(const void*)>("shmdt");
      if (shim::fault("alias_huge_pages") && next_shmdt(result) == 0 &&
          shmctl(shmid, IPC_RMID, nullptr) == 0)
        if (void* stand_in = sysv_alias(info.shm_segsz)) {
          result = stand_in;
        }
      note_mapping(result, info.shm_segsz);
      plant_stale(result, info.shm_segsz, "stale_bytes");
    }
    shim::stop_point("shmat");
  }
  return result;
}

extern "C" int shmdt(const void* addr) {
  static auto next = shim::real<int (*)(const void*)>("shmdt");
  if (shim::fault("shmdt_fails")) return shim::fail_with(EINVAL);
  if (Aliased* a = alias_at(addr); a && a->sysv) {
    munmap(a->start, a->length);
    close(a->fd);
    a->start = nullptr;
    return 0;
  }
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
