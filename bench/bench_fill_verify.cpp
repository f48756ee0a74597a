// Bandwidth of the library's pattern fill and verify (the hot path of the
// huge-page programs) against memset + memcmp of the same bytes, on the same
// already-faulted hugetlb mapping, in the same run.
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

template <typename Fn>
double best_seconds(Fn fn) {
  double best = 1e9;
  for (int i = 0; i < ROUNDS; i++) {
    auto start = std::chrono::steady_clock::now();
    fn();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

double gib_per_s(size_t bytes, double seconds) {
  return static_cast<double>(bytes) / seconds / (1 << 30);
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
  void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
  if (map == MAP_FAILED) {
    perror("mmap");
    return 1;
  }
  auto* p = static_cast<unsigned char*>(map);
  memset(p, 0, length);  // fault every page in before timing

  static unsigned char ref[REF_CHUNK];
  memset(ref, 0x5a, sizeof ref);

  double fill = best_seconds([&] { pattern_fill(p, length); });
  double verify = best_seconds([&] { sink = pattern_mismatch(p, length); });
  if (sink != length) {
    printf("bench_fill_verify: pattern_mismatch found %zu, expected none\n",
           static_cast<size_t>(sink));
    return 1;
  }
  double set = best_seconds([&] { memset(p, 0x5a, length); });
  double compare = best_seconds([&] {
    int differ = 0;
    for (size_t off = 0; off < length; off += REF_CHUNK) differ |= memcmp(p + off, ref, REF_CHUNK);
    sink = static_cast<size_t>(differ);
  });
  // The straightforward form, for scale.
  double byte_fill = best_seconds([&] {
    for (size_t i = 0; i < length; i++) p[i] = static_cast<unsigned char>(i);
  });
  double byte_verify = best_seconds([&] {
    size_t i = 0;
    while (i < length && p[i] == static_cast<unsigned char>(i)) i++;
    sink = i;
  });
  munmap(map, length);

  printf("bench_fill_verify: %zu MiB hugetlb mapping (%lu kB pages), best of %d\n", length >> 20,
         static_cast<unsigned long>(size / 1024), ROUNDS);
  printf("  pattern_fill       %7.2f GiB/s   memset %7.2f GiB/s   ratio %.2f\n",
         gib_per_s(length, fill), gib_per_s(length, set), set / fill);
  printf("  pattern_mismatch   %7.2f GiB/s   memcmp %7.2f GiB/s   ratio %.2f\n",
         gib_per_s(length, verify), gib_per_s(length, compare), compare / verify);
  printf("  fill + verify      ratio %.2f against memset + memcmp\n",
         (set + compare) / (fill + verify));
  printf("  byte-at-a-time     ratio %.2f against memset + memcmp\n",
         (set + compare) / (byte_fill + byte_verify));
  return 0;
}
