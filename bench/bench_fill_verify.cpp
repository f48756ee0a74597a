// Bandwidth of the library's pattern fill (with its check that the memory
// read as zeros) and verify, the hot path of the huge-page programs, against
// a reference of the plainest form: memcpy of a 16 KiB block over the
// mapping and memcmp of it block by block. Both on an already-faulted
// hugetlb mapping and on a fresh one each round, whose pages the fill
// faults in (what the programs do), in the same run.
//
// Needs root: it grows the default huge page pool to hold the mapping. The
// pool sizes are captured first and put back at exit (also on SIGTERM,
// SIGINT, SIGHUP and SIGQUIT) by the memory library.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "mm/mm.h"

namespace {

constexpr size_t LENGTH = size_t{256} << 20;
constexpr int ROUNDS = 7;
constexpr size_t REF_CHUNK = 16384;

// Keeps the compiler from dropping a result.
volatile size_t sink;

unsigned char ref[REF_CHUNK];

double seconds_of(auto fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double gib_per_s(size_t bytes, double seconds) {
  return static_cast<double>(bytes) / seconds / (1 << 30);
}

void ref_fill(unsigned char* p, size_t length) {
  for (size_t off = 0; off < length; off += REF_CHUNK) memcpy(p + off, ref, REF_CHUNK);
}

void ref_verify(const unsigned char* p, size_t length) {
  int differ = 0;
  for (size_t off = 0; off < length; off += REF_CHUNK) differ |= memcmp(p + off, ref, REF_CHUNK);
  sink = static_cast<size_t>(differ);
}

void own_fill(unsigned char* p, size_t length) {
  PatternFill fill = pattern_fill(p, length);
  sink = fill.nonzero_at;
}

void own_verify(const unsigned char* p, size_t length) {
  sink = pattern_mismatch(p, length);
  if (sink != length) {
    printf("bench_fill_verify: pattern_mismatch found %zu, expected none\n",
           static_cast<size_t>(sink));
    exit(1);
  }
}

unsigned char* map_huge(size_t length) {
  void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
  if (map == MAP_FAILED) {
    perror("mmap");
    exit(1);
  }
  return static_cast<unsigned char*>(map);
}

// Best times of fill, verify and both, in that order.
struct Times {
  double fill = 1e9, verify = 1e9, both = 1e9;
};

// On one mapping faulted in before timing.
Times on_faulted(unsigned char* p, size_t length, void (*fill)(unsigned char*, size_t),
                 void (*verify)(const unsigned char*, size_t)) {
  Times t;
  for (int i = 0; i < ROUNDS; i++) {
    double f = seconds_of([&] { fill(p, length); });
    double v = seconds_of([&] { verify(p, length); });
    t = {std::min(t.fill, f), std::min(t.verify, v), std::min(t.both, f + v)};
  }
  return t;
}

// On a new mapping each round: the fill takes the pages from the pool.
Times on_fresh(size_t length, void (*fill)(unsigned char*, size_t),
               void (*verify)(const unsigned char*, size_t)) {
  Times t;
  for (int i = 0; i < ROUNDS; i++) {
    unsigned char* p = map_huge(length);
    double f = seconds_of([&] { fill(p, length); });
    double v = seconds_of([&] { verify(p, length); });
    munmap(p, length);
    t = {std::min(t.fill, f), std::min(t.verify, v), std::min(t.both, f + v)};
  }
  return t;
}

void report(const char* what, size_t length, const Times& own, const Times& reference) {
  printf("  %s\n", what);
  printf("    fill + zero check %7.2f GiB/s   memcpy blocks %7.2f GiB/s   ratio %.2f\n",
         gib_per_s(length, own.fill), gib_per_s(length, reference.fill), own.fill / reference.fill);
  printf("    pattern_mismatch  %7.2f GiB/s   memcmp blocks %7.2f GiB/s   ratio %.2f\n",
         gib_per_s(length, own.verify), gib_per_s(length, reference.verify),
         own.verify / reference.verify);
  printf("    fill + verify     %7.3f s       reference     %7.3f s       ratio %.2f\n", own.both,
         reference.both, own.both / reference.both);
}

}  // namespace

int main() {
  uint64_t size = hugetlb_default_size();
  if (!size) {
    printf("bench_fill_verify: no huge page size, skipped\n");
    return 0;
  }
  size_t length = (LENGTH + size - 1) & ~(size - 1);
  if (!hugetlb_reserve_default(length / size)) {
    printf("bench_fill_verify: not enough free huge pages, skipped\n");
    return 0;
  }
  for (size_t i = 0; i < REF_CHUNK; i++) ref[i] = static_cast<unsigned char>(i);

  printf(
      "bench_fill_verify: %zu MiB hugetlb mapping (%lu kB pages), best of %d; ratio = "
      "time against the reference\n",
      length >> 20, static_cast<unsigned long>(size / 1024), ROUNDS);
  Times fresh_ref = on_fresh(length, ref_fill, ref_verify);
  Times fresh_own = on_fresh(length, own_fill, own_verify);
  report("fresh mapping each round (the fill faults the pages in)", length, fresh_own, fresh_ref);

  unsigned char* p = map_huge(length);
  memset(p, 0, length);  // fault every page in before timing
  Times own = on_faulted(p, length, own_fill, own_verify);
  Times reference = on_faulted(p, length, ref_fill, ref_verify);
  munmap(p, length);
  report("already-faulted mapping", length, own, reference);
  return 0;
}
