/*
 * Sends text to standard output, flushing each write, and latches the first failure: later output
 * is dropped and a zero exit status becomes 1.
 */
#include "base/output.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zrun {
namespace {

bool lost;

void lose(int err) {
  if (lost) return;
  lost = true;
  // Goes to stderr, so reporting the loss cannot fail back into here.
  complain("cannot write to standard output: %s", strerror(err));
}

}  // namespace

void say(const char* fmt, ...) {
  if (lost) return;
  va_list ap;
  va_start(ap, fmt);
  int n = vfprintf(stdout, fmt, ap);
  va_end(ap);
  if (n < 0 || fflush(stdout) != 0) lose(errno);
}

void show(std::string_view bytes) {
  if (lost || bytes.empty()) return;
  if (fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || fflush(stdout) != 0)
    lose(errno);
}

void complain(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("zute-run: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
}

bool output_usable() {
  int flags = fcntl(1, F_GETFL);
  // O_RDONLY is 0 on Linux, so the access mode is masked out and compared, not tested as a bit.
  if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) return true;
  lose(EBADF);
  return false;
}

// After a loss 0 becomes 1, but 2 stays 2.
int exit_status(int status) { return lost && status == 0 ? 1 : status; }

}  // namespace zrun
