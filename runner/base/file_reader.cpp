#include "base/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zrun {
namespace {

constexpr const char* LINK = "a symbolic link, which zute-run does not follow";

std::string size_text(size_t bytes) {
  if (bytes % (size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

UniqueFd open_regular_file(int dirfd, const std::string& name, bool follow, std::string& why) {
  // O_NONBLOCK: opening a FIFO without a writer would wait for one, and
  // nothing (not even a stop signal, which the runner blocks) would end
  // that wait. It changes nothing for a regular file.
  UniqueFd fd(
      openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (fd.get() < 0) {
    int err = errno;
    why = err == ELOOP && !follow ? LINK : strerror(err);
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
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    why = strerror(err);
    if (err == ENOTDIR || err == ELOOP) {
      // O_DIRECTORY with O_NOFOLLOW answers ENOTDIR for a symbolic link
      // too: look at what the name itself is.
      struct stat st;
      UniqueFd what(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      bool link = what.get() >= 0 && fstat(what.get(), &st) == 0 && S_ISLNK(st.st_mode);
      why = link ? LINK : "not a directory";
    }
    errno = err;
  }
  return fd;
}

}  // namespace zrun
