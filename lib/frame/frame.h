// Frames: how the guest part tells the host what happens inside a booted
// kernel, over the serial console it shares with the kernel's own messages.
//
// One frame is one line of printable ASCII:
//
//   @ZUTE SEQ KIND FIELD... CRC
//
// SEQ counts frames from 0 (hex), KIND is a short word, each FIELD is its
// bytes in lowercase hex ("-" when empty), CRC is the CRC-32 of the text
// from SEQ up to the space before it (8 hex digits). A frame may start
// anywhere in a console line (after kernel text that lacked a line end);
// one that a kernel message broke up fails its CRC and is reported as
// damaged, and the sequence number shows that a frame went missing.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zframe {

// Output is cut into frames of at most this many bytes each, so that a
// damaged frame loses little and console lines stay short.
constexpr size_t MAX_CHUNK = 512;

struct Frame {
  uint32_t seq = 0;
  std::string kind;
  std::vector<std::string> fields;
};

// The frame line, with its line end.
std::string encode(uint32_t seq, std::string_view kind,
                   std::initializer_list<std::string_view> fields);

enum class Scan { none, damaged, frame };

// Looks for a frame in one console line (without its line end).
Scan decode(std::string_view line, Frame& frame);

uint32_t crc32(std::string_view bytes);

}  // namespace zframe
