#include "mm/mm.h"

#include <algorithm>
#include <cstdio>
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

// The lines of each block read before they are written: its first and its
// last. A page the kernel handed out without clearing it shows there.
constexpr size_t LINE = 64;
// A finding is reported with up to this many bytes from it, as they were.
constexpr size_t FOUND = PatternFill::FOUND;
// Each block is written in two steps: first its middle, then, once the
// checked lines have been read, its head (the first line and the FOUND
// bytes after it, which a finding there reports) and its last line. So
// the first access to a page is a write: a page first touched by a read
// is, on a private hugetlb mapping, faulted in read-only and faulted again
// at its first write, which made the whole fill of fresh pages half as
// long again (bench_fill_verify).
constexpr size_t HEAD = LINE + FOUND;
static_assert(STAMP_STRIDE % LINE == 0 && HEAD % 16 == 0 && HEAD + LINE <= STAMP_STRIDE);

// The expected first bytes of the block at offset; n <= STAMP_BYTES.
void stamp_bytes(size_t offset, unsigned char* out, size_t n) {
  uint64_t index = offset / STAMP_STRIDE;
  for (size_t j = 0; j < n; j++)
    out[j] = static_cast<unsigned char>(BLOCK.bytes[j] ^ ((index >> (8 * j)) & 0xff));
}

unsigned char expected_byte(size_t offset) {
  size_t within = offset % STAMP_STRIDE;
  if (within >= STAMP_BYTES) return BLOCK.bytes[offset % 256];
  unsigned char stamp[STAMP_BYTES];
  stamp_bytes(offset - within, stamp, STAMP_BYTES);
  return stamp[within];
}

// Whether the n bytes at p are all zero; n <= LINE. Eight bytes at a time
// where it can, so that a whole line is a few loads and one test.
bool all_zero(const unsigned char* p, size_t n) {
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    memcpy(&word, p + i, 8);
    any |= word;
  }
  for (; i < n; i++) any |= p[i];
  return any == 0;
}

// Notes the first byte that is not zero among the n bytes at offset, with
// up to FOUND bytes from there as they are now, not written yet; only the
// first finding of the fill is kept.
void note_nonzero(const unsigned char* p, size_t offset, size_t n, size_t length,
                  PatternFill& fill) {
  if (fill.nonzero_at != length) return;
  size_t at = offset;
  while (at < offset + n && p[at] == 0) at++;
  fill.nonzero_at = at;
  fill.found_count = std::min(FOUND, length - at);
  memcpy(fill.found, p + at, fill.found_count);
}

// Where the steps of a block of n bytes part: its head ends at head_end,
// its middle at middle_end, and the rest is its last line (whole blocks
// only).
struct BlockParts {
  size_t head_end;
  size_t middle_end;
};

BlockParts block_parts(size_t n) {
  size_t head_end = std::min(HEAD, n);
  return {head_end, n == STAMP_STRIDE ? n - LINE : std::max(head_end, n)};
}

// Reads the first and the last line of the block at offset (n bytes of it
// within the fill), before they are written.
void check_block(const unsigned char* p, size_t offset, size_t n, size_t length,
                 PatternFill& fill) {
  size_t first = std::min(LINE, n);
  if (!all_zero(p + offset, first)) note_nonzero(p, offset, first, length, fill);
  if (n == STAMP_STRIDE && !all_zero(p + offset + n - LINE, LINE))
    note_nonzero(p, offset + n - LINE, LINE, length, fill);
}

// Bytes [from, to) of the block at offset, copied from the pattern; the
// block's stamp goes into its first bytes.
void copy_part(unsigned char* p, size_t offset, size_t from, size_t to) {
  memcpy(p + offset + from, BLOCK.bytes + from, to - from);
  if (from == 0 && offset) stamp_bytes(offset, p + offset, std::min(STAMP_BYTES, to));
}

void fill_block_copy(unsigned char* p, size_t offset, size_t n, size_t length, PatternFill& fill) {
  BlockParts parts = block_parts(n);
  copy_part(p, offset, parts.head_end, parts.middle_end);
  check_block(p, offset, n, length, fill);
  copy_part(p, offset, 0, parts.head_end);
  copy_part(p, offset, parts.middle_end, n);
}

