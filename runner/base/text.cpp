#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace zrun {

namespace {

bool xml_allowed(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Length of the valid UTF-8 sequence at the front of s and its code point;
// 0 when the bytes there are not one (truncated, overlong, surrogate, too large).
size_t utf8_sequence(std::string_view s, uint32_t& c) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b = byte(0);
  size_t len;
  uint32_t min;
  if (b < 0x80) {
    c = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, min = 0x80, c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, min = 0x800, c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, c = b & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; i++) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\x%02X", b);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string_view> words(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = std::min(text.find(separator), text.size());
    if (end) out.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

std::string xml_text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    uint32_t c;
    size_t len = utf8_sequence(bytes, c);
    if (len && xml_allowed(c)) {
      text.append(bytes.substr(0, len));
    } else {
      // One escape per byte of a character XML cannot carry; a malformed
      // sequence loses only its first byte, the rest is read again.
      size_t bad = len ? len : 1;
      for (size_t i = 0; i < bad; i++) {
        char escape[8];
        snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(bytes[i]));
        text += escape;
      }
      len = bad;
    }
    bytes.remove_prefix(len);
  }
  return text;
}

}  // namespace zrun
