// Writing all of a buffer to a descriptor, through short writes and
// signals: the one such loop of the suite.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

// Writes all of data to fd, again after a short write or EINTR. False when
// the descriptor refuses the rest, with errno set (EIO for a write that
// took nothing).
inline bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}
