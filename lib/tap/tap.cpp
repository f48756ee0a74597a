#include "tap/tap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

ResultCounters counters;
uint32_t plan;

// The stream is written with write(2) straight to descriptor 1, never
// through stdio: nothing sits in a buffer when a signal handler ends the
// stream with its bail-out line, nothing is written twice by a forked
// child, and every failed write is seen where it happens.
//
// line_open: the last byte written was not a line end. write_failed: a
// write of the stream failed (reported once on standard error).
//
// stop_requested: a stop signal's handler noted it (zute_note_stop); the
// process stops at its next stop point (every operation of the reporter,
// and zute_stop_point), outside the handler, where it may call exit().
// writing: a write of the stream is under way, so line_open may lag behind
// what has reached the descriptor; a request noted then is acted on as
// soon as that write has returned and line_open is right again.
volatile sig_atomic_t line_open;
volatile sig_atomic_t write_failed;
volatile sig_atomic_t ending;
volatile sig_atomic_t writing;
volatile sig_atomic_t stop_requested;

// One line on standard error naming the program and the error; only
// async-signal-safe calls, so the handler path may use it too.
void report_write_failure(int err) {
  if (write_failed) return;
  write_failed = 1;
  const char* parts[] = {program_invocation_short_name, ": cannot write the TAP stream: ",
                         strerrordesc_np(err) ? strerrordesc_np(err) : "unknown error", "\n"};
  for (const char* p : parts) {
    if (write(2, p, strlen(p)) < 0) return;
  }
}

// Writes all of text, keeping line_open up to date after every write that
// returns; false (errno set) when the descriptor refuses it.
bool write_all(const char* text, size_t n) {
  while (n > 0) {
    ssize_t done = write(1, text, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      if (done == 0) errno = EIO;
      return false;
    }
    line_open = text[done - 1] != '\n';
    text += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

// Acts on a noted stop request: ends an unfinished line, writes "Bail out!
// Stopped by SIGNAME" and ends the process with status 1 through exit(), so
// that its exit handlers put the machine back. Only in the program's own
// flow, never in a handler.
void stop_if_requested();

// Every byte of the stream goes through here. After a failed write the
// program ends with status 1 (its exit handlers restore the machine); once
// it is ending, later output is dropped.
// A stop request is acted on before the write, and after it when it came
// during the write, once line_open is right: the bail-out line then always
// starts a line of its own.
void emit(const char* text, size_t n) {
  if (n == 0 || write_failed) return;
  stop_if_requested();
  int saved = errno;
  writing = 1;
  bool written = write_all(text, n);
  writing = 0;
  if (!written) {
    report_write_failure(errno);
    if (!ending) {
      ending = 1;
      exit(ZUTE_FAIL);
    }
    errno = saved;
    return;
  }
  stop_if_requested();
  errno = saved;
}

void emit_text(const char* text) { emit(text, strlen(text)); }

// Writes prefix, the formatted message and suffix with one write: one
// line costs the reader one wake-up. The message is formatted with errno as
// the caller left it (for "%m"); the caller restores it before the call.
ZUTE_PRINTF(2, 0)
void vprint_piece(const char* prefix, const char* fmt, va_list ap, const char* suffix = "") {
  int saved = errno;
  size_t head = strlen(prefix), tail = strlen(suffix);
  // Kept small: a harness forks between lines, and every stack page the
  // buffer spans is copied again after each fork. Longer lines use the heap.
  char small[1024];
  va_list again;
  va_copy(again, ap);
  errno = saved;
  int n = head < sizeof small ? vsnprintf(small + head, sizeof small - head, fmt, ap) : -1;
  if (n >= 0 && head + static_cast<size_t>(n) + tail < sizeof small) {
    memcpy(small, prefix, head);
    memcpy(small + head + n, suffix, tail);
    emit(small, head + static_cast<size_t>(n) + tail);
  } else if (n >= 0) {
    std::vector<char> big(head + static_cast<size_t>(n) + tail + 1);
    memcpy(big.data(), prefix, head);
    errno = saved;
    vsnprintf(big.data() + head, static_cast<size_t>(n) + 1, fmt, again);
    memcpy(big.data() + head + n, suffix, tail);
    emit(big.data(), head + static_cast<size_t>(n) + tail);
  }
  va_end(again);
}

ZUTE_PRINTF(1, 0) void vprint(const char* fmt, va_list ap) { vprint_piece("", fmt, ap); }

ZUTE_PRINTF(1, 2) void print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprint(fmt, ap);
  va_end(ap);
}

// Writes "label: text (errno)\n" for one errno value read by the caller.
void print_error(const char* label, int err) { print("%s: %s (%d)\n", label, strerror(err), err); }

struct Kind {
  const char* word;
  const char* directive;
  uint32_t ResultCounters::*counter;
};

Kind kind_of(int code) {
  switch (code) {
    case ZUTE_PASS:
      return {"ok", "", &ResultCounters::pass};
    case ZUTE_XFAIL:
      return {"ok", " # XFAIL ", &ResultCounters::xfail};
    case ZUTE_XPASS:
      return {"ok", " # XPASS ", &ResultCounters::xpass};
    case ZUTE_SKIP:
      return {"ok", " # SKIP ", &ResultCounters::skip};
    default:
      return {"not ok", "", &ResultCounters::fail};
  }
}

// A bail-out line starts a line of its own, so TAP readers see it.
void start_bail_out() {
  if (line_open) emit_text("\n");
  emit_text("Bail out! ");
}

// The process exits with code, or 1 when its stream could not be written.
[[noreturn]] void end_with(int code) { exit(write_failed ? ZUTE_FAIL : code); }

[[noreturn]] ZUTE_PRINTF(1, 0) void vexit_fail_msg(const char* fmt, va_list ap) {
  stop_if_requested();
  ending = 1;
  int saved = errno;
  start_bail_out();
  errno = saved;
  vprint(fmt, ap);
  zute_exit_fail();
}

// Names of the signals a program may be stopped by, for the bail-out line.
const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

}  // namespace

