/*
 * Turns a sequence number, a kind and byte fields into one checksummed line of text, and finds
 * such a line again inside console text. encode builds the body first because the CRC covers it,
 * then puts the mark in front and the CRC behind. decode takes the same steps backwards and fills
 * the caller's Frame only once the CRC and every word have passed.
 */
#include "frame/frame.h"

#include <array>
#include <cstdio>

namespace zframe {
namespace {

constexpr std::string_view MARK = "@ZUTE ";
constexpr char HEX[] = "0123456789abcdef";

// Entry i is what eight shift steps of the reflected CRC-32 polynomial make of byte i, so that
// crc32 needs one lookup per byte.
constexpr std::array<uint32_t, 256> crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> CRC_TABLE = crc_table();

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An empty field travels as "-", so an empty word, as two spaces in a row would give, is refused.
std::optional<std::string> unhex(std::string_view text) {
  if (text == "-") return std::string();
  if (text.empty() || text.size() % 2) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes += static_cast<char>(hi << 4 | lo);
  }
  return bytes;
}

std::optional<uint32_t> parse_hex32(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(d);
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  while (start <= text.size()) {
    size_t space = text.find(' ', start);
    if (space == std::string_view::npos) space = text.size();
    words.push_back(text.substr(start, space - start));
    start = space + 1;
  }
  return words;
}

}  // namespace

uint32_t crc32(std::string_view bytes) {
  uint32_t c = 0xffffffffu;
  for (char b : bytes) c = CRC_TABLE[(c ^ static_cast<unsigned char>(b)) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

std::string encode(uint32_t seq, std::string_view kind,
                   std::initializer_list<std::string_view> fields) {
  // Up to eight hex digits, which is as many as parse_hex32 takes back.
  char number[16];
  snprintf(number, sizeof number, "%x", seq);
  std::string body = number;
  body += ' ';
  body += kind;
  for (std::string_view field : fields) {
    body += ' ';
    if (field.empty()) body += '-';
    for (char b : field) {
      // Without the cast a byte of 0x80 or more could be negative where char is signed, and index
      // outside HEX.
      body += HEX[static_cast<unsigned char>(b) >> 4];
      body += HEX[static_cast<unsigned char>(b) & 0xf];
    }
  }
  char crc[16];
  snprintf(crc, sizeof crc, " %08x\n", crc32(body));
  return std::string(MARK) + body + crc;
}

Scan decode(std::string_view line, Frame& frame) {
  size_t at = line.find(MARK);
  if (at == std::string_view::npos) return Scan::none;
  std::string_view text = line.substr(at + MARK.size());
  size_t last = text.rfind(' ');
  if (last == std::string_view::npos) return Scan::damaged;
  std::string_view body = text.substr(0, last);
  std::optional<uint32_t> crc = parse_hex32(text.substr(last + 1));
  // parse_hex32 also takes fewer than eight digits, so the length is checked separately: a line
  // cut short within its CRC is damaged.
  if (!crc || text.size() - last - 1 != 8 || *crc != crc32(body)) return Scan::damaged;
  std::vector<std::string_view> words = split(body);
  if (words.size() < 2 || words[1].empty()) return Scan::damaged;
  std::optional<uint32_t> seq = parse_hex32(words[0]);
  if (!seq) return Scan::damaged;
  Frame f{*seq, std::string(words[1]), {}};
  for (size_t i = 2; i < words.size(); i++) {
    std::optional<std::string> bytes = unhex(words[i]);
    if (!bytes) return Scan::damaged;
    f.fields.push_back(std::move(*bytes));
  }
  frame = std::move(f);
  return Scan::frame;
}

}  // namespace zframe
