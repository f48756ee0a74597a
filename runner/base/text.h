// Text from outside (a program's output, a file, a command line) made safe
// to show on one line of the runner's output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zrun {

// text with control bytes as "\xNN" (upper-case hex), so that it cannot
// break a line or send the terminal anything.
std::string printable(std::string_view text);

// Any bytes as text XML 1.0 (and JSON) can carry: valid UTF-8 characters
// allowed in XML pass unchanged, every other byte becomes "\xNN".
std::string xml_text(std::string_view bytes);

// The words of text between separators, empty ones left out: "a,,b" with
// ',' gives "a" and "b".
std::vector<std::string_view> words(std::string_view text, char separator);

}  // namespace zrun
