/*
 * Moves short texts and decimal numbers in and out of kernel control files. The write_file
 * functions and read_file_ulong report trouble through fail(), which ends the program unless a
 * RestoringScope is alive; then it notes the failure and returns, so that the remaining settings
 * can still be put back. read_file stays silent and leaves reporting to its caller, while the
 * sysfs functions print to standard error and return 1.
 */
#include "mm/mm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mm/detail.h"

namespace mm_detail {
namespace {

// A depth rather than a flag, so that leaving an inner scope does not end the outer one.
int restoring_depth;
// Once set it stays set, so one failure marks the whole restore.
bool restore_failures;

}  // namespace

volatile sig_atomic_t exiting;

RestoringScope::RestoringScope() { restoring_depth++; }
RestoringScope::~RestoringScope() { restoring_depth--; }

bool restoring() { return restoring_depth > 0; }
bool restore_failed() { return restore_failures; }

// Can return while restoring, so each caller must leave its function or have nothing further to
// do.
void fail(const char* fmt, ...) {
  char message[8192];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(message, sizeof message, fmt, ap);
  va_end(ap);
  // The finished message goes through "%s" because a path or value in it may contain a percent
  // sign.
  if (restoring_depth == 0) zute_exit_fail_msg("%s", message);
  restore_failures = true;
  zute_print_bail_out("%s", message);
}

}  // namespace mm_detail

using mm_detail::fail;

// Returns the bytes read, or 0 for a failure, an empty file or a zero n; buf is untouched then. A
// single read takes at most n - 1 bytes, and longer content is cut off.
uint32_t read_file(const char* path, char* buf, size_t n) {
  if (n == 0) return 0;
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  ssize_t got = read(fd.get(), buf, n - 1);
  if (got <= 0) {
    // Closing may change errno, which read_file_ulong reports.
    int err = errno;
    fd = UniqueFd();
    errno = err;
    return 0;
  }
  buf[got] = '\0';
  return static_cast<uint32_t>(got);
}

// size includes the terminating NUL: "1" comes with size 2 and one byte is written. Sizes 0 and 1
// therefore hold no text and are refused. With einval_ok, a value the kernel rejects with EINVAL
// is passed over silently.
void write_file_exact(const char* path, const char* text, size_t size, bool einval_ok) {
  if (size == 0 || size == 1) {
    fail("Incorrect buffer len: %zu\n", size);
    return;
  }
  UniqueFd fd(open(path, O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    fail("%s open failed: %s\n", path, strerror(errno));
    return;
  }
  ssize_t written = write(fd.get(), text, size - 1);
  int err = errno;
  fd = UniqueFd();
  // The close must not mask the write's error.
  errno = err;
  int precision = static_cast<int>(size - 1);
  if (written < 0) {
    if (err == EINVAL && einval_ok) return;
    fail("%s write(%.*s) failed: %s\n", path, precision, text, strerror(err));
    return;
  }
  if (static_cast<size_t>(written) != size - 1)
    fail("%s write(%.*s) is truncated, expected %zu bytes, got %zd bytes\n", path, precision, text,
         size - 1, written);
}

void write_file_text(const char* path, const char* text, size_t size) {
  write_file_exact(path, text, size, false);
}

uint64_t read_file_ulong(const char* path) {
  char buf[21];
  if (read_file(path, buf, sizeof buf) == 0) {
    int err = errno;
    fail("%s: %s (%d)\n", "read_file()", strerror(err), err);
    // Reached only while restoring; 0 is also a valid value, so restore_failed() is what tells
    // them apart.
    return 0;
  }
  return strtoull(buf, nullptr, 10);
}

namespace {

void write_ulong(const char* path, uint64_t value, bool einval_ok) {
  char buf[21];
  snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(value));
  write_file_exact(path, buf, strlen(buf) + 1, einval_ok);
}

}  // namespace

void write_file_ulong(const char* path, uint64_t value) { write_ulong(path, value, false); }

void write_file_ulong_lenient(const char* path, uint64_t value) { write_ulong(path, value, true); }

namespace {

// Opens a sysfs file as a stream; on failure names the file and the error
// on standard error and returns null.
FILE* open_sysfs_stream(const char* path, const char* mode) {
  FILE* f = fopen(path, mode);
  if (!f) {
    // fprintf may overwrite errno before perror prints it.
    int err = errno;
    fprintf(stderr, "f %s\n", path);
    errno = err;
    perror("fopen");
  }
  return f;
}

}  // namespace

int sysfs_store_ulong(const char* path, uint64_t value) {
  FILE* f = open_sysfs_stream(path, "we");
  if (!f) return 1;
  if (fprintf(f, "%lu", static_cast<unsigned long>(value)) < 0) {
    perror("fprintf");
    fclose(f);
    return 1;
  }
  fclose(f);
  return 0;
}

// Returns 0 on success and 1 on failure; *out is written only once a number has been parsed.
int sysfs_load_ulong(const char* path, uint64_t* out) {
  FILE* f = open_sysfs_stream(path, "re");
  if (!f) return 1;
  unsigned long value;
  if (fscanf(f, "%lu", &value) != 1) {
    perror("fscanf");
    fclose(f);
    return 1;
  }
  *out = value;
  fclose(f);
  return 0;
}
