// The one owning descriptor type of the suite.
#pragma once

#include <unistd.h>

#include <cerrno>

// Owns one descriptor: move-only, closes it exactly once, never throws.
// Closing keeps errno, so an error being reported survives the clean-up on
// the way out. close() is not retried on EINTR: Linux releases the
// descriptor either way, and a retry could close one opened meanwhile.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ < 0) return;
    int saved = errno;
    close(fd_);
    errno = saved;
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};
