// Internals shared by the memory-management library's sources.
#pragma once

#include <csignal>
#include <cstdint>

#include "tap/tap.h"

namespace mm_detail {

// Ends the program with the bail-out line, or, while a restore routine is
// putting the machine back, writes the bail-out line and returns so that
// the remaining values are still restored and the exit path is not entered
// a second time. Callers return right after it.
void fail(const char* fmt, ...) ZUTE_PRINTF(1, 2);

// Marks the span of a restore routine (see fail). Nests.
class RestoringScope {
 public:
  RestoringScope();
  ~RestoringScope();
  RestoringScope(const RestoringScope&) = delete;
  RestoringScope& operator=(const RestoringScope&) = delete;
};

// Set once the process has begun to end through exit: from then on the
// handled signals are ignored instead of starting a second exit.
extern volatile sig_atomic_t exiting;

// Whether a restore routine is running, and whether one has failed to
// write a value back since the process started.
bool restoring();
bool restore_failed();

// Records, before a change, that path is about to be set to set_value and
// that old_value puts it back (machine_lock.h); ends the program when the
// record cannot be written. Nothing is recorded without the machine lock,
// nor while restoring.
void record_change(const char* path, const char* old_value, const char* set_value);
void record_change(const char* path, uint64_t old_value, uint64_t set_value);
// Records that a private SysV segment is about to be created.
void record_segment();

// The last time a pool had to grow for a reservation: the persistent size
// asked for and the size the kernel reached.
struct PoolGrowth {
  uint64_t size;
  uint64_t wanted;
  uint64_t got;
};
PoolGrowth last_growth();

}  // namespace mm_detail
