// Fork-per-test harness: registry, run loop, command line, checks.
//
// A harness program declares fixtures and tests; `main` is run_all_tests.
//
//   struct SocketFixtureData { int fd; };
//   static void my_setup(TestEntry* test, SocketFixtureData* self) { ... }
//   static void my_teardown(TestEntry* test, SocketFixtureData* self) { ... }
//   FIXTURE(netlink, SocketFixtureData, my_setup, my_teardown);
//
//   TEST(netlink, pktinfo_exact) {
//     ASSERT_EQ(0, getsockopt(self->fd, ...));
//   }
//
//   int main(int argc, char** argv) { return run_all_tests(argc, argv); }
//
// Each test runs in a test child (own process group, time limit) which forks
// a grandchild for setup, body and teardown. Checks report on standard error;
// a failed ASSERT_* ends the grandchild by SIGABRT after the teardown.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "tap/tap.h"

struct TestEntry;
struct FixtureVariant;

using TestEntryFn = void (*)(TestEntry* test, const FixtureVariant* variant);
using TeardownGateFn = void (*)(bool in_parent, TestEntry* test, void* self,
                                const void* variant_data);

struct TestReason {
  char text[1024];
};

struct XfailEntry {
  TestEntry* test;
  XfailEntry* next;
};

struct FixtureVariant {
  const char* name;
  const void* data;
  XfailEntry* xfail_list;
  FixtureVariant* prev;
  FixtureVariant* next;
};

struct Fixture {
  const char* name;
  TestEntry* tests;
  FixtureVariant* variants;
  Fixture* prev;
  Fixture* next;
};

// Lives in an anonymous shared mapping of its own, so the harness process,
// the test child and the grandchild all see the same record.
struct TestEntry {
  const char* name;
  TestEntryFn entry;
  int32_t pid;
  Fixture* fixture;
  TeardownGateFn teardown_gate;
  int32_t expected_signal;  // -1: the test must exit with status 0
  int32_t outcome;
  int32_t failure_trigger;
  int32_t time_limit;  // seconds
  unsigned char* teardown_blocked;  // 1: teardown must not run
  void* self;
  const void* variant_data;
  TestReason* reason_area;
  TestEntry* prev;
  TestEntry* next;
};

inline constexpr int32_t DEFAULT_TIME_LIMIT = 30;

// Registry.
Fixture* fixture_list_head();
bool mark_registration_order();
void add_fixture_record(Fixture* fixture);
void add_test_record(TestEntry* test);
// Variants are not used by the suite's programs but the runner honours them.
void add_variant_record(Fixture* fixture, FixtureVariant* variant);
TestEntry* register_test(Fixture* fixture, const char* name, TestEntryFn entry,
                         TeardownGateFn gate);

// Run loop and command line.
int run_all_tests(int argc, char** argv);
void run_one_test(Fixture* fixture, const FixtureVariant* variant, TestEntry* test);
void print_usage(const char* program);
void list_all_tests();
bool filter_selects(int argc, char** argv, const Fixture* fixture, const FixtureVariant* variant,
                    const TestEntry* test);

// Fixture protocol.
using FixtureStepFn = void (*)(TestEntry* test, void* self);
void run_fixture_test(TestEntry* test, const FixtureVariant* variant, void* self,
                      FixtureStepFn setup, FixtureStepFn body);
void teardown_gate(bool in_parent, TestEntry* test, void* self, FixtureStepFn teardown);
[[noreturn]] void abort_test(TestEntry* test);
void skip_test(TestEntry* test, const char* fmt, ...) ZUTE_PRINTF(2, 3);
// Marks the test failed and reports "# TEST: reason" on standard error; the
// test goes on (return from the body to end it).
void fail_test(TestEntry* test, const char* fmt, ...) ZUTE_PRINTF(2, 3);

// Checks.
enum class CompareOp { eq, ne, lt, le, gt, ge };

struct CheckSite {
  const char* file;
  int line;
  const char* expected_text;
  const char* seen_text;
};

// A check operand widened to the widest integer of its own signedness.
struct CheckValue {
  bool is_signed;
  intmax_t s;
  uintmax_t u;
};

