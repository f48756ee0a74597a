// JSON text for the runner's JSON outputs (--compare --format json, the
// KCIDB report): one string escaper for all of them.
#pragma once

#include <string>
#include <string_view>

namespace zrun {

// A JSON string of any bytes: what XML text cannot carry (bytes that are
// not UTF-8, most control characters) first becomes "\xNN" text, then the
// characters JSON reserves are escaped. The result is valid UTF-8 and holds
// no raw control character, so it always fits on one line.
std::string json_string(std::string_view bytes);

}  // namespace zrun
