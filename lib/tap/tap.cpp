#include "tap/tap.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

ResultCounters counters;
uint32_t plan;

ZUTE_PRINTF(1, 0) void vprint(const char* fmt, va_list ap) { vfprintf(stdout, fmt, ap); }

// Writes "label: text (errno)\n" for one errno value read by the caller.
void print_error(const char* label, int err) {
  printf("%s: %s (%d)\n", label, strerror(err), err);
}

struct Kind {
  const char* word;
  const char* directive;
  uint32_t ResultCounters::*counter;
};

Kind kind_of(int code) {
  switch (code) {
    case ZUTE_PASS: return {"ok", "", &ResultCounters::pass};
    case ZUTE_XFAIL: return {"ok", " # XFAIL ", &ResultCounters::xfail};
    case ZUTE_XPASS: return {"ok", " # XPASS ", &ResultCounters::xpass};
    case ZUTE_SKIP: return {"ok", " # SKIP ", &ResultCounters::skip};
    default: return {"not ok", "", &ResultCounters::fail};
  }
}

[[noreturn]] ZUTE_PRINTF(1, 0) void vexit_fail_msg(const char* fmt, va_list ap) {
  int saved = errno;
  fputs("Bail out! ", stdout);
  errno = saved;
  vprint(fmt, ap);
  zute_exit_fail();
}

}  // namespace

const ResultCounters& zute_counters() { return counters; }
uint32_t zute_plan() { return plan; }

void zute_print_header() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!getenv("ZUTE_TAP_LEVEL")) printf("TAP version 13\n");
}

void zute_set_plan(uint32_t count) {
  plan = count;
  printf("1..%u\n", plan);
}

uint32_t zute_test_num() {
  return counters.pass + counters.fail + counters.xfail + counters.xpass + counters.skip +
         counters.error;
}

void zute_reset_counters() {
  counters = {};
  plan = 0;
}

void zute_print_msg(const char* fmt, ...) {
  int saved = errno;
  fputs("# ", stdout);
  errno = saved;
  va_list ap;
  va_start(ap, fmt);
  vprint(fmt, ap);
  va_end(ap);
}

void zute_perror(const char* label) {
  int err = errno;
  fputs("# ", stdout);
  print_error(label, err);
}

namespace {

// The plain result forms: counts one result, then "<word> <count> " and the
// caller's message, which brings its own line end.
ZUTE_PRINTF(3, 0) void vrecord_plain(uint32_t ResultCounters::*counter, const char* word,
                                     const char* fmt, va_list ap) {
  int saved = errno;
  counters.*counter += 1;
  printf("%s %u ", word, zute_test_num());
  errno = saved;
  vprint(fmt, ap);
}

}  // namespace

void zute_test_result_pass(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vrecord_plain(&ResultCounters::pass, "ok", fmt, ap);
  va_end(ap);
}

void zute_test_result_fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vrecord_plain(&ResultCounters::fail, "not ok", fmt, ap);
  va_end(ap);
}

void zute_test_result(int code, const char* test_name, const char* fmt, ...) {
  int saved = errno;
  Kind kind = kind_of(code);
  counters.*kind.counter += 1;
  const char* directive = kind.directive;
  if (!*directive) directive = fmt ? " #  " : "";
  printf("%s %u %s%s", kind.word, zute_test_num(), test_name, directive);
  errno = saved;
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    vprint(fmt, ap);
    va_end(ap);
  }
  putchar('\n');
}

void zute_print_totals() {
  if (counters.skip)
    printf("# %u skipped test(s) detected. Consider enabling relevant config options to improve "
           "coverage.\n",
           counters.skip);
  if (plan != zute_test_num()) printf("# Planned tests != run tests (%u != %u)\n", plan, zute_test_num());
  printf("# Totals: pass:%u fail:%u xfail:%u xpass:%u skip:%u error:%u\n", counters.pass,
         counters.fail, counters.xfail, counters.xpass, counters.skip, counters.error);
}

void zute_exit_pass() {
  zute_print_totals();
  exit(ZUTE_PASS);
}

void zute_exit_fail() {
  zute_print_totals();
  exit(ZUTE_FAIL);
}

void zute_finish() {
  if (plan == counters.pass + counters.xfail + counters.xpass + counters.skip) zute_exit_pass();
  zute_exit_fail();
}

void zute_exit_skip(const char* fmt, ...) {
  int saved = errno;
  if (plan || zute_test_num()) {
    counters.skip++;
    printf("ok %u # SKIP ", zute_test_num());
  } else {
    fputs("1..0 # SKIP ", stdout);
  }
  errno = saved;
  va_list ap;
  va_start(ap, fmt);
  vprint(fmt, ap);
  va_end(ap);
  if (zute_test_num()) zute_print_totals();
  exit(ZUTE_SKIP);
}

void zute_exit_fail_msg(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vexit_fail_msg(fmt, ap);
}

void zute_exit_fail_perror(const char* label) {
  int err = errno;
  fputs("Bail out! ", stdout);
  print_error(label, err);
  zute_exit_fail();
}
