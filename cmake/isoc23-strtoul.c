// glibc 2.38's C23 strtoul, for a static cross build whose C library is
// older than the one a library archive was built against (trixie's
// riscv64 libcap.a with bookworm's cross glibc 2.36): cmake/fetch-cross-libs
// adds it to that archive. C23 reads a "0b" prefix in bases 0 and 2;
// everything else is strtoul's.
#include <ctype.h>
#include <stdlib.h>

unsigned long __isoc23_strtoul(const char* text, char** end, int base);

unsigned long __isoc23_strtoul(const char* text, char** end, int base) {
  const char* p = text;
  while (isspace((unsigned char)*p)) p++;
  int negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  if ((base == 0 || base == 2) && p[0] == '0' && (p[1] == 'b' || p[1] == 'B') &&
      (p[2] == '0' || p[2] == '1')) {
    unsigned long value = strtoul(p + 2, end, 2);
    return negative ? -value : value;
  }
  return strtoul(text, end, base);
}