namespace harness_detail {

template <typename T>
constexpr CheckValue widen(T v) {
  if constexpr (std::is_enum_v<T>) {
    return widen(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return {true, v ? 1 : 0, 0};
  } else if constexpr (std::is_signed_v<T>) {
    return {true, static_cast<intmax_t>(v), 0};
  } else {
    static_assert(std::is_unsigned_v<T>, "check operands must be integers");
    return {false, 0, static_cast<uintmax_t>(v)};
  }
}

template <typename A, typename B>
constexpr bool holds(CompareOp op, A a, B b) {
  switch (op) {
    case CompareOp::eq: return std::cmp_equal(a, b);
    case CompareOp::ne: return std::cmp_not_equal(a, b);
    case CompareOp::lt: return std::cmp_less(a, b);
    case CompareOp::le: return std::cmp_less_equal(a, b);
    case CompareOp::gt: return std::cmp_greater(a, b);
    case CompareOp::ge: return std::cmp_greater_equal(a, b);
  }
  return false;
}

constexpr bool holds(CompareOp op, CheckValue a, CheckValue b) {
  if (a.is_signed) return b.is_signed ? holds(op, a.s, b.s) : holds(op, a.s, b.u);
  return b.is_signed ? holds(op, a.u, b.s) : holds(op, a.u, b.u);
}

// The check protocol once the comparison is decided: report, mark the test
// failed, and abort for a fatal check.
void settle_check(TestEntry* test, bool fatal, bool ok, CompareOp op, const CheckSite& site,
                  CheckValue expected, CheckValue seen);

}  // namespace harness_detail

template <typename E, typename S>
void assert_compare(TestEntry* test, const E& expected, CompareOp op, const S& seen,
                    const CheckSite& site) {
  CheckValue e = harness_detail::widen(expected), s = harness_detail::widen(seen);
  harness_detail::settle_check(test, true, harness_detail::holds(op, e, s), op, site, e, s);
}

template <typename E, typename S>
void expect_compare(TestEntry* test, const E& expected, CompareOp op, const S& seen,
                    const CheckSite& site) {
  CheckValue e = harness_detail::widen(expected), s = harness_detail::widen(seen);
  harness_detail::settle_check(test, false, harness_detail::holds(op, e, s), op, site, e, s);
}

// The check macros capture the operand texts as written (stringified here,
// before any macro in them expands, so EINVAL reads "EINVAL"), file and
// line; they expect `test` (the running TestEntry*) in scope, as it is in
// setups, teardowns and bodies.
#define ZUTE_CHECK_(fn, e, op, s, etext, stext) \
  fn(test, (e), CompareOp::op, (s), CheckSite{__FILE__, __LINE__, etext, stext})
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
[[maybe_unused]] static const bool zute_registration_order_marked = mark_registration_order();

namespace harness_detail {

struct FixtureRegistration {
  explicit FixtureRegistration(Fixture* f) { add_fixture_record(f); }
};

struct TestRegistration {
  TestRegistration(Fixture* f, const char* name, TestEntryFn entry, TeardownGateFn gate,
                   int32_t time_limit = DEFAULT_TIME_LIMIT, int32_t expected_signal = -1) {
    TestEntry* t = register_test(f, name, entry, gate);
    t->time_limit = time_limit;
    t->expected_signal = expected_signal;
  }
};

template <typename Fix, void (*Body)(TestEntry*, typename Fix::data_type*)>
void fixture_entry(TestEntry* test, const FixtureVariant* variant) {
  using Data = typename Fix::data_type;
  static_assert(std::is_trivially_copyable_v<Data>, "fixture data starts as zero bytes");
  Data data;
  std::memset(static_cast<void*>(&data), 0, sizeof data);
  run_fixture_test(
      test, variant, &data,
      [](TestEntry* t, void* self) { Fix::setup(t, static_cast<Data*>(self)); },
      [](TestEntry* t, void* self) { Body(t, static_cast<Data*>(self)); });
}

template <typename Fix>
void fixture_gate(bool in_parent, TestEntry* test, void* self, const void*) {
  teardown_gate(in_parent, test, self, [](TestEntry* t, void* s) {
    Fix::teardown(t, static_cast<typename Fix::data_type*>(s));
  });
}

}  // namespace harness_detail

#define FIXTURE(fname, DataType, setup_fn, teardown_fn)                                   \
  struct zute_fixture_##fname {                                                        \
    using data_type = DataType;                                                             \
    static void setup(TestEntry* t, data_type* d) { setup_fn(t, d); }                       \
    static void teardown(TestEntry* t, data_type* d) { teardown_fn(t, d); }                 \
    static inline Fixture record{#fname, nullptr, nullptr, nullptr, nullptr};          \
  };                                                                                   \
  static const harness_detail::FixtureRegistration zute_fixture_registration_##fname { \
    &zute_fixture_##fname::record                                                      \
  }

// TEST_WITH also sets the time limit (seconds) and the signal the test is
// expected to end by (-1: none). TEST keeps the defaults.
#define TEST(fname, tname) TEST_WITH(fname, tname, DEFAULT_TIME_LIMIT, -1)
#define TEST_WITH(fname, tname, limit, signal)                                                 \
  static void zute_body_##fname##_##tname(TestEntry* test, zute_fixture_##fname::data_type* self);  \
  static const harness_detail::TestRegistration zute_test_registration_##fname##_##tname{      \
      &zute_fixture_##fname::record, #tname,                                                   \
      &harness_detail::fixture_entry<zute_fixture_##fname, zute_body_##fname##_##tname>,      \
      &harness_detail::fixture_gate<zute_fixture_##fname>, limit, signal};                     \
  static void zute_body_##fname##_##tname([[maybe_unused]] TestEntry* test,                    \
                                          [[maybe_unused]] zute_fixture_##fname::data_type* self)
