// The one way zute-run makes a file: the results directory's files
// (NAME.tap, NAME.log, console.log, junit.xml, a subdirectory per kernel)
// and the --kcidb report.
//
// zute-run runs as root, often with its outputs in /tmp or in a directory
// that others can reach, so nothing another user plants may turn a write
// into one elsewhere:
// - every file is created new (O_CREAT | O_EXCL, which never follows a
//   symbolic link and never opens a device or a FIFO), in a directory held
//   open from its check on, so that a name along the path swapped later
//   does not move the writes;
// - a file written whole goes under a fresh random name first and is then
//   renamed over its own name, which replaces whatever the name is without
//   writing through it;
// - a results directory must be a directory of zute-run's own user that no
//   one else can write in (others could plant names in it between runs),
//   and the final name of a --kcidb file must be a regular file or new;
// - a symbolic link on the way to either is followed only when it is
//   root's or zute-run's user's own (as /var/run is), never another user's.
// Everything is checked before the run, so that a wrong path costs nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fd/unique_fd.h"

namespace zrun {

// A directory files are made in, and its path for messages.
struct OutputDir {
  std::string path;
  UniqueFd fd;
};

// The results directory path, given with option (for messages:
// "--results"): made when missing (with its parents), then opened without
// following a symbolic link (nor another user's link on the way). Refused unless it is a directory
// owned by zute-run's user that group and others cannot write in, and a file can be made in it. On
// failure returns nothing and says why in error.
std::optional<OutputDir> open_results_dir(const std::string& path, const char* option,
                                          std::string& error);

// A file written whole at the end of a run (--kcidb FILE): its directory,
// held open, and its name there.
struct OutputFile {
  std::string path;  // as given
  OutputDir dir;
  std::string name;
};

// Checks path before the run: its directory exists (reached through no
// other user's link) and a file can be made in it, and the name is new or
// a regular file (not a symbolic link, a
// device, a FIFO or a directory). On failure returns nothing and says why
// in error.
std::optional<OutputFile> open_output_file(const std::string& path, const char* option,
                                           std::string& error);

// Creates name in dir, which must not exist yet, for writing (mode 0644
// less the umask). On failure returns an invalid descriptor with errno set.
UniqueFd create_file(const OutputDir& dir, const std::string& name);

// Writes data as dir/name whole or not at all: into a new file of a random
// name beside it, renamed over name. On failure returns false and says why
// in error.
bool write_whole_file(const OutputDir& dir, const std::string& name, std::string_view data,
                      std::string& error);
bool write_whole_file(const OutputFile& file, std::string_view data, std::string& error);

}  // namespace zrun
