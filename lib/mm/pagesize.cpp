#include "mm/mm.h"

#include <unistd.h>

#include <bit>

uint32_t page_size_cached() {
  static const uint32_t size = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  return size;
}

uint32_t page_shift_cached() {
  static const uint32_t shift = static_cast<uint32_t>(std::countr_zero(page_size_cached()));
  return shift;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

// close() is not retried: on Linux the descriptor is gone even when close
// reports EINTR.
UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}
