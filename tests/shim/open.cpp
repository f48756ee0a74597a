// The shim's one interposition of open(), open64() and openat(): each path
// is offered to the registered open hooks (shim.h) before it is opened, so
// an area can refuse a path without interposing open() itself.
#include <fcntl.h>
#include <stdarg.h>

#include "shim.h"

namespace {

mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  static auto next = shim::real<int (*)(const char*, int, ...)>("open");
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (int err = shim::open_refusal(path)) return shim::fail_with(err);
  return next(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  static auto next = shim::real<int (*)(const char*, int, ...)>("open64");
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (int err = shim::open_refusal(path)) return shim::fail_with(err);
  return next(path, flags, mode);
}

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
  static auto next = shim::real<int (*)(int, const char*, int, ...)>("openat");
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (int err = shim::open_refusal(path)) return shim::fail_with(err);
  return next(dirfd, path, flags, mode);
}
