#include "base/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/path_walk.h"

namespace zrun {
namespace {

constexpr const char* LINK = "a symbolic link, which zute-run does not follow";

std::string size_text(size_t bytes) {
  if (bytes % (size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

namespace {

// The walk's view of a file found in the open directory dirfd: what
// may_read needs of that directory.
Reached reached_in(int dirfd) {
  Reached r;
  struct stat st;
  if (fstat(dirfd, &st) == 0) {
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
      r.steer_uid = st.st_uid;
    }
    r.parent_shared = st.st_mode & (S_IWGRP | S_IWOTH);
  }
  return r;
}

}  // namespace

UniqueFd open_regular_file(int dirfd, const std::string& name, bool follow, std::string& why) {
  // A path of the user's is walked name by name (no other user's link or
  // directory steers it); a name in a directory already open is opened
  // there.
  Reached walk;
  if (dirfd == AT_FDCWD) {
    std::optional<Reached> reached = walk_path(name, {.follow_last = follow}, why);
    if (!reached) return UniqueFd();
    walk = std::move(*reached);
  } else {
    walk = reached_in(dirfd);
  }
  int at = dirfd == AT_FDCWD ? walk.parent.get() : dirfd;
  const std::string& last = dirfd == AT_FDCWD ? walk.name : name;
  // O_NONBLOCK: opening a FIFO without a writer would wait for one, and
  // nothing (not even a stop signal, which the runner blocks) would end
  // that wait. It changes nothing for a regular file. The walk has
  // followed the links it may: what is left at the last name is one it
  // may not.
  int nofollow = dirfd == AT_FDCWD || !follow ? O_NOFOLLOW : 0;
  UniqueFd fd(openat(at, last.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | nofollow));
  if (fd.get() < 0) {
    int err = errno;
    why = err == ELOOP ? LINK : strerror(err);
    errno = err;
    return fd;
  }
  struct stat st;
  if (fstat(fd.get(), &st) < 0) {
    why = strerror(errno);
    return UniqueFd();
  }
  if (!S_ISREG(st.st_mode)) {
    why = std::string(file_kind(st.st_mode)) + ", not a regular file";
    errno = EINVAL;
    return UniqueFd();
  }
  if (!may_read(walk, st, why)) {
    errno = EPERM;
    return UniqueFd();
  }
  return fd;
}

std::optional<std::string> read_regular_file(int dirfd, const std::string& name, size_t max,
                                             std::string& why, bool follow) {
  UniqueFd fd = open_regular_file(dirfd, name, follow, why);
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  if (fstat(fd.get(), &st) < 0) {
    why = strerror(errno);
    return std::nullopt;
  }
  std::string too_large = "larger than " + size_text(max);
  if (static_cast<uint64_t>(st.st_size) > max) {
    why = too_large;
    errno = EFBIG;
    return std::nullopt;
  }
  // The size may be wrong (a file that grows, a file of a special file
  // system): the bound holds for what is read.
  return read_open_file(fd.get(), max, why);
}

std::optional<std::string> read_open_file(int fd, size_t max, std::string& why) {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > max) {
      why = "larger than " + size_text(max);
      errno = EFBIG;
      return std::nullopt;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

UniqueFd open_directory(const std::string& path, std::string& why) {
  std::optional<Reached> walk = walk_path(path, {}, why);
  if (!walk) return UniqueFd();
  UniqueFd fd(openat(walk->parent.get(), walk->name.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    why = strerror(err);
    if (err == ENOTDIR || err == ELOOP) {
      // O_DIRECTORY with O_NOFOLLOW answers ENOTDIR for a symbolic link
      // too: look at what the name itself is.
      struct stat st;
      bool link = fstatat(walk->parent.get(), walk->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISLNK(st.st_mode);
      why = link ? LINK : "not a directory";
    }
    errno = err;
    return fd;
  }
  struct stat st;
  if (fstat(fd.get(), &st) < 0 || !may_read(*walk, st, why)) {
    if (why.empty()) why = strerror(errno);
    errno = EPERM;
    return UniqueFd();
  }
  return fd;
}

}  // namespace zrun
