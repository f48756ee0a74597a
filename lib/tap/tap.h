// TAP version 13 result reporter.
//
// One set of result counters and one plan per process. Every operation
// writes to standard output through stdio; nothing goes to standard error.
// Operations that take a format save errno on entry and put it back after
// writing their fixed prefix, so "%m" in a message reports the caller's
// error. Operations marked [[noreturn]] end the process through exit(), so
// exit handlers run and buffered output is flushed.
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
uint32_t zute_plan();

void zute_print_header();
void zute_set_plan(uint32_t count);
uint32_t zute_test_num();
void zute_reset_counters();

void zute_print_msg(const char* fmt, ...) ZUTE_PRINTF(1, 2);
void zute_perror(const char* label);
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
