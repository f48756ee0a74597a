#include "report/output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <utility>
#include <vector>

#include "base/file_reader.h"
#include "base/path_walk.h"
#include "fd/write_all.h"

namespace zrun {
namespace {

std::string random_hex() {
  uint64_t value = 0;
  if (getrandom(&value, sizeof value, 0) != sizeof value)
    value = static_cast<uint64_t>(getpid()) << 32 ^ static_cast<uint64_t>(time(nullptr));
  char text[17];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// A new file of a fresh random name beside name, its name in temporary. A
// name another user planted is never opened (O_EXCL): another is tried.
UniqueFd create_temporary(const OutputDir& dir, const std::string& name, std::string& temporary) {
  constexpr int TRIES = 16;
  for (int i = 0; i < TRIES; i++) {
    // Up to 200 bytes of the name: room for the rest within NAME_MAX.
    char text[NAME_MAX + 1];
    snprintf(text, sizeof text, ".%.200s.%s", name.c_str(), random_hex().c_str());
    temporary = text;
    UniqueFd fd = create_file(dir, temporary);
    if (fd.get() >= 0 || errno != EEXIST) return fd;
  }
  return UniqueFd();
}

// Whether a file can be made in dir: one is made and removed.
bool can_create(const OutputDir& dir, const std::string& name) {
  std::string temporary;
  UniqueFd probe = create_temporary(dir, name, temporary);
  if (probe.get() < 0) return false;
  unlinkat(dir.fd.get(), temporary.c_str(), 0);
  return true;
}

// The directory part of path and the last name in it ("." for a path
// that names a directory by a trailing "/", or for "/" itself).
std::pair<std::string, std::string> split_path(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::filesystem::path p(path);
  std::string name = p.filename();
  if (name.empty() || name == "..") return {path, "."};
  return {p.parent_path().empty() ? "." : p.parent_path().string(), name};
}

// Opens the directory path for making files in (made, with its missing
// parents, when create). Every directory on the way must be root's or
// zute-run's user's, and open to others' writes only with the sticky bit
// (as /tmp is); a symbolic link is followed only when it is one of theirs
// too: another user's directory or link could lead the runner's writes
// anywhere, such as over a file in /etc, or swap the directory for a
// forgery after the run. On failure returns an invalid descriptor with
// errno set, and why the way was refused in refused.
UniqueFd open_directory_path(const std::string& path, bool create, std::string& refused) {
  std::string why;
  std::optional<Reached> walk =
      walk_path(path, {.create_dirs = create, .follow_last = true, .own_dirs_only = true}, why);
  if (!walk) {
    if (errno == EPERM) refused = why;
    return UniqueFd();
  }
  return UniqueFd(openat(walk->parent.get(), walk->name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::string reached_through(const std::string& refused) {
  return refused + "; name a path through root's or your own directories and links";
}

// write_whole_file, with path for messages.
bool write_whole(const OutputDir& dir, const std::string& name, const std::string& path,
                 std::string_view data, std::string& error) {
  std::string temporary;
  UniqueFd fd = create_temporary(dir, name, temporary);
  if (fd.get() < 0) {
    error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  int err = write_all(fd.get(), data) ? 0 : errno;
  // A file system that writes back late reports its failure at close.
  if (close(fd.release()) < 0 && !err) err = errno;
  // The rename replaces whatever the name is now (a link someone put there
  // is replaced, not followed); it never writes into it.
  if (!err && renameat(dir.fd.get(), temporary.c_str(), dir.fd.get(), name.c_str()) < 0)
    err = errno;
  if (err) {
    unlinkat(dir.fd.get(), temporary.c_str(), 0);
    error = "cannot write " + path + ": " + strerror(err);
    return false;
  }
  return true;
}

}  // namespace

std::optional<OutputDir> open_results_dir(const std::string& path, const char* option,
                                          std::string& error) {
  const std::string refusing = std::string("refusing ") + option + " " + path + ": ";
  auto [parent, name] = split_path(path);
  // It and its missing parents are made with mode 0755 (less the umask):
  // closed to others' writes.
  std::string link;
  UniqueFd at = open_directory_path(parent, true, link);
  if (at.get() < 0) {
    error = !link.empty() ? refusing + reached_through(link)
                          : "cannot create " + path + ": " + strerror(errno);
    return std::nullopt;
  }
  constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(openat(at.get(), name.c_str(), DIR_FLAGS));
  if (fd.get() < 0 && errno == ENOENT) {
    if (mkdirat(at.get(), name.c_str(), 0755) < 0 && errno != EEXIST) {
      error = "cannot create " + path + ": " + strerror(errno);
      return std::nullopt;
    }
    fd = UniqueFd(openat(at.get(), name.c_str(), DIR_FLAGS));
  }
  struct stat st;
  if (fd.get() < 0) {
    int err = errno;
    // O_DIRECTORY with O_NOFOLLOW answers ENOTDIR for a symbolic link too.
    if ((err == ENOTDIR || err == ELOOP) &&
        fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      error = refusing + "it is " + file_kind(st.st_mode) + ", not a directory";
    else
      error = "cannot open " + path + ": " + strerror(err);
    return std::nullopt;
  }
  if (fstat(fd.get(), &st) < 0) {
    error = "cannot open " + path + ": " + strerror(errno);
    return std::nullopt;
  }
  if (st.st_uid != geteuid()) {
    error = refusing + "it is owned by uid " + std::to_string(st.st_uid) +
            ", not by zute-run's user (uid " + std::to_string(geteuid()) + ")";
    return std::nullopt;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    error = refusing + "its mode " + mode + " lets other users write in it";
    return std::nullopt;
  }
  OutputDir dir{path, std::move(fd)};
  // Found out now, not after the run: a directory the runner cannot write.
  if (!can_create(dir, "zute-write-check")) {
    error = "cannot write in " + path + ": " + strerror(errno);
    return std::nullopt;
  }
  return dir;
}

std::optional<OutputFile> open_output_file(const std::string& path, const char* option,
                                           std::string& error) {
  const std::string cannot = std::string("cannot write ") + option + " " + path + ": ";
  auto [parent, name] = split_path(path);
  std::string link;
  UniqueFd fd = open_directory_path(parent, false, link);
  if (fd.get() < 0) {
    error = !link.empty()
                ? std::string("refusing ") + option + " " + path + ": " + reached_through(link)
                : cannot + strerror(errno);
    return std::nullopt;
  }
  struct stat st;
  if (fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) {
      error = std::string("refusing ") + option + " " + path + ": it is " + file_kind(st.st_mode) +
              ", not a regular file";
      return std::nullopt;
    }
  } else if (errno != ENOENT) {
    error = cannot + strerror(errno);
    return std::nullopt;
  }
  OutputFile file{path, OutputDir{parent, std::move(fd)}, name};
  if (!can_create(file.dir, name)) {
    error = cannot + strerror(errno);
    return std::nullopt;
  }
  return file;
}

UniqueFd create_file(const OutputDir& dir, const std::string& name) {
  return UniqueFd(openat(dir.fd.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
}

bool write_whole_file(const OutputDir& dir, const std::string& name, std::string_view data,
                      std::string& error) {
  return write_whole(dir, name, dir.path + "/" + name, data, error);
}

bool write_whole_file(const OutputFile& file, std::string_view data, std::string& error) {
  return write_whole(file.dir, file.name, file.path, data, error);
}

}  // namespace zrun
