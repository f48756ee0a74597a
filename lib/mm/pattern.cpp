#include "mm/mm.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Source and reference for the pattern passes: small enough to stay in the
// first-level cache, a multiple of 256 so that a chunk starting at a
// multiple of 256 starts at pattern byte 0. Comparing whole chunks lets the
// C library's vector routines do the work; only a chunk that differs is
// searched byte by byte.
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

// Every STAMP_STRIDE bytes from the start, the first STAMP_BYTES bytes are
// the plain pattern xor the block's index (little-endian byte order on
// every machine). Block 0 keeps the plain pattern; any other block differs
// from every block of another index, so memory that two offsets share (a
// page mapped twice, pages folded onto one) cannot hold both.
constexpr size_t STAMP_STRIDE = 4096;
constexpr size_t STAMP_BYTES = sizeof(uint64_t);
static_assert(CHUNK % STAMP_STRIDE == 0 && STAMP_STRIDE % 256 == 0);

// The expected first bytes of the block at offset; n <= STAMP_BYTES.
void stamp_bytes(size_t offset, unsigned char* out, size_t n) {
  uint64_t index = offset / STAMP_STRIDE;
  for (size_t j = 0; j < n; j++)
    out[j] = static_cast<unsigned char>(BLOCK.bytes[j] ^ ((index >> (8 * j)) & 0xff));
}

void stamp_all(unsigned char* p, size_t length) {
  for (size_t offset = STAMP_STRIDE; offset < length; offset += STAMP_STRIDE)
    stamp_bytes(offset, p + offset, std::min(STAMP_BYTES, length - offset));
}

unsigned char expected_byte(size_t offset) {
  size_t within = offset % STAMP_STRIDE;
  if (within >= STAMP_BYTES) return BLOCK.bytes[offset % 256];
  unsigned char stamp[STAMP_BYTES];
  stamp_bytes(offset - within, stamp, STAMP_BYTES);
  return stamp[within];
}

// Large fills: the mapping is far bigger than any cache and is read back
// only after the whole fill, so streaming stores write it without first
// reading every line in, as memset does.
constexpr size_t STREAM_MIN = size_t{1} << 20;

void fill_copy(unsigned char* p, size_t offset, size_t end) {
  while (offset < end) {
    size_t phase = offset & 255;
    size_t n = std::min(CHUNK - phase, end - offset);
    memcpy(p + offset, BLOCK.bytes + phase, n);
    offset += n;
  }
}

#if defined(__SSE2__)
void fill_stream(unsigned char* p, size_t length) {
  size_t offset = 0;
  size_t head = (16 - reinterpret_cast<uintptr_t>(p) % 16) % 16;
  fill_copy(p, 0, head);
  offset = head;
  for (; offset + 64 <= length; offset += 64) {
    const unsigned char* src = BLOCK.bytes + (offset & 255);
    auto* dst = reinterpret_cast<__m128i*>(p + offset);
    _mm_stream_si128(dst + 0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 0)));
    _mm_stream_si128(dst + 1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16)));
    _mm_stream_si128(dst + 2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32)));
    _mm_stream_si128(dst + 3, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48)));
  }
  // Streaming stores are weakly ordered: make them visible before return.
  _mm_sfence();
  fill_copy(p, offset, length);
}
#endif

}  // namespace

void pattern_fill(void* start, size_t length) {
  auto* p = static_cast<unsigned char*>(start);
#if defined(__SSE2__)
  if (length >= STREAM_MIN)
    fill_stream(p, length);
  else
#endif
    fill_copy(p, 0, length);
  stamp_all(p, length);
}

size_t pattern_mismatch(const void* start, size_t length) {
  const auto* p = static_cast<const unsigned char*>(start);
  // Block by block against the block's expected bytes (the plain pattern
  // with that block's stamp), one memcmp each, so that the C library's
  // vector routines do the work; only a block that differs is searched
  // byte by byte.
  alignas(64) unsigned char expected[STAMP_STRIDE];
  memcpy(expected, BLOCK.bytes, STAMP_STRIDE);
  for (size_t offset = 0; offset < length; offset += STAMP_STRIDE) {
    size_t n = std::min(STAMP_STRIDE, length - offset);
    stamp_bytes(offset, expected, std::min(STAMP_BYTES, n));
    if (memcmp(p + offset, expected, n) == 0) continue;
    for (size_t i = offset; i < offset + n; i++)
      if (p[i] != expected_byte(i)) return i;
  }
  return length;
}
