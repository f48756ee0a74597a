// Memory-management library of the huge-page programs: kernel tunables,
// huge page pools, transparent-huge-page settings, page-table and
// address-space introspection, and raw wrappers of the memory system calls.
//
// Unless a routine returns an error indication, a failure ends the program
// through zute_exit_fail_msg (status 1). Whatever the library changes in the
// machine it puts back at exit and on SIGTERM, SIGINT, SIGHUP and SIGQUIT.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tap/tap.h"

// ---- Kernel tunable file access ----

// ---- Transparent-huge-page settings ----

// ---- Huge page sizes, pools and SysV shared-memory limits ----

// ---- Page-table introspection ----

// ---- Address-space introspection ----

// ---- KSM, hardware-poison, userfaultfd and mremap wrappers ----
