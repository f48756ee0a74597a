/*
 * Parses a TAP stream one line at a time and collects what is wrong with it. feed() numbers the
 * line, settles any open YAML block, then chooses by how the line starts; a line that feed_plan()
 * or feed_result() rejects falls through to not_tap(). Results, counts, plan and totals build up
 * in the checker, and a malformed line adds a problem without stopping the reading. finish() has
 * to come after the last line, because only then can the plan and the totals be compared with the
 * results.
 */
#include "judge/tap_check.h"

#include <cstdio>
#include <map>

namespace zrun {

namespace {

// Lines quoted in a problem are cut to this many bytes.
constexpr size_t QUOTE_MAX = 80;
// Lines that are not TAP are reported one by one up to this many, then counted.
constexpr uint32_t NOT_TAP_REPORTED = 3;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_left(s);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only s is lowered, so the prefix must be given in lower case: "skip" matches "SKIP", but a
// prefix "SKIP" would match nothing.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (lower(s[i]) != prefix[i]) return false;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number that fits 32 bits from the front of s.
std::optional<uint32_t> take_number(std::string_view& s) {
  // s moves past the digits only on success; without a digit, or with a value over 4294967295, it
  // stays as it was.
  size_t n = 0;
  uint64_t value = 0;
  while (n < s.size() && is_digit(s[n])) {
    value = value * 10 + static_cast<uint64_t>(s[n] - '0');
    // Checked after each digit, so value fits 32 bits before the next multiplication and the
    // 64-bit sum cannot overflow.
    if (value > UINT32_MAX) return std::nullopt;
    n++;
  }
  if (n == 0) return std::nullopt;
  s.remove_prefix(n);
  return static_cast<uint32_t>(value);
}

std::string quote(std::string_view line) {
  if (line.size() <= QUOTE_MAX) return std::string(line);
  return std::string(line.substr(0, QUOTE_MAX)) + "...";
}

// "# Totals: pass:%u fail:%u xfail:%u xpass:%u skip:%u error:%u", exactly.
std::optional<TapCounts> parse_totals(std::string_view line) {
  constexpr std::string_view prefix = "# Totals:";
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  TapCounts counts;
  struct Field {
    std::string_view label;
    uint32_t TapCounts::*counter;
  };
  // Each label carries its leading space and they are matched in this order, so a missing, swapped
  // or doubly spaced field leaves the line an ordinary diagnostic.
  static constexpr Field fields[] = {
      {" pass:", &TapCounts::pass},   {" fail:", &TapCounts::fail}, {" xfail:", &TapCounts::xfail},
      {" xpass:", &TapCounts::xpass}, {" skip:", &TapCounts::skip}, {" error:", &TapCounts::error},
  };
  for (const Field& f : fields) {
    if (!line.starts_with(f.label)) return std::nullopt;
    line.remove_prefix(f.label.size());
    std::optional<uint32_t> value = take_number(line);
    if (!value) return std::nullopt;
    counts.*f.counter = *value;
  }
  if (!line.empty()) return std::nullopt;
  return counts;
}

// The directive word after '#' on a result line.
struct Directive {
  std::string_view word;
  Outcome ok;      // the outcome of "ok" with this directive
  Outcome not_ok;  // the outcome of "not ok" with it
};
constexpr Directive DIRECTIVES[] = {
    {.word = "skip", .ok = Outcome::skip, .not_ok = Outcome::fail},
    {.word = "todo", .ok = Outcome::xpass, .not_ok = Outcome::xfail},
    {.word = "xfail", .ok = Outcome::xfail, .not_ok = Outcome::fail},
    {.word = "xpass", .ok = Outcome::xpass, .not_ok = Outcome::fail},
};

// Nothing here raises error, so a totals line has to say error:0 to match the counted results in
// finish().
void count(TapCounts& counts, Outcome outcome) {
  switch (outcome) {
    case Outcome::pass:
      counts.pass++;
      break;
    case Outcome::fail:
      counts.fail++;
      break;
    case Outcome::xfail:
      counts.xfail++;
      break;
    case Outcome::xpass:
      counts.xpass++;
      break;
    case Outcome::skip:
      counts.skip++;
      break;
    case Outcome::not_run:  // never a TAP result
      break;
  }
}

}  // namespace

std::string test_name(const TapResult& result) {
  return result.name.empty() ? "result " + std::to_string(result.number) : result.name;
}

std::string_view test_under_program(std::string_view program, std::string_view test) {
  // The size test asks for at least one character after the dot, so "prog." is kept whole instead
  // of becoming empty; it also keeps the index in range.
  if (test.size() > program.size() + 1 && test.starts_with(program) && test[program.size()] == '.')
    test.remove_prefix(program.size() + 1);
  return test;
}

std::vector<std::string> unique_test_names(const std::vector<TapResult>& results) {
  std::map<std::string, unsigned> uses;
  std::vector<std::string> names;
  for (const TapResult& r : results) {
    std::string name = test_name(r);
    // The count is keyed by the name before its suffix, so three results called "a" become "a", "a
    // (2)" and "a (3)".
    if (unsigned n = ++uses[name]; n > 1) name += " (" + std::to_string(n) + ")";
    names.push_back(std::move(name));
  }
  return names;
}

std::string format_counts(const TapCounts& c) {
  // The labels take 38 characters and six numbers of up to ten digits take 60, so 98 and the
  // closing zero fit.
  char text[160];
  snprintf(text, sizeof text, "pass:%u fail:%u xfail:%u xpass:%u skip:%u error:%u", c.pass, c.fail,
           c.xfail, c.xpass, c.skip, c.error);
  return text;
}

void TapChecker::problem(std::string text) { problems_.push_back(std::move(text)); }

void TapChecker::not_tap(std::string_view line) {
  // Every such line is counted but only the first three are quoted; with five of them, finish()
  // adds "and 2 more lines".
  if (++not_tap_lines_ <= NOT_TAP_REPORTED)
    problem("line " + std::to_string(line_no_) + " is not TAP: " + quote(line));
}

LineKind TapChecker::feed(std::string_view line) {
  line_no_++;
  if (in_yaml_) {
    if (trim(line) == "...") {
      in_yaml_ = false;
      return LineKind::yaml;
    }
    if (line.empty() || is_blank(line.front())) return LineKind::yaml;
    // A line that starts at the margin ends the block without its "...". It is not consumed here
    // but goes on to be read as ordinary TAP, so a result on it still counts.
    problem("YAML block from line " + std::to_string(yaml_start_) + " not closed");
    in_yaml_ = false;
  }
  // Taken and cleared before the returns below, so that only the line directly after a result can
  // open a YAML block.
  bool after_result = after_result_;
  after_result_ = false;

  if (line_no_ == 1 && line == "TAP version 13") return LineKind::version;
  if (after_result && !line.empty() && is_blank(line.front()) && trim(line) == "---") {
    in_yaml_ = true;
    yaml_start_ = line_no_;
    return LineKind::yaml;
  }
  if (line.starts_with("1..")) {
    if (feed_plan(line.substr(3)) == LineKind::plan) return LineKind::plan;
  } else if (line.starts_with("ok")) {
    if (feed_result(true, line.substr(2)) == LineKind::result) return LineKind::result;
  } else if (line.starts_with("not ok")) {
    if (feed_result(false, line.substr(6)) == LineKind::result) return LineKind::result;
  } else if (line.starts_with("#")) {
    // A totals line in another form leaves totals_ alone, and a later well-formed one replaces an
    // earlier one.
    if (std::optional<TapCounts> counts = parse_totals(line)) totals_ = counts;
    return LineKind::diagnostic;
  } else if (line.starts_with("Bail out!")) {
    // The first bail-out is kept. One without a reason still sets the optional, which is what
    // finish() tests.
    if (!bail_out_) bail_out_ = std::string(trim(line.substr(9)));
    return LineKind::bail_out;
  } else if (line.starts_with("pragma ")) {
    std::string_view rest = trim(line.substr(7));
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-') && rest.size() > 1)
      return LineKind::pragma;
  }
  not_tap(line);
  return LineKind::not_tap;
}

LineKind TapChecker::feed_plan(std::string_view rest) {
  std::optional<uint32_t> count = take_number(rest);
  if (!count) return LineKind::not_tap;
  rest = trim_left(rest);
  std::optional<std::string_view> comment;
  if (!rest.empty()) {
    if (rest.front() != '#') return LineKind::not_tap;
    comment = trim(rest.substr(1));
  }
  // The first plan stands. The line is still returned as a plan, or feed() would report it a
  // second time as not TAP.
  if (plan_) {
    problem("a second plan on line " + std::to_string(line_no_));
    return LineKind::plan;
  }
  plan_ = count;
  plan_line_ = line_no_;
  plan_after_results_ = !results_.empty();
  if (*count == 0 && comment) {
    std::string_view reason = *comment;
    // The whole first word goes, not just four letters: "SKIP no KVM" and "skipped: no KVM" both
    // leave "no KVM". A comment that does not start with skip is kept entire.
    if (starts_with_nocase(reason, "skip")) {
      while (!reason.empty() && !is_blank(reason.front())) reason.remove_prefix(1);
      reason = trim_left(reason);
    }
    skip_all_ = std::string(reason);
  }
  return LineKind::plan;
}

LineKind TapChecker::feed_result(bool ok, std::string_view rest) {
  // "ok" and "not ok" end at a blank or at the end of the line ("okay" is no result).
  if (!rest.empty() && !is_blank(rest.front())) return LineKind::not_tap;
  rest = trim_left(rest);
  // A result's number is its place in the stream. The number written on the line is only compared
  // with it: "ok 3" straight after "ok 1" adds a problem and is stored as 2.
  uint32_t expected = static_cast<uint32_t>(results_.size()) + 1;
  if (!rest.empty() && is_digit(rest.front())) {
    // A number too large for 32 bits leaves rest unmoved, so its digits end up in the name.
    std::optional<uint32_t> number = take_number(rest);
    if (!number || *number != expected)
      problem("result " + (number ? std::to_string(*number) : std::string("number")) + " on line " +
              std::to_string(line_no_) + " out of sequence (expected " + std::to_string(expected) +
              ")");
  }
  if (plan_after_results_)
    problem("result on line " + std::to_string(line_no_) + " after the closing plan on line " +
            std::to_string(plan_line_));

  // Description up to the first '#' not escaped by a backslash; "\#" stands for '#'.
  std::string name;
  std::string_view comment;
  bool has_comment = false;
  for (size_t i = 0; i < rest.size(); i++) {
    // Stepping over the escaped '#' keeps it from starting the comment: "a \# b # SKIP c" has the
    // name "a # b" and the comment "SKIP c".
    if (rest[i] == '\\' && i + 1 < rest.size() && rest[i + 1] == '#') {
      name += '#';
      i++;
    } else if (rest[i] == '#') {
      comment = rest.substr(i + 1);
      has_comment = true;
      break;
    } else {
      name += rest[i];
    }
  }
  std::string_view trimmed_name = trim(name);
  // One separating dash is dropped, and only when a blank or nothing follows it: "- open file"
  // becomes "open file", while "-5 pages" keeps its dash.
  if (trimmed_name.starts_with("- ") || trimmed_name == "-")
    trimmed_name = trim(trimmed_name.substr(1));

  TapResult result{.number = expected,
                   .outcome = ok ? Outcome::pass : Outcome::fail,
                   .name = std::string(trimmed_name),
                   .reason = {}};
  if (has_comment) {
    std::string_view text = trim(comment);
    // Stands as the reason when no directive matches, so "not ok 2 # errno 5" fails with the
    // reason "errno 5".
    result.reason = std::string(text);
    for (const Directive& d : DIRECTIVES) {
      if (!starts_with_nocase(text, d.word)) continue;
      // The directive is the whole first word: "skipped" is SKIP, "todos" TODO,
      // but "xfailure" is not XFAIL.
      std::string_view word = text;
      // The word ends at a blank or a colon. For "SKIP: no KVM" end is 4, and the colon is then
      // taken off to leave "no KVM".
      size_t end = 0;
      while (end < word.size() && !is_blank(word[end]) && word[end] != ':') end++;
      if (d.word != "skip" && d.word != "todo" && end != d.word.size()) continue;
      result.outcome = ok ? d.ok : d.not_ok;
      std::string_view reason = text.substr(end);
      if (!reason.empty() && reason.front() == ':') reason.remove_prefix(1);
      result.reason = std::string(trim(reason));
      break;
    }
  }
  count(counted_, result.outcome);
  results_.push_back(std::move(result));
  after_result_ = true;
  return LineKind::result;
}

void TapChecker::finish(bool rest_skipped) {
  // A second call would add the same problems again.
  if (finished_) return;
  finished_ = true;
  if (in_yaml_) problem("YAML block from line " + std::to_string(yaml_start_) + " not closed");
  if (not_tap_lines_ > NOT_TAP_REPORTED)
    problem("and " + std::to_string(not_tap_lines_ - NOT_TAP_REPORTED) +
            " more lines that are not TAP");
  // A program that bails out gives up its plan; the bail-out is its failure.
  if (!bail_out_) {
    // More results than planned are a problem in either case; fewer are excused only by
    // rest_skipped. Two results for a plan of 1..5 can pass that way, six cannot.
    if (!plan_)
      problem("no plan");
    else if (*plan_ < results_.size() || (*plan_ > results_.size() && !rest_skipped))
      problem("plan 1.." + std::to_string(*plan_) + " but " + std::to_string(results_.size()) +
              (results_.size() == 1 ? " result" : " results"));
  }
  // Outside the bail-out test: totals that were printed must agree with the results even when the
  // plan was given up.
  if (totals_ && !(*totals_ == counted_))
    problem("totals line (" + format_counts(*totals_) + ") does not match the results (" +
            format_counts(counted_) + ")");
}

}  // namespace zrun