const ResultCounters& zute_counters() { return counters; }

void zute_print_header() {
  // A closed pipe shows as EPIPE from write, handled like any failed write,
  // instead of ending the program before it can put the machine back.
  signal(SIGPIPE, SIG_IGN);
  // With descriptor 1 closed (or read-only), the stream would go nowhere,
  // or into the next file the program opens: stop before anything else.
  int flags = fcntl(1, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
    report_write_failure(EBADF);
    ending = 1;
    exit(ZUTE_FAIL);
  }
  if (!getenv("ZUTE_TAP_LEVEL")) emit_text("TAP version 13\n");
}

void zute_set_plan(uint32_t count) {
  plan = count;
  print("1..%u\n", plan);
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
  va_list ap;
  va_start(ap, fmt);
  vprint_piece("# ", fmt, ap);
  va_end(ap);
}

void zute_perror(const char* label) {
  int err = errno;
  print("# %s: %s (%d)\n", label, strerror(err), err);
}

void zute_print_bail_out(const char* fmt, ...) {
  int saved = errno;
  start_bail_out();
  errno = saved;
  va_list ap;
  va_start(ap, fmt);
  vprint(fmt, ap);
  va_end(ap);
}

namespace {

// The plain result forms: counts one result, then "<word> <count> " and the
// caller's message, which brings its own line end.
ZUTE_PRINTF(3, 0)
void vrecord_plain(uint32_t ResultCounters::*counter, const char* word, const char* fmt,
                   va_list ap) {
  int saved = errno;
  counters.*counter += 1;
  char head[64];
  snprintf(head, sizeof head, "%s %u ", word, zute_test_num());
  errno = saved;
  vprint_piece(head, fmt, ap);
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
  // The line's head (the whole line without a message) is built on the
  // stack: a harness writes one result per test between forks, and heap
  // memory it touched would be copied again after the next fork. A line too
  // long for the buffer goes to the heap.
  const char* end = fmt ? "" : "\n";
  char small[512];
  std::string big;
  const char* head = small;
  int n = snprintf(small, sizeof small, "%s %u %s%s%s", kind.word, zute_test_num(), test_name,
                   directive, end);
  if (n < 0 || static_cast<size_t>(n) >= sizeof small) {
    big = std::string(kind.word) + " " + std::to_string(zute_test_num()) + " " + test_name +
          directive + end;
    head = big.c_str();
  }
  errno = saved;
  if (!fmt) {
    emit_text(head);
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  vprint_piece(head, fmt, ap, "\n");
  va_end(ap);
}

void zute_print_totals() {
  if (counters.skip)
    print(
        "# %u skipped test(s) detected. Consider enabling relevant config options to improve "
        "coverage.\n",
        counters.skip);
  if (plan != zute_test_num())
    print("# Planned tests != run tests (%u != %u)\n", plan, zute_test_num());
  print("# Totals: pass:%u fail:%u xfail:%u xpass:%u skip:%u error:%u\n", counters.pass,
        counters.fail, counters.xfail, counters.xpass, counters.skip, counters.error);
}

void zute_exit_pass() {
  stop_if_requested();
  ending = 1;
  zute_print_totals();
  end_with(ZUTE_PASS);
}

void zute_exit_fail() {
  stop_if_requested();
  ending = 1;
  zute_print_totals();
  end_with(ZUTE_FAIL);
}

void zute_finish() {
  if (plan == counters.pass + counters.xfail + counters.xpass + counters.skip) zute_exit_pass();
  zute_exit_fail();
}

void zute_exit_skip(const char* fmt, ...) {
  stop_if_requested();
  ending = 1;
  int saved = errno;
  if (plan || zute_test_num()) {
    counters.skip++;
    print("ok %u # SKIP ", zute_test_num());
  } else {
    emit_text("1..0 # SKIP ");
  }
  errno = saved;
  va_list ap;
  va_start(ap, fmt);
  vprint(fmt, ap);
  va_end(ap);
  if (zute_test_num()) zute_print_totals();
  end_with(ZUTE_SKIP);
}

void zute_exit_fail_msg(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vexit_fail_msg(fmt, ap);
}

void zute_exit_fail_perror(const char* label) {
  stop_if_requested();
  ending = 1;
  int err = errno;
  start_bail_out();
  print_error(label, err);
  zute_exit_fail();
}

void zute_mark_ending() { ending = 1; }

void zute_note_stop(int sig) {
  if (!ending && !stop_requested) stop_requested = sig;
}

void zute_stop_point() { stop_if_requested(); }

namespace {

void stop_if_requested() {
  int sig = stop_requested;
  if (!sig || ending || writing) return;
  ending = 1;
  if (!write_failed) {
    const char* parts[] = {line_open ? "\n" : "", "Bail out! Stopped by ", signal_name(sig), "\n"};
    for (const char* p : parts) {
      size_t n = strlen(p);
      if (n && !write_all(p, n)) {
        report_write_failure(errno);
        break;
      }
    }
  }
  exit(ZUTE_FAIL);
}

}  // namespace
