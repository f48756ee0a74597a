// A small TAP version 13 reader that also checks the stream.
//
// It is fed one line at a time (without its line end) as a program writes
// them, so the runner can attribute a program's other output to the result
// line that follows it. It accepts the version line (first line only), one
// plan (before the results, or after all of them; "1..0 # SKIP reason" skips
// the whole program), result lines with the SKIP, TODO, XFAIL and XPASS
// directives, diagnostics, "Bail out!", pragmas and YAML blocks after a
// result. Every other line, a plan that does not match the results, a
// missing plan, results out of sequence and a totals line that disagrees
// with the result lines are problems.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "judge/outcome.h"

namespace zrun {

// The six counters of the suite's totals line.
struct TapCounts {
  uint32_t pass = 0;
  uint32_t fail = 0;
  uint32_t xfail = 0;
  uint32_t xpass = 0;
  uint32_t skip = 0;
  uint32_t error = 0;
  bool operator==(const TapCounts&) const = default;
  uint32_t total() const { return pass + fail + xfail + xpass + skip + error; }
};

// "pass:1 fail:0 xfail:0 xpass:0 skip:0 error:0"
std::string format_counts(const TapCounts& counts);

struct TapResult {
  uint32_t number;     // its place in the stream, from 1
  Outcome outcome;     // pass, fail, skip, xfail or xpass
  std::string name;    // the description, without the directive
  std::string reason;  // the directive's reason, or the comment after '#'
};

// The result's name in every report: its description, or "result N" for
// a result line without one.
std::string test_name(const TapResult& result);

// A test's name as a child of its program in a tree of names (KCIDB's
// paths, LAVA's cases): without the program's name in front, which a
// harness program whose fixture is named after it repeats
// ("ownershift.mapped_caller" of ownershift is "mapped_caller").
std::string_view test_under_program(std::string_view program, std::string_view test);

// Every result's name, with " (2)", " (3)", ... after a name used before
// in the same stream, so that each names one result.
std::vector<std::string> unique_test_names(const std::vector<TapResult>& results);

enum class LineKind { version, plan, result, diagnostic, bail_out, pragma, yaml, not_tap };

class TapChecker {
 public:
  LineKind feed(std::string_view line);
  // End of the stream: checks the plan against the results. rest_skipped:
  // the program said it skipped the rest of its plan (it ended with a skip
  // result and the skipped status), so fewer results than planned are
  // expected.
  void finish(bool rest_skipped = false);

  const std::vector<TapResult>& results() const { return results_; }
  const std::optional<uint32_t>& plan() const { return plan_; }
  // Set when the plan is "1..0" with a reason: the whole program skipped.
  const std::optional<std::string>& skip_all() const { return skip_all_; }
  // The last "# Totals: ..." line, if any.
  const std::optional<TapCounts>& totals() const { return totals_; }
  // What the result lines add up to.
  const TapCounts& counted() const { return counted_; }
  const std::optional<std::string>& bail_out() const { return bail_out_; }
  // Problems with the stream, one sentence each, in the order found.
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  void problem(std::string text);
  void not_tap(std::string_view line);
  LineKind feed_plan(std::string_view rest);
  LineKind feed_result(bool ok, std::string_view rest);

  uint32_t line_no_ = 0;
  bool in_yaml_ = false;
  uint32_t yaml_start_ = 0;
  bool after_result_ = false;  // the previous line was a result (a YAML block may follow)
  std::optional<uint32_t> plan_;
  uint32_t plan_line_ = 0;
  bool plan_after_results_ = false;
  std::optional<std::string> skip_all_;
  std::optional<TapCounts> totals_;
  TapCounts counted_;
  std::optional<std::string> bail_out_;
  std::vector<TapResult> results_;
  std::vector<std::string> problems_;
  uint32_t not_tap_lines_ = 0;
  bool finished_ = false;
};

}  // namespace zrun
