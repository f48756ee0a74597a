/*
 * Prints printf-style messages: say writes its text as given and flushes, while complain adds the
 * prefix and closing newline itself.
 */
#include "report/console.h"

#include <cstdarg>
#include <cstdio>

namespace zrun {

void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stdout, fmt, ap);
  va_end(ap);
  fflush(stdout);
}

void complain(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("zute-run: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
}

}  // namespace zrun
