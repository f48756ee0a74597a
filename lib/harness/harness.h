// Fork-per-test harness: what a test program writes.
//
// A harness program declares fixtures and tests; `main` is run_all_tests.
//
//   struct SocketFixtureData { int fd; };
//   void my_setup(zute::Test* test, SocketFixtureData* self) { ... }
//   void my_teardown(zute::Test* test, SocketFixtureData* self) { ... }
//   FIXTURE(netlink, SocketFixtureData, my_setup, my_teardown);
//
//   TEST(netlink, pktinfo_exact) {
//     ASSERT_EQ(0, getsockopt(self->fd, ...));
//   }
//
//   int main(int argc, char** argv) { return zute::run_all_tests(argc, argv); }
//
// The fixture's teardown, or both its setup and teardown, may be left out:
// FIXTURE(name, Data, setup) or FIXTURE(name, Data). The data starts as
// zero bytes in every test.
//
// Each test runs in a test child (own process group, time limit) which forks
// a grandchild for setup, body and teardown. The teardown runs at most once,
// and only after a setup that finished. Checks report on standard error; a
// failed ASSERT_* ends the grandchild by SIGABRT after the teardown. When a
// test ends, whatever it left running in its process group is killed.
#pragma once

#include "harness/detail.h"
#include "tap/tap.h"

namespace zute {

// The running test, as its setup, body and teardown see it (`test`).
struct Test;

inline constexpr int32_t DEFAULT_TIME_LIMIT = 30;  // seconds

// Parses the command line (-h, -l and the filters), runs the selected tests
// and ends the process with the TAP totals.
int run_all_tests(int argc, char** argv);

// Ends the test as skipped, with the reason on its result line. In a body
// or a teardown the teardown still runs (at most once, as always); after a
// skip in the setup it does not.
[[noreturn]] void skip_test(Test* test, const char* fmt, ...) ZUTE_PRINTF(2, 3);
// Ends the test as failed, with "# TEST: reason" on standard error, for a
// failure no comparison expresses (a step whose error is the report). The
// teardown runs as after a skip.
[[noreturn]] void fail_test(Test* test, const char* fmt, ...) ZUTE_PRINTF(2, 3);

// Checks --------------------------------------------------------------------
// The ASSERT_* and EXPECT_* macros below; a helper that checks on its
// caller's behalf calls assert_compare or expect_compare with a
// CompareOp (eq, ne, lt, le, gt, ge) and the site it names.

struct CheckSite {
  const char* file;
  int line;
  const char* expected_text;
  const char* seen_text;
};

template <typename E, typename S>
void assert_compare(Test* test, const E& expected, CompareOp op, const S& seen,
                    const CheckSite& site) {
  detail::CheckValue e = detail::widen(expected), s = detail::widen(seen);
  detail::settle_check(test, true, detail::holds(op, e, s), op, site, e, s);
}

template <typename E, typename S>
void expect_compare(Test* test, const E& expected, CompareOp op, const S& seen,
                    const CheckSite& site) {
  detail::CheckValue e = detail::widen(expected), s = detail::widen(seen);
  detail::settle_check(test, false, detail::holds(op, e, s), op, site, e, s);
}

}  // namespace zute

// The check macros capture the operand texts as written (stringified here,
// before any macro in them expands, so EINVAL reads "EINVAL"), file and
// line; they expect `test` (the running zute::Test*) in scope, as it is in
// setups, teardowns and bodies.
#define ZUTE_CHECK_(fn, e, op, s, etext, stext)     \
  ::zute::fn(test, (e), ::zute::CompareOp::op, (s), \
             ::zute::CheckSite{__FILE__, __LINE__, etext, stext})
#define ASSERT_EQ(e, s) ZUTE_CHECK_(assert_compare, e, eq, s, #e, #s)
#define ASSERT_NE(e, s) ZUTE_CHECK_(assert_compare, e, ne, s, #e, #s)
#define ASSERT_LT(e, s) ZUTE_CHECK_(assert_compare, e, lt, s, #e, #s)
#define ASSERT_LE(e, s) ZUTE_CHECK_(assert_compare, e, le, s, #e, #s)
#define ASSERT_GT(e, s) ZUTE_CHECK_(assert_compare, e, gt, s, #e, #s)
#define ASSERT_GE(e, s) ZUTE_CHECK_(assert_compare, e, ge, s, #e, #s)
#define EXPECT_EQ(e, s) ZUTE_CHECK_(expect_compare, e, eq, s, #e, #s)
#define EXPECT_NE(e, s) ZUTE_CHECK_(expect_compare, e, ne, s, #e, #s)
#define EXPECT_LT(e, s) ZUTE_CHECK_(expect_compare, e, lt, s, #e, #s)
#define EXPECT_LE(e, s) ZUTE_CHECK_(expect_compare, e, le, s, #e, #s)
#define EXPECT_GT(e, s) ZUTE_CHECK_(expect_compare, e, gt, s, #e, #s)
#define EXPECT_GE(e, s) ZUTE_CHECK_(expect_compare, e, ge, s, #e, #s)
// A truth check compares the constant 0 with the condition: its report
// shows the condition's text and the value 0.
#define ASSERT_TRUE(cond) ZUTE_CHECK_(assert_compare, 0, ne, static_cast<bool>(cond), "0", #cond)
#define EXPECT_TRUE(cond) ZUTE_CHECK_(expect_compare, 0, ne, static_cast<bool>(cond), "0", #cond)

// Registration. Defined first in every file that includes this header, so
// the registrations after it append whatever order the platform runs static
// initialisers in.
[[maybe_unused]] static const bool zute_registration_order_marked =
    ::zute::detail::mark_registration_order();

// FIXTURE(name, DataType [, setup [, teardown]])
#define FIXTURE(fname, DataType, ...)                                                         \
  struct zute_fixture_##fname {                                                               \
    using data_type = DataType;                                                               \
    static constexpr ::zute::detail::FixtureSteps<DataType> steps{__VA_ARGS__};               \
    static inline ::zute::detail::Fixture record{#fname, nullptr, nullptr, nullptr, nullptr}; \
  };                                                                                          \
  static const ::zute::detail::FixtureRegistration zute_fixture_registration_##fname {        \
    &zute_fixture_##fname::record                                                             \
  }

// TEST_WITH also sets the time limit (seconds) and the signal the test is
// expected to end by (-1: none). TEST keeps the defaults.
#define TEST(fname, tname) TEST_WITH(fname, tname, ::zute::DEFAULT_TIME_LIMIT, -1)
#define TEST_WITH(fname, tname, limit, signal)                                            \
  static void zute_body_##fname##_##tname(::zute::Test* test,                             \
                                          zute_fixture_##fname::data_type* self);         \
  static ::zute::detail::TestRecord zute_test_##fname##_##tname{                          \
      #tname,                                                                             \
      &::zute::detail::fixture_entry<zute_fixture_##fname, zute_body_##fname##_##tname>,  \
      &zute_fixture_##fname::record,                                                      \
      limit,                                                                              \
      signal,                                                                             \
      nullptr,                                                                            \
      nullptr};                                                                           \
  static const ::zute::detail::TestRegistration zute_test_registration_##fname##_##tname{ \
      &zute_test_##fname##_##tname};                                                      \
  static void zute_body_##fname##_##tname([[maybe_unused]] ::zute::Test* test,            \
                                          [[maybe_unused]] zute_fixture_##fname::data_type* self)
