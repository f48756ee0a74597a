// The programs a run can choose from: DIR/programs.list, one
// "name<TAB>description" line per program, in run order, with "<TAB>root"
// after the description of a program that needs root.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zrun {

struct Program {
  std::string name;
  std::string description;
  bool needs_root = false;
};

// Where the programs are when no directory is named: beside the runner in a
// build tree (or a flat copy such as an initramfs), else the installed
// program directory relative to the runner's own.
std::string default_programs_dir(const char* argv0);

// Reads dir/programs.list. On failure says why in error.
std::optional<std::vector<Program>> read_program_list(const std::string& dir, std::string& error);

// The programs named, in the order named; all of them when names is empty.
// On an unknown or repeated name says why in error.
std::optional<std::vector<Program>> select_programs(const std::vector<Program>& all,
                                                    const std::vector<std::string>& names,
                                                    std::string& error);

// One line per program: its name, padded to the longest, and its description.
std::string format_program_list(const std::vector<Program>& programs);

}  // namespace zrun
