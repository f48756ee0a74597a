/*
 * Each function hands the whole input to its library's streaming decoder and collects the output
 * in steps of up to 1 MiB, trimming the string after each step to what was really written. The
 * loop ends with the stream, on an error or once max_size is reached. The decoder is freed before
 * the outcome is judged, so success and failure both release it.
 */
#include "vm/decompress.h"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>

namespace zrun {

std::optional<std::string> unxz(const std::string& in, size_t max_size) {
  lzma_stream s = LZMA_STREAM_INIT;
  // LZMA_CONCATENATED reads several xz streams in a row as one; the decoder then reports the end
  // only when lzma_code is called with LZMA_FINISH.
  if (lzma_stream_decoder(&s, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) return std::nullopt;
  std::string out;
  s.next_in = reinterpret_cast<const uint8_t*>(in.data());
  s.avail_in = in.size();
  lzma_ret rc = LZMA_OK;
  while (rc == LZMA_OK && out.size() < max_size) {
    size_t had = out.size();
    out.resize(had + (1 << 20));
    s.next_out = reinterpret_cast<uint8_t*>(out.data() + had);
    s.avail_out = 1 << 20;
    rc = lzma_code(&s, LZMA_FINISH);
    out.resize(out.size() - s.avail_out);
  }
  lzma_end(&s);
  // A loop stopped by max_size leaves LZMA_OK here, so it fails like damaged input.
  if (rc != LZMA_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::string> unzstd(const std::string& in, size_t max_size) {
  ZSTD_DStream* s = ZSTD_createDStream();
  if (!s) return std::nullopt;
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::string out;
  // Starting at 1 refuses empty input, which never enters the loop; only a completely decoded and
  // flushed frame gives 0.
  size_t rc = 1;
  while (input.pos < input.size && out.size() < max_size) {
    size_t had = out.size();
    out.resize(had + (1 << 20));
    ZSTD_outBuffer output{out.data() + had, 1 << 20, 0};
    rc = ZSTD_decompressStream(s, &output, &input);
    out.resize(had + output.pos);
    if (ZSTD_isError(rc)) break;
  }
  ZSTD_freeDStream(s);
  if (ZSTD_isError(rc) || rc != 0) return std::nullopt;
  return out;
}

std::optional<std::string> gunzip(const std::string& in, size_t max_size) {
  z_stream s{};
  // Adding 16 makes zlib accept a gzip wrapper only.
  if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK && out.size() < max_size) {
    size_t had = out.size();
    out.resize(had + (1 << 20));
    s.next_out = reinterpret_cast<Bytef*>(out.data() + had);
    s.avail_out = 1 << 20;
    rc = inflate(&s, Z_NO_FLUSH);
    out.resize(out.size() - s.avail_out);
    if (rc == Z_BUF_ERROR && s.avail_in == 0) break;
  }
  inflateEnd(&s);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace zrun
