/*
 * Answers whether a fault is named in ZUTE_SHIM, reading the environment afresh at each question,
 * and keeps the tables of system call, open and probe hooks. Registration objects fill the tables
 * from their constructors. A later call walks its table in registration order, and the first hook
 * that takes the request ends the walk; if none does, a syscall() goes on to the C library.
 */
#include "shim.h"

#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace shim {
namespace {

// Finds name in ZUTE_SHIM; returns the start of the entry or null.
const char* find_entry(const char* name) {
  const char* list = getenv("ZUTE_SHIM");
  if (!list) return nullptr;
  size_t len = strlen(name);
  for (const char* p = list; *p;) {
    const char* end = strchr(p, ',');
    if (!end) end = p + strlen(p);
    // The character after the name must end the entry or be '=', so "pagemap_scan" does not match
    // "pagemap_scan_unsupported" (next character '_'), while "stop_after" matches
    // "stop_after=shmat".
    if (static_cast<size_t>(end - p) >= len && !strncmp(p, name, len) &&
        (p + len == end || p[len] == '='))
      return p;
    p = *end ? end + 1 : end;
  }
  return nullptr;
}

constexpr int MAX_HOOKS = 32;
SyscallHook hooks[MAX_HOOKS];
// Zero before any constructor runs, so registration objects in other source files may be
// constructed in any order.
int hook_count;
OpenHook open_hooks[MAX_HOOKS];
int open_hook_count;
ProbeHook probe_hooks[MAX_HOOKS];
int probe_hook_count;

}  // namespace

bool fault(const char* name) { return find_entry(name) != nullptr; }

const char* fault_value(const char* name) {
  const char* entry = find_entry(name);
  if (!entry || entry[strlen(name)] != '=') return nullptr;
  // The value runs to the next comma; hand out a copy that ends there.
  static thread_local char value[256];
  // The buffer is one per thread: the next call on this thread that finds a value overwrites it.
  // Values are cut at 255 characters.
  const char* start = entry + strlen(name) + 1;
  size_t n = strcspn(start, ",");
  if (n >= sizeof value) n = sizeof value - 1;
  memcpy(value, start, n);
  value[n] = '\0';
  return value;
}

void stop_point(const char* point) {
  static bool stopped;
  const char* wanted = fault_value("stop_after");
  if (stopped || !wanted || strcmp(wanted, point) != 0) return;
  // Set before the signal, so that after SIGCONT the process passes later points without stopping.
  stopped = true;
  const char* parts[] = {"shim: stopped after ", point, "\n"};
  static auto next_write = real<ssize_t (*)(int, const void*, size_t)>("write");
  for (const char* p : parts) next_write(2, p, strlen(p));
  raise(SIGSTOP);
}

SyscallHookRegistration::SyscallHookRegistration(SyscallHook hook) {
  if (hook_count < MAX_HOOKS) hooks[hook_count++] = hook;
}

OpenHookRegistration::OpenHookRegistration(OpenHook hook) {
  if (open_hook_count < MAX_HOOKS) open_hooks[open_hook_count++] = hook;
}

ProbeHookRegistration::ProbeHookRegistration(ProbeHook hook) {
  if (probe_hook_count < MAX_HOOKS) probe_hooks[probe_hook_count++] = hook;
}

bool probe_answer(int dirfd, const char* path, int* result) {
  if (!path) return false;
  for (int i = 0; i < probe_hook_count; i++)
    if (probe_hooks[i](dirfd, path, result)) return true;
  return false;
}

int open_refusal(const char* path) {
  if (!path) return 0;
  for (int i = 0; i < open_hook_count; i++)
    if (int err = open_hooks[i](path)) return err;
  return 0;
}

long real_syscall(long nr, const long a[6]) {
  static auto next = real<long (*)(long, ...)>("syscall");
  return next(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // namespace shim

extern "C" long syscall(long nr, ...) {
  long args[6];
  va_list ap;
  va_start(ap, nr);
  for (long& a : args) a = va_arg(ap, long);
  va_end(ap);
  // Read only when a hook returns true, so a hook that takes the call must have set it.
  long result;
  for (int i = 0; i < shim::hook_count; i++)
    if (shim::hooks[i](nr, args, &result)) return result;
  return shim::real_syscall(nr, args);
}
