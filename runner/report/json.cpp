/*
 * Quotes bytes as JSON in two passes: xml_text makes them valid text, then the loop escapes what
 * JSON reserves.
 */
#include "report/json.h"

#include <cstdio>

#include "base/text.h"

namespace zrun {

std::string json_string(std::string_view bytes) {
  std::string out = "\"";
  for (char c : xml_text(bytes)) {
    auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7f) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", b);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace zrun
