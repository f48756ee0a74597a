// The runner's one reader of files: those it is pointed at (expectations
// files, the files of results directories, kernel images and modules, a
// guest part) and those of /proc.
//
// Such a file may be anything a path can name. It is opened with
// O_NOFOLLOW and O_NONBLOCK and checked with fstat before a byte is read:
// a symbolic link is never followed (it may lead out of the directory
// named), and a FIFO, a device, a socket or a directory is refused at once
// (a FIFO without a writer would block, a device such as /dev/zero never
// ends). A regular file is read up to a bound, so that no file can make
// the runner hold more than that.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "fd/file_kind.h"
#include "fd/unique_fd.h"

namespace zrun {

// Bounds far beyond what the suite writes: an expectations file of a few
// hundred lines, a run's junit.xml and TAP streams.
constexpr size_t EXPECTATIONS_MAX = size_t{1} << 20;
constexpr size_t RESULTS_FILE_MAX = size_t{64} << 20;

// Reads the regular file name, relative to the directory descriptor dirfd
// (or AT_FDCWD), whole, if it holds at most max bytes. On failure returns
// nothing with why in error ("No such file or directory", "a symbolic
// link, which zute-run does not follow", "a FIFO, not a regular file",
// "larger than 1 MiB") and errno set to the cause (ENOENT for a missing
// file).
// follow: a symbolic link is followed (a file the user names, such as a
// kernel's modules.dep, rather than one found in a directory).
std::optional<std::string> read_regular_file(int dirfd, const std::string& name, size_t max,
                                             std::string& why, bool follow = false);

// Reads what is left of the open file fd, if it comes to at most max
// bytes; else nothing with why ("larger than 1 MiB", or the read's error).
std::optional<std::string> read_open_file(int fd, size_t max, std::string& why);

// Whether path names a regular file, following symbolic links (a program
// or a list a user installed, looked for before it is opened).
bool is_regular_file(const std::string& path);

// Opens the file name, relative to dirfd (or AT_FDCWD), for reading, if it
// is a regular file: non-blocking, so that a FIFO or a device is found out
// rather than waited on, and (unless follow) without following a symbolic
// link. On failure returns an invalid descriptor with why as
// read_regular_file says it, and errno set to the cause.
UniqueFd open_regular_file(int dirfd, const std::string& name, bool follow, std::string& why);

// Opens the directory path for reading the files in it, without following
// a symbolic link. On failure returns an invalid descriptor with why in
// error ("No such file or directory", "not a directory", "a symbolic
// link, which zute-run does not follow").
UniqueFd open_directory(const std::string& path, std::string& why);

}  // namespace zrun
