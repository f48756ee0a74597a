// TAP version 13 result reporter.
//
// One set of result counters and one plan per process. Every operation
// writes to descriptor 1 with write(2), unbuffered, so that nothing is held
// back when the process ends or is stopped. Operations that take a format
// save errno on entry and put it back after writing their fixed prefix, so
// "%m" in a message reports the caller's error. Operations marked
// [[noreturn]] end the process through exit(), so exit handlers run.
//
// A stream that cannot be written (a closed pipe, a full disk, a closed or
// read-only descriptor 1) is a failure: the reporter writes one line on
// standard error, "PROGRAM: cannot write the TAP stream: ERROR", and the
// process exits with status 1 through exit(), so its exit handlers still
// put the machine back. SIGPIPE is ignored from zute_print_header on, so a
// closed pipe shows as that failed write. Once the process has begun to end
// (a zute_exit_* call, zute_mark_ending), output that cannot be written is
// dropped and the exit status becomes 1.
#pragma once

#include <cstdint>

enum ZuteResult : int {
  ZUTE_PASS = 0,
  ZUTE_FAIL = 1,
  ZUTE_XFAIL = 2,
  ZUTE_XPASS = 3,
  ZUTE_SKIP = 4,
};

struct ResultCounters {
  uint32_t pass;
  uint32_t fail;
  uint32_t xfail;
  uint32_t xpass;
  uint32_t skip;
  uint32_t error;
};

#define ZUTE_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// Read-only view of this process's counters.
const ResultCounters& zute_counters();

// Starts the stream; ends the program (status 1, the line on standard
// error) when descriptor 1 is closed or read-only.
void zute_print_header();
void zute_set_plan(uint32_t count);
uint32_t zute_test_num();
void zute_reset_counters();

void zute_print_msg(const char* fmt, ...) ZUTE_PRINTF(1, 2);
void zute_perror(const char* label);
// A "Bail out! ..." line that does not end the program (for failures while
// the machine is being put back).
void zute_print_bail_out(const char* fmt, ...) ZUTE_PRINTF(1, 2);
void zute_test_result_pass(const char* fmt, ...) ZUTE_PRINTF(1, 2);
void zute_test_result_fail(const char* fmt, ...) ZUTE_PRINTF(1, 2);
// fmt may be null: then the line carries no diagnostic.
void zute_test_result(int code, const char* test_name, const char* fmt, ...) ZUTE_PRINTF(3, 4);
void zute_print_totals();

[[noreturn]] void zute_exit_pass();
[[noreturn]] void zute_exit_fail();
[[noreturn]] void zute_finish();
[[noreturn]] void zute_exit_skip(const char* fmt, ...) ZUTE_PRINTF(1, 2);
[[noreturn]] void zute_exit_fail_msg(const char* fmt, ...) ZUTE_PRINTF(1, 2);
[[noreturn]] void zute_exit_fail_perror(const char* label);

// The process has begun to end (exit handlers are running): a failed write
// no longer ends it. Async-signal-safe.
void zute_mark_ending();
// For a stop signal's handler, and async-signal-safe: notes the signal and
// returns. The process stops at its next stop point, in its own flow: it
// ends an unfinished line, writes "Bail out! Stopped by SIGNAME" and exits
// with status 1 through exit(), so that its exit handlers run. Every
// operation above is a stop point. Nothing happens once the process is
// ending (its exit is under way).
void zute_note_stop(int sig);
// A stop point for a program's own long steps and waits (a wait that a
// signal interrupts with EINTR comes here before it waits again).
void zute_stop_point();