// Whole blocks of a 16-byte aligned start: 16-byte stores, the block's
// stamp in its first, with no pass of its own. Plain stores, not streaming
// ones: the programs fill pages the kernel has just cleared, whose lines
// are still in the cache, where a streaming store must first push them out
// (it made a whole bigpage-basic run take a tenth longer).
#if defined(__SSE2__)
void vector_part(unsigned char* p, size_t offset, size_t from, size_t to) {
  auto* dst = reinterpret_cast<__m128i*>(p + offset);
  const auto* src = reinterpret_cast<const __m128i*>(BLOCK.bytes);
  size_t i = from / 16;
  if (i == 0) {
    // The index in the low 8 bytes of a little-endian register: byte j of
    // the first 8 is xored with byte j of the index, as stamp_bytes does.
    __m128i stamp = _mm_set_epi64x(0, static_cast<long long>(offset / STAMP_STRIDE));
    _mm_store_si128(dst, _mm_xor_si128(_mm_load_si128(src), stamp));
    i = 1;
  }
  for (; i + 4 <= to / 16; i += 4) {
    _mm_store_si128(dst + i, _mm_load_si128(src + i));
    _mm_store_si128(dst + i + 1, _mm_load_si128(src + i + 1));
    _mm_store_si128(dst + i + 2, _mm_load_si128(src + i + 2));
    _mm_store_si128(dst + i + 3, _mm_load_si128(src + i + 3));
  }
  for (; i < to / 16; i++) _mm_store_si128(dst + i, _mm_load_si128(src + i));
}

void fill_block_vector(unsigned char* p, size_t offset, size_t length, PatternFill& fill) {
  constexpr BlockParts parts = {HEAD, STAMP_STRIDE - LINE};
  vector_part(p, offset, parts.head_end, parts.middle_end);
  check_block(p, offset, STAMP_STRIDE, length, fill);
  vector_part(p, offset, 0, parts.head_end);
  vector_part(p, offset, parts.middle_end, STAMP_STRIDE);
}
#endif

// A fill or a check of gigabytes takes seconds; a stop signal is acted on
// every STOP_EVERY bytes (some milliseconds), not only at the next step.
constexpr size_t STOP_EVERY = size_t{4} << 20;
static_assert(STOP_EVERY % CHUNK == 0);

void stop_point_at(size_t offset) {
  if (offset % STOP_EVERY == 0) zute_stop_point();
}

}  // namespace

PatternFill pattern_fill(void* start, size_t length) {
  auto* p = static_cast<unsigned char*>(start);
  PatternFill fill{length, {}, 0};
  size_t offset = 0;
#if defined(__SSE2__)
  if (reinterpret_cast<uintptr_t>(p) % 16 == 0)
    for (; offset + STAMP_STRIDE <= length; offset += STAMP_STRIDE) {
      stop_point_at(offset);
      fill_block_vector(p, offset, length, fill);
    }
#endif
  for (; offset < length; offset += STAMP_STRIDE) {
    stop_point_at(offset);
    fill_block_copy(p, offset, std::min(STAMP_STRIDE, length - offset), length, fill);
  }
  return fill;
}

bool pattern_fill_was_zero(const PatternFill& fill, size_t length, const char* name) {
  if (fill.nonzero_at >= length) return true;
  char bytes[3 * FOUND + 1] = "";
  for (size_t i = 0; i < fill.found_count; i++)
    snprintf(bytes + 3 * i, sizeof bytes - 3 * i, " %02x", fill.found[i]);
  zute_print_msg("%s: not zero before the first write at offset %zu:%s\n", name, fill.nonzero_at,
                 bytes);
  return false;
}

size_t pattern_mismatch(const void* start, size_t length) {
  const auto* p = static_cast<const unsigned char*>(start);
  // Chunk by chunk against the chunk's expected bytes (the plain pattern
  // with the stamps of its blocks), one memcmp each, so that the C
  // library's vector routines do the work; only a chunk that differs is
  // searched byte by byte.
  alignas(64) unsigned char expected[CHUNK];
  memcpy(expected, BLOCK.bytes, CHUNK);
  for (size_t offset = 0; offset < length; offset += CHUNK) {
    stop_point_at(offset);
    size_t n = std::min(CHUNK, length - offset);
    for (size_t block = 0; block < n; block += STAMP_STRIDE)
      stamp_bytes(offset + block, expected + block, std::min(STAMP_BYTES, n - block));
    if (memcmp(p + offset, expected, n) == 0) continue;
    for (size_t i = offset; i < offset + n; i++)
      if (p[i] != expected_byte(i)) return i;
  }
  return length;
}
