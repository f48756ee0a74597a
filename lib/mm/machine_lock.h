// The machine lock, and the records through which what a killed program
// changed is put back by the next one.
//
// Both live in /run/zute, a directory that only root may create or open
// (owned by root, mode 0700). A process that is not root never creates it
// and cannot open it: it runs without the lock and keeps no record (it
// cannot change what the lock guards). The directory and the files in it
// are opened without following symbolic links and checked with fstat: a
// directory or regular file owned by root, the directory closed to other
// users. Anything else is refused.
//
// Before a program changes a huge page pool, a SysV limit or a THP setting
// it records "restore PATH OLD SET" (and before it creates a private SysV
// segment, "remove-segment private") in its record,
// /run/zute/record.PID.START, which names the boot (boot_id), its pid and
// its start time (clock ticks after boot, from /proc/PID/stat), and ends
// with "end". The record is always written whole under a temporary name
// (new.PID.START) and renamed into place, so a kill at any moment leaves
// the old record or the new one. When the program has put everything back
// it removes the record. A record whose owner no
// longer runs (no such pid, or a pid now taken by a process started at
// another time) is what a program that was killed left changed: whoever
// takes the lock next writes its values back, newest record first, and
// removes it. A record from an earlier boot is removed unused (the machine
// started afresh since); a record whose owner still runs is left alone.
//
// Nothing here writes on the TAP stream or ends the process: callers say
// what happened in their own voice. It is shared by the programs (through
// the memory library) and by zute-run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fd/unique_fd.h"

namespace machine {

inline constexpr const char* DIR_PATH = "/run/zute";
inline constexpr const char* LOCK_PATH = "/run/zute/lock";

struct Lock {
  UniqueFd dir;   // /run/zute, checked
  UniqueFd file;  // /run/zute/lock, checked and locked
};

enum class Locked {
  held,         // this process holds the lock
  busy,         // another process holds it (only when not waiting for it)
  unavailable,  // there is no lock to take: not root, or no /run (a bare initramfs)
};

// Opens the directory and the lock file (creating them when root), checks
// them and takes the lock: waiting for it when wait is set (calling
// before_waiting, when given, once first, and interrupted, when given,
// whenever a signal interrupts the wait, before it waits again), else
// answering busy. Returns nothing, with the reason in error, when either is
// refused or cannot be opened or locked.
std::optional<Locked> take_lock(Lock& lock, bool wait, void (*before_waiting)(), std::string& error,
                                void (*interrupted)() = nullptr);

// What putting back the changes of programs that no longer run did: one
// line per record dealt with, and the reason when a value could not be
// written back (that record is then kept, and nothing after it is done).
struct Recovery {
  std::vector<std::string> lines;
  std::string error;
};

// Deals with every record in the directory but this process's own; the
// lock must be held.
Recovery recover(const Lock& lock);

// Records, before the change is made, that path is about to be set to
// set_value and that writing old_value to it puts it back. The first call
// creates this process's record; a path already recorded keeps its first
// old value, and its value set moves on. A path outside the files the
// suite changes is not recorded. False, with the reason in error, when the
// record cannot be written: the change must then not be made. The lock
// must be held. The next program puts a value back only while the file
// still holds the value set (nothing else changed it since).
bool record_change(const Lock& lock, const char* path, const char* old_value, const char* set_value,
                   std::string& error);

// Records, before shmget creates it, that a private SysV segment is about
// to be created: should this process be killed before it marks the
// segment for removal, the next one removes the private segments this
// process created that nothing has attached.
bool record_segment(const Lock& lock, std::string& error);

// Removes this process's record, once everything in it has been put back.
// Only the process that created it removes it (not a forked child), and it
// allocates nothing, so it may run on the way out.
void forget_changes(const Lock& lock);

// Whether a record may name path: exactly the files the library changes
// (a pool's nr_hugepages, the THP settings, shmmax and shmall).
bool restorable_path(std::string_view path);

}  // namespace machine
