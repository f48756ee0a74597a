/*
 * Finds the directory that holds programs.list, parses the list, narrows it to the names asked for
 * and lays it out as a table. A list is accepted whole or not at all: the first bad line ends the
 * reading. Failures come back as an empty optional with the reason in error.
 */
#include "base/program_list.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "base/file_reader.h"

namespace zrun {
namespace {

// Refuses a slash and the dot names, which as part of a path would lead elsewhere, and blanks and
// control bytes. The cast keeps bytes from 0x80 up from comparing as negative where char is
// signed, so UTF-8 names pass.
bool valid_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
  });
}

bool listed(const std::vector<Program>& programs, const std::string& name) {
  return std::any_of(programs.begin(), programs.end(),
                     [&](const Program& p) { return p.name == name; });
}

// Far beyond a list of the suite's programs.
constexpr size_t PROGRAM_LIST_MAX = size_t{1} << 20;

}  // namespace

std::string default_programs_dir(const char* argv0) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without a readable /proc, argv0 is taken relative to the working directory instead.
  if (ec) self = std::filesystem::absolute(argv0, ec);
  std::filesystem::path dir = self.parent_path();
  if (is_regular_file(dir / "programs.list")) return dir;
  return (dir / ZUTE_RELATIVE_PROGRAM_DIR).lexically_normal();
}

std::optional<std::vector<Program>> read_program_list(const std::string& dir, std::string& error) {
  std::string path = dir + "/programs.list";
  std::string why;
  std::optional<std::string> list = read_regular_file(AT_FDCWD, path, PROGRAM_LIST_MAX, why, true);
  if (!list) {
    error = "cannot read " + path + ": " + why + " (name the program directory with --programs)";
    return std::nullopt;
  }
  std::vector<Program> programs;
  unsigned line_no = 0;
  std::istringstream lines(*list);
  for (std::string text; std::getline(lines, text);) {
    line_no++;
    if (text.empty()) continue;
    size_t tab = text.find('\t');
    // Split at the first tab, then the rest at its next: "a<TAB>Does x<TAB>root" gives "a", "Does
    // x" and the flag "root". Without a tab the whole line is the name.
    Program p{text.substr(0, tab), tab == std::string::npos ? "" : text.substr(tab + 1)};
    size_t flags = p.description.find('\t');
    std::string flag = flags == std::string::npos ? "" : p.description.substr(flags + 1);
    // With no second tab, flags is npos and min keeps the description as it is.
    p.description.resize(std::min(flags, p.description.size()));
    p.needs_root = flag == "root";
    bool repeated = listed(programs, p.name);
    if (!valid_name(p.name) || repeated) {
      error = path + " line " + std::to_string(line_no) + ": '" + p.name + "' is " +
              (repeated ? "listed twice" : "not a program name");
      break;
    }
    if (!flag.empty() && !p.needs_root) {
      error = path + " line " + std::to_string(line_no) + ": '" + flag +
              "' is not a need the runner knows (root)";
      break;
    }
    programs.push_back(std::move(p));
  }
  // The loop reports a bad line only through error, so the caller must pass it in empty: older
  // text there would refuse a good list.
  if (!error.empty()) return std::nullopt;
  if (programs.empty()) {
    error = path + " lists no programs";
    return std::nullopt;
  }
  return programs;
}

std::optional<std::vector<Program>> select_programs(const std::vector<Program>& all,
                                                    const std::vector<std::string>& names,
                                                    std::string& error) {
  if (names.empty()) return all;
  std::vector<Program> chosen;
  for (const std::string& name : names) {
    auto it =
        std::find_if(all.begin(), all.end(), [&](const Program& p) { return p.name == name; });
    if (it == all.end()) {
      std::string known;
      for (const Program& p : all) known += (known.empty() ? "" : ", ") + p.name;
      error = "unknown program '" + name + "' (the programs are: " + known + ")";
      return std::nullopt;
    }
    // chosen holds only the names before this one, so a match means a repeat.
    if (listed(chosen, name)) {
      error = "program '" + name + "' named twice";
      return std::nullopt;
    }
    chosen.push_back(*it);
  }
  return chosen;
}

std::string format_program_list(const std::vector<Program>& programs) {
  size_t width = 0;
  for (const Program& p : programs) width = std::max(width, p.name.size());
  std::string text;
  for (const Program& p : programs) {
    text += p.name;
    // Two blanks beyond the longest name: with "io" and "mount" the width is 5, and "io" gets 5 -
    // 2 + 2 = 5.
    text.append(width - p.name.size() + 2, ' ');
    text += p.description + "\n";
  }
  return text;
}

}  // namespace zrun
