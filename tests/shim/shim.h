// Fault injection for the suite's own tests, loaded with LD_PRELOAD.
//
// ZUTE_SHIM names the faults to inject, comma-separated; a fault may carry a
// value ("name=value"). Each area of the shim (one source file per kernel
// interface family) interposes the C library functions it needs and acts
// only when one of its faults is named, so a process without ZUTE_SHIM
// behaves exactly as without the shim.
//
// The C library's generic syscall() entry is interposed once, here; areas
// that fake a system call made by number register a hook for it.
#pragma once

#include <dlfcn.h>

#include <cerrno>

namespace shim {

// True when the fault is named in ZUTE_SHIM.
bool fault(const char* name);
// The value of "name=value" in ZUTE_SHIM, or null.
const char* fault_value(const char* name);

// The next definition of a C library function, past the shim.
template <typename Fn>
Fn real(const char* symbol) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

// The stop_after fault: when its value names point, the first time the
// process passes that point it writes "shim: stopped after POINT\n" on
// standard error and stops itself with SIGSTOP, so a test can act while
// the program is held at a known step and then let it go on with SIGCONT.
// Points: pool_write (a write to an nr_hugepages file), huge_mmap (a
// MAP_HUGETLB mapping), shmat (a SysV attach), record_written (a change
// record written under its temporary name, before it is renamed into
// place).
void stop_point(const char* point);

// Sets errno and returns -1, the C library's failure convention.
inline int fail_with(int err) {
  errno = err;
  return -1;
}

// A hook sees every syscall() call. It returns true and sets *result (and
// errno) to take over the call, or false to let the kernel have it.
using SyscallHook = bool (*)(long nr, const long args[6], long* result);

struct SyscallHookRegistration {
  explicit SyscallHookRegistration(SyscallHook hook);
};

// The real syscall() entry.
long real_syscall(long nr, const long args[6]);

// Whether descriptor fd was opened through the shim on a path that the
// value of fault names: its end after a "/", or its beginning when the
// value starts with "/" (as write_einval).
bool opened_on(const char* fault, int fd);

// An open hook sees every path opened through the shim's open()
// interposition. It returns an errno value to refuse the open, or 0.
using OpenHook = int (*)(const char* path);

struct OpenHookRegistration {
  explicit OpenHookRegistration(OpenHook hook);
};

// The errno value of the first hook that refuses path, or 0. The area that
// interposes open(), open64() and openat() asks this before opening.
int open_refusal(const char* path);

// A probe hook sees every access() and faccessat() made through the shim
// (dirfd is AT_FDCWD for access()). It returns true and sets *result (and
// errno) to answer the probe itself, or false to let the kernel answer.
using ProbeHook = bool (*)(int dirfd, const char* path, int* result);

struct ProbeHookRegistration {
  explicit ProbeHookRegistration(ProbeHook hook);
};

// The first hook's answer to a probe of path: true with *result set, or
// false. The area that interposes access() and faccessat() asks this first.
bool probe_answer(int dirfd, const char* path, int* result);

}  // namespace shim
