// Internals of the harness: the records the registration macros build, the
// record a running test shares with the harness, the fixture protocol and
// the check machinery. Test programs include harness.h; this header is for
// what that header's macros expand to, for the harness's own sources and
// for programs that build records by hand (the demo's variants, the
// benchmark's thousand tests).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "tap/tap.h"

namespace zute {

struct Test;
enum class CompareOp { eq, ne, lt, le, gt, ge };
struct CheckSite;

namespace detail {

struct Fixture;
struct FixtureVariant;
struct TestRecord;

// Runs one test in the test child (setup, body and teardown as the fixture
// protocol orders them) and returns its outcome, the child's exit status.
using EntryFn = int (*)(Test* test, const FixtureVariant* variant);
// A setup, body or teardown with the fixture data passed untyped.
using StepFn = void (*)(Test* test, void* self);

struct XfailEntry {
  const TestRecord* test;
  XfailEntry* next;
};

// Variants are not used by the suite's programs but the harness honours
// them: every test of the fixture runs once under each.
struct FixtureVariant {
  const char* name;
  XfailEntry* xfail_list;
  FixtureVariant* prev;
  FixtureVariant* next;
};

struct Fixture {
  const char* name;
  TestRecord* tests;
  FixtureVariant* variants;
  Fixture* prev;
  Fixture* next;
};

// A registered test. Written only while registering: the harness process
// never writes it between tests, so forks do not copy its page.
struct TestRecord {
  const char* name;
  EntryFn entry;
  Fixture* fixture;
  int32_t time_limit;       // seconds
  int32_t expected_signal;  // -1: the test must exit with status 0
  TestRecord* prev;
  TestRecord* next;
};

}  // namespace detail

// The running test. One record per run, in an anonymous shared mapping, so
// that the harness process, the grandchild and whatever it forks see the
// same outcome, reason and teardown claim; the test child passes the
// outcome on by its exit status and does not touch the record (each page of
// a shared mapping costs every process that touches it a fault). The
// harness resets the record before each test; it can reuse it because it
// ends the whole process group of a test when the test ends, so nothing of
// an earlier test is left to write it.
struct Test {
  const detail::TestRecord* record;
  int32_t outcome;
  int32_t failure_trigger;
  // 1 while the teardown must not run (before the setup has finished, and
  // once a process has claimed it); 0 while the first claim may run it.
  std::atomic<uint32_t> teardown_blocked;
  detail::StepFn teardown;  // null: the fixture has nothing to tear down
  void* self;
  char reason[1024];
};

namespace detail {

// Registry. Records are linked in file order (see mark_registration_order).
bool mark_registration_order();
void add_fixture_record(Fixture* fixture);
void add_test_record(TestRecord* test);
void add_variant_record(Fixture* fixture, FixtureVariant* variant);

// Fixture protocol: forks the grandchild that runs setup, body and teardown
// (setup and teardown may be null) and returns the test's outcome. A
// grandchild killed by a signal kills the calling test child by the same.
int run_fixture_test(Test* test, void* self, StepFn setup, StepFn body, StepFn teardown);
// Runs the teardown if the setup has finished and no process has claimed
// it yet.
void run_teardown(Test* test);
[[noreturn]] void abort_test(Test* test);

// A fixture's setup and teardown, either of which may be left out.
template <typename Data>
struct FixtureSteps {
  void (*setup)(Test*, Data*) = nullptr;
  void (*teardown)(Test*, Data*) = nullptr;
};

template <typename Fix, void (*Body)(Test*, typename Fix::data_type*)>
int fixture_entry(Test* test, const FixtureVariant*) {
  using Data = typename Fix::data_type;
  static_assert(std::is_trivially_copyable_v<Data>, "fixture data starts as zero bytes");
  Data data;
  std::memset(static_cast<void*>(&data), 0, sizeof data);
  constexpr FixtureSteps<Data> steps = Fix::steps;
  StepFn setup = nullptr, teardown = nullptr;
  if constexpr (steps.setup != nullptr)
    setup = [](Test* t, void* self) { Fix::steps.setup(t, static_cast<Data*>(self)); };
  if constexpr (steps.teardown != nullptr)
    teardown = [](Test* t, void* self) { Fix::steps.teardown(t, static_cast<Data*>(self)); };
  return run_fixture_test(
      test, &data, setup, [](Test* t, void* self) { Body(t, static_cast<Data*>(self)); }, teardown);
}

struct FixtureRegistration {
  explicit FixtureRegistration(Fixture* f) { add_fixture_record(f); }
};

struct TestRegistration {
  explicit TestRegistration(TestRecord* t) { add_test_record(t); }
};

// Checks --------------------------------------------------------------------

// A check operand widened to the widest integer of its own signedness.
struct CheckValue {
  bool is_signed;
  intmax_t s;
  uintmax_t u;
};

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
    case CompareOp::eq:
      return std::cmp_equal(a, b);
    case CompareOp::ne:
      return std::cmp_not_equal(a, b);
    case CompareOp::lt:
      return std::cmp_less(a, b);
    case CompareOp::le:
      return std::cmp_less_equal(a, b);
    case CompareOp::gt:
      return std::cmp_greater(a, b);
    case CompareOp::ge:
      return std::cmp_greater_equal(a, b);
  }
  return false;
}

constexpr bool holds(CompareOp op, CheckValue a, CheckValue b) {
  if (a.is_signed) return b.is_signed ? holds(op, a.s, b.s) : holds(op, a.s, b.u);
  return b.is_signed ? holds(op, a.u, b.s) : holds(op, a.u, b.u);
}

// The check protocol once the comparison is decided: report, mark the test
// failed, and abort for a fatal check.
void settle_check(Test* test, bool fatal, bool ok, CompareOp op, const CheckSite& site,
                  CheckValue expected, CheckValue seen);

}  // namespace detail
}  // namespace zute
