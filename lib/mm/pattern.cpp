#include "mm/mm.h"

#include <cstring>

namespace {

// Source and reference for the pattern passes: small enough to stay in the
// first-level cache, a multiple of 256 so every chunk starts at pattern
// byte 0. Copying and comparing whole chunks lets the C library's vector
// routines do the work; only a chunk that differs is searched byte by byte.
constexpr size_t CHUNK = 16384;

struct alignas(64) PatternBlock {
  unsigned char bytes[CHUNK];
};

constexpr PatternBlock make_block() {
  PatternBlock block{};
  for (size_t i = 0; i < CHUNK; i++) block.bytes[i] = static_cast<unsigned char>(i);
  return block;
}

constexpr PatternBlock BLOCK = make_block();

}  // namespace

void pattern_fill(void* start, size_t length) {
  auto* p = static_cast<unsigned char*>(start);
  for (size_t offset = 0; offset < length; offset += CHUNK)
    memcpy(p + offset, BLOCK.bytes, std::min(CHUNK, length - offset));
}

size_t pattern_mismatch(const void* start, size_t length) {
  const auto* p = static_cast<const unsigned char*>(start);
  for (size_t offset = 0; offset < length; offset += CHUNK) {
    size_t n = std::min(CHUNK, length - offset);
    if (memcmp(p + offset, BLOCK.bytes, n) == 0) continue;
    for (size_t i = 0; i < n; i++)
      if (p[offset + i] != BLOCK.bytes[i]) return offset + i;
  }
  return length;
}
