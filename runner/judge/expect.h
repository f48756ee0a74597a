// Expectations: what is known about a kernel's results, read from files
// given with --expect, and each result of a run classified against them.
//
// One expectation per line; '#' starts a comment, and on an expectation
// line the comment is its reason:
//
//   PROGRAM [TEST] OUTCOME [kernel OP VERSION] [# reason]
//
// TEST is a test name or a glob (*, ?, [set], [!set], \ quotes the next
// character); without it the line is about the program's own verdict and
// about every test of it that no line of its own names. OUTCOME is pass,
// fail, skip or flaky (any outcome). The kernel condition compares the
// running kernel's release, by its leading numbers ("6.1.0-28-amd64" gives
// 6.1.0), with OP (<, <=, =, >=, >) against VERSION, on as many numbers as
// VERSION has: "kernel = 6.1" holds for every 6.1.y, "kernel < 6.18" for
// 6.17.9 and not for 6.18.2. A line whose condition does not hold is left
// out. A test's expectation is the first line, in the files' order, whose
// glob matches its name, else its program's first line without a test.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "judge/outcome.h"

namespace zrun {

struct KernelCondition {
  enum class Op { less, less_equal, equal, greater_equal, greater };
  Op op;
  std::vector<uint32_t> version;
};

struct Expectation {
  std::string file;
  unsigned line = 0;
  std::string program;
  std::string test;                 // a glob; empty: the program's own verdict
  Outcome outcome = Outcome::pass;  // pass, fail or skip
  bool flaky = false;               // any outcome is as expected
  std::optional<KernelCondition> kernel;
  std::string reason;
  std::string text;  // the line as written, without its comment
};

// Parses one file's text. On an error returns false with "FILE:LINE: why"
// in error and leaves out unchanged.
bool parse_expectations(std::string_view text, const std::string& file,
                        std::vector<Expectation>& out, std::string& error);

// Whether a glob can be read; if not, why not.
std::optional<std::string> glob_problem(std::string_view glob);
// Whether name matches glob (a glob glob_problem accepts).
bool glob_match(std::string_view glob, std::string_view name);

// The release's leading numbers: "6.1.0-28-amd64" gives {6, 1, 0}; empty
// when it does not start with a number.
std::vector<uint32_t> release_numbers(std::string_view release);
bool kernel_holds(const KernelCondition& condition, std::string_view release);

enum class Class { as_expected, regression, fixed, new_skip };

// Results per class, indexed by Class.
using ClassCounts = std::array<unsigned, 4>;

struct Judged {
  Class kind;
  const Expectation* by;  // the expectation that applied, if any
};

// The expectations that hold on this kernel, in order; the others are
// dropped once (they are neither used nor unused).
std::vector<Expectation> for_kernel(const std::vector<Expectation>& all, std::string_view release);

// Classifies one result (as plain() sees it) by its expectation among the
// ones for this kernel (the program itself has only its program's lines).
// With none, a pass is as expected, a failure a regression and a skip a new
// skip.
Judged judge_result(const std::vector<Expectation>& expectations, const std::string& program,
                    const std::string& test, Outcome outcome);

// Words for people: "fail", "flaky", "as expected", ...
const char* expected_word(const Expectation& e);
const char* class_word(Class c);

}  // namespace zrun
