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

#include "judge/file_reader.h"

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

// write_whole_file, with path for messages.
bool write_whole(const OutputDir& dir, const std::string& name, const std::string& path,
                 std::string_view data, std::string& error) {
  std::string temporary;
  UniqueFd fd = create_temporary(dir, name, temporary);
  if (fd.get() < 0) {
    error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  int err = 0;
  while (!data.empty() && !err) {
    ssize_t n = write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      err = n < 0 ? errno : ENOSPC;
    else
      data.remove_prefix(static_cast<size_t>(n));
  }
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
  constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(open(path.c_str(), DIR_FLAGS));
  if (fd.get() < 0 && errno == ENOENT) {
    // Its parents as the umask makes them; itself closed to others' writes.
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec || (mkdir(path.c_str(), 0755) < 0 && errno != EEXIST)) {
      error = "cannot create " + path + ": " + (ec ? ec.message() : strerror(errno));
      return std::nullopt;
    }
    fd = UniqueFd(open(path.c_str(), DIR_FLAGS));
  }
  struct stat st;
  if (fd.get() < 0) {
    int err = errno;
    // O_DIRECTORY with O_NOFOLLOW answers ENOTDIR for a symbolic link too.
    if ((err == ENOTDIR || err == ELOOP) && lstat(path.c_str(), &st) == 0)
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
  std::filesystem::path p(path);
  std::string parent = p.parent_path().empty() ? "." : p.parent_path().string();
  std::string name = p.filename().empty() ? "." : p.filename().string();
  // The path up to the directory is the user's to choose, links and all;
  // the directory is held from here on.
  UniqueFd fd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    error = cannot + strerror(errno);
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
