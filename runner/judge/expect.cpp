/*
 * Turns the text of expectations files into Expectation records and classifies results against
 * them. parse_expectations cuts the text into lines, and parse_line checks each one, globs and
 * kernel condition included, before a record is kept. That check matters later: glob_match indexes
 * into a glob on the strength of glob_problem having accepted it. for_kernel drops the lines whose
 * condition fails for a release, and judge_result picks the line that applies from the list it is
 * given. The functions share no mutable state, and a record copies its strings, so it outlives the
 * text it was read from.
 */
#include "judge/expect.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/text.h"

namespace zrun {
namespace {

// '\r' counts as space so that lines ending in CRLF parse the same: the text is split on '\n'
// alone, and trim then removes the '\r' left at the end.
constexpr std::string_view SPACE = " \t\r";

// For a flaky word the outcome is only a filler: judge_result looks at flaky before it compares
// outcomes.
struct Word {
  std::string_view text;
  Outcome outcome;
  bool flaky;
};
constexpr std::array<Word, 4> OUTCOMES = {{{"pass", Outcome::pass, false},
                                           {"fail", Outcome::fail, false},
                                           {"skip", Outcome::skip, false},
                                           {"flaky", Outcome::pass, true}}};

// The match is exact and case-sensitive. The pointer leads into the constant table, so it stays
// valid for the whole run; nullptr means the word is no outcome.
const Word* expected_outcome(std::string_view word) {
  for (const Word& w : OUTCOMES)
    if (w.text == word) return &w;
  return nullptr;
}

// The result is a view into the same buffer. Once a non-space character is found, the search from
// the end cannot fail: "  a b\r" has start 2 and last 4, so the length is 3.
std::string_view trim(std::string_view s) {
  size_t start = s.find_first_not_of(SPACE);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(SPACE) - start + 1);
}

// Runs of spaces give no empty words, so callers can rely on each word having at least one
// character. The views point into s.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while ((pos = s.find_first_not_of(SPACE, pos)) != std::string_view::npos) {
    size_t end = s.find_first_of(SPACE, pos);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// Glob characters are refused because programs are compared by equality in judge_result, so a
// pattern here would not act as one. The cast to unsigned keeps bytes from 0x80 up, as in UTF-8
// names, from comparing as negative and so below the space.
bool program_name(std::string_view name) {
  if (name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return c == '/' || b <= ' ' || b == 0x7f || c == '*' || c == '?' || c == '[' || c == '\\';
  });
}

// "6.18" or "6.1.0": one to four numbers of up to nine digits.
std::optional<std::vector<uint32_t>> version_numbers(std::string_view text) {
  std::vector<uint32_t> numbers;
  while (true) {
    size_t digits = 0;
    uint32_t n = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      // Nine digits reach at most 999999999, which fits in uint32_t; a tenth could overflow n.
      if (digits == 9) return std::nullopt;
      n = n * 10 + static_cast<uint32_t>(text[digits] - '0');
      digits++;
    }
    // No digits here means an empty version, a doubled dot or a trailing one ("6."). The second
    // test refuses a fifth number.
    if (digits == 0 || numbers.size() == 4) return std::nullopt;
    numbers.push_back(n);
    text.remove_prefix(digits);
    if (text.empty()) return numbers;
    if (text[0] != '.') return std::nullopt;
    text.remove_prefix(1);
  }
}

// "kernel<6.18", the condition's words joined without spaces.
std::optional<KernelCondition> kernel_condition(std::string_view text) {
  if (!text.starts_with("kernel")) return std::nullopt;
  text.remove_prefix(6);
  struct OpText {
    std::string_view text;
    KernelCondition::Op op;
  };
  // Two-character operators first, so "<=" is not read as "<".
  constexpr std::array<OpText, 5> ops = {{{"<=", KernelCondition::Op::less_equal},
                                          {">=", KernelCondition::Op::greater_equal},
                                          {"<", KernelCondition::Op::less},
                                          {">", KernelCondition::Op::greater},
                                          {"=", KernelCondition::Op::equal}}};
  for (const OpText& o : ops) {
    if (!text.starts_with(o.text)) continue;
    std::optional<std::vector<uint32_t>> version = version_numbers(text.substr(o.text.size()));
    // The operator is settled by now, so an unreadable version ends the search instead of trying
    // the shorter operators: "<=x" must not be tried again as "<" with "=x".
    if (!version) return std::nullopt;
    return KernelCondition{o.op, std::move(*version)};
  }
  return std::nullopt;
}

// Reads one line; returns an error text without the place, or nullopt.
// A line with nothing but a comment leaves e.program empty.
std::optional<std::string> parse_line(std::string_view line, Expectation& e) {
  // The first '#' ends the body wherever it stands, so a glob cannot hold one, even after a
  // backslash. Without a '#', substr(0, npos) takes the whole line.
  size_t hash = line.find('#');
  std::string_view body = trim(line.substr(0, hash));
  if (hash != std::string_view::npos) e.reason = trim(line.substr(hash + 1));
  std::vector<std::string_view> w = words(body);
  if (w.empty()) return std::nullopt;
  e.text = body;
  if (w.size() < 2) return "the line names no outcome (PROGRAM [TEST] pass|fail|skip|flaky)";
  if (!program_name(w[0])) return "the first word is not a program name";
  e.program = w[0];
  // The outcome is the second word, or the third after a test.
  size_t at = w.size() > 2 && expected_outcome(w[2]) ? 2 : 1;
  // An outcome in third place wins over one in second, so a test may itself be called "pass":
  // "prog pass fail" expects the test "pass" to fail.
  const Word* outcome = expected_outcome(w[at]);
  if (!outcome) {
    // Picks the word to blame. In "prog foo kernel < 6.18" the condition starts at the third word,
    // so "foo" stood where the outcome belongs; in "prog foo bar" foo is taken for a test and
    // "bar" is blamed.
    const char* which = w.size() > 2 && w[2] != "kernel" ? "third" : "second";
    return std::string("the ") + which + " word is not an outcome (pass, fail, skip or flaky)";
  }
  e.outcome = outcome->outcome;
  e.flaky = outcome->flaky;
  // Checking the glob here is what lets glob_match run later without checks of its own.
  if (at == 2) {
    if (std::optional<std::string> problem = glob_problem(w[1]))
      return "the second word is a bad glob: " + *problem;
    e.test = w[1];
  }
  if (at + 1 == w.size()) return std::nullopt;
  if (w[at + 1] != "kernel" && !w[at + 1].starts_with("kernel<") &&
      !w[at + 1].starts_with("kernel>") && !w[at + 1].starts_with("kernel="))
    return "word " + std::to_string(at + 2) +
           " is not a condition (a condition reads: kernel < 6.18)";
  // Joining turns "kernel < 6.18", "kernel <6.18" and "kernel<6.18" into the same text, so
  // kernel_condition has a single form to read.
  std::string joined;
  for (size_t i = at + 1; i < w.size(); i++) joined += w[i];
  e.kernel = kernel_condition(joined);
  if (!e.kernel) {
    return "cannot read the kernel condition (kernel, one of < <= = >= >, a version such as 6.18)";
  }
  return std::nullopt;
}

// The bracket expression that starts at glob[0] ('['): its length, or 0
// when it is not closed. Its members are read by visit(from, to), a range
// such as a-z as one call, a single character with from == to; a ']'
// first (after '!') is a member, not the end.
template <typename Visit>
size_t read_bracket(std::string_view glob, Visit visit) {
  // Index of the first member, past '[' and a possible '!'. In "[]a]" first is 1, so the ']' at 1
  // is a member and the one at 3 closes, giving length 4.
  size_t first = glob.size() > 1 && glob[1] == '!' ? 2 : 1;
  for (size_t i = first; i < glob.size(); i++) {
    if (glob[i] == ']' && i > first) return i + 1;
    // A '-' just before the closing ']' is a plain member: "[a-]" visits 'a' and then '-'. A
    // backslash has no special meaning inside brackets.
    if (i + 2 < glob.size() && glob[i + 1] == '-' && glob[i + 2] != ']') {
      visit(static_cast<unsigned char>(glob[i]), static_cast<unsigned char>(glob[i + 2]));
      i += 2;
    } else {
      visit(static_cast<unsigned char>(glob[i]), static_cast<unsigned char>(glob[i]));
    }
  }
  return 0;
}

// Matches one glob element at the start of glob against c; sets length to
// the element's length.
bool element_matches(std::string_view glob, char c, size_t& length) {
  // Needs a non-empty glob that glob_problem accepts: only then is the bracket closed and does a
  // backslash have a character after it, so that glob[1] exists. A '*' has to be handled by the
  // caller, since here it would match only itself.
  if (glob[0] == '[') {
    bool found = false;
    auto b = static_cast<unsigned char>(c);
    length = read_bracket(
        glob, [&](unsigned char from, unsigned char to) { found |= b >= from && b <= to; });
    // A leading '!' inverts the answer: for "[!a-c]" and 'd', found is false and the negation
    // true, so they differ and the element matches.
    return found != (glob[1] == '!');
  }
  if (glob[0] == '\\') {
    length = 2;
    return glob[1] == c;
  }
  length = 1;
  return glob[0] == '?' || glob[0] == c;
}

}  // namespace

// Steps through the glob by the same elements as glob_match, so a quoted "\[" does not open a
// bracket. A reversed range is refused because no character could fall in it.
std::optional<std::string> glob_problem(std::string_view glob) {
  for (size_t i = 0; i < glob.size(); i++) {
    if (glob[i] == '\\') {
      if (i + 1 == glob.size()) return "ends with a lone \\";
      i++;
    } else if (glob[i] == '[') {
      bool reversed = false;
      size_t length = read_bracket(
          glob.substr(i), [&](unsigned char from, unsigned char to) { reversed |= from > to; });
      if (!length) return "[ without its ]";
      if (reversed) return "a range from a higher to a lower character";
      // The loop's own i++ adds the last step: in "a[0-9]b" the bracket at 1 has length 5, so i
      // becomes 5 and then 6, the 'b'.
      i += length - 1;
    }
  }
  return std::nullopt;
}

bool glob_match(std::string_view glob, std::string_view name) {
  // Backtracking to the last '*' only: each '*' takes more of the name on
  // each retry, which suffices for globs without nested repetition.
  size_t g = 0, n = 0;
  size_t star_g = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    size_t length = 0;
    // The '*' is tested before element_matches, which would take it as a literal. It first matches
    // nothing, and star_g and star_n remember where to resume.
    if (g < glob.size() && glob[g] == '*') {
      star_g = ++g;
      star_n = n;
    } else if (g < glob.size() && element_matches(glob.substr(g), name[n], length)) {
      g += length;
      n++;
    } else if (star_g != std::string_view::npos) {
      // Gives the last '*' one more character and retries what follows it. For "a*b" and "abcb",
      // 'b' first matches at 1 and the glob runs out with "cb" left; the retries from 2 and 3 then
      // find the final 'b'.
      g = star_g;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*') g++;
  // Trailing stars may match nothing, but any other element left over means the name was too
  // short, as with "ab?" and "ab".
  return g == glob.size();
}

bool parse_expectations(std::string_view text, const std::string& file,
                        std::vector<Expectation>& out, std::string& error) {
  // Lines gather here and reach out only after the last one has parsed, so an error midway leaves
  // out as it was.
  std::vector<Expectation> read;
  unsigned line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Blank and comment lines are counted too, which keeps the number in messages equal to the
    // line in the file.
    line_no++;
    Expectation e;
    e.file = file;
    e.line = line_no;
    if (line.find('\0') != std::string_view::npos) {
      error = printable(file) + ":" + std::to_string(line_no) + ": a NUL byte";
      return false;
    }
    if (std::optional<std::string> problem = parse_line(line, e)) {
      error = printable(file) + ":" + std::to_string(line_no) + ": " + *problem;
      return false;
    }
    if (!e.program.empty()) read.push_back(std::move(e));
  }
  out.insert(out.end(), read.begin(), read.end());
  return true;
}

// Reads leniently where version_numbers refuses: a number too large is held at UINT32_MAX, and
// whatever follows the numbers is ignored, so "6.12-rc3" gives {6, 12}. A dot is passed only when
// a digit follows it.
std::vector<uint32_t> release_numbers(std::string_view release) {
  std::vector<uint32_t> numbers;
  size_t i = 0;
  while (numbers.size() < 4 && i < release.size() && release[i] >= '0' && release[i] <= '9') {
    uint64_t n = 0;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9')
      n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(release[i++] - '0'), UINT32_MAX);
    numbers.push_back(static_cast<uint32_t>(n));
    if (i + 1 < release.size() && release[i] == '.' && release[i + 1] >= '0' &&
        release[i + 1] <= '9')
      i++;
    else
      break;
  }
  return numbers;
}

// An empty or unreadable release satisfies no condition, whatever its operator.
bool kernel_holds(const KernelCondition& condition, std::string_view release) {
  std::vector<uint32_t> have = release_numbers(release);
  if (have.empty()) return false;
  // Compared on as many numbers as the condition names; a release with
  // fewer counts the missing ones as 0.
  have.resize(condition.version.size(), 0);
  // The resize also cuts, so "kernel > 6.1" does not hold for 6.1.7: both sides are {6, 1}. The
  // comparison goes number by number, which puts 6.9 before 6.18.
  auto order = have <=> condition.version;
  switch (condition.op) {
    case KernelCondition::Op::less:
      return order < 0;
    case KernelCondition::Op::less_equal:
      return order <= 0;
    case KernelCondition::Op::equal:
      return order == 0;
    case KernelCondition::Op::greater_equal:
      return order >= 0;
    case KernelCondition::Op::greater:
      return order > 0;
  }
  return false;
}

// The order must be kept, because judge_result takes the first line that matches.
std::vector<Expectation> for_kernel(const std::vector<Expectation>& all, std::string_view release) {
  std::vector<Expectation> kept;
  for (const Expectation& e : all)
    if (!e.kernel || kernel_holds(*e.kernel, release)) kept.push_back(e);
  return kept;
}

// Globs are tried over the whole list before any line without a test, so a program's general line
// does not hide a later one that names the test. An empty test stands for the program itself and
// goes straight to the second search. The returned by points into expectations, which must stay
// alive and unchanged as long as it is used.
Judged judge_result(const std::vector<Expectation>& expectations, const std::string& program,
                    const std::string& test, Outcome outcome) {
  const Expectation* by = nullptr;
  if (!test.empty()) {
    for (const Expectation& e : expectations)
      if (e.program == program && !e.test.empty() && glob_match(e.test, test)) {
        by = &e;
        break;
      }
  }
  if (!by) {
    for (const Expectation& e : expectations)
      if (e.program == program && e.test.empty()) {
        by = &e;
        break;
      }
  }
  // The class follows from what was seen, not from what was expected: a failure where a skip was
  // expected is a regression, and a skip where a failure was expected is a new skip.
  Outcome seen = plain(outcome);
  Outcome want = by ? by->outcome : Outcome::pass;
  Class kind = Class::as_expected;
  if ((by && by->flaky) || want == seen)
    kind = Class::as_expected;
  else if (seen == Outcome::fail)
    kind = Class::regression;
  else if (seen == Outcome::skip)
    kind = Class::new_skip;
  else
    kind = Class::fixed;
  return {kind, by};
}

const char* class_word(Class c) {
  switch (c) {
    case Class::as_expected:
      return "as expected";
    case Class::regression:
      return "regression";
    case Class::fixed:
      return "fixed";
    case Class::new_skip:
      return "new skip";
  }
  return "?";
}

// flaky comes first because the outcome stored with it is pass, which would print the wrong word.
const char* expected_word(const Expectation& e) {
  return e.flaky ? "flaky" : outcome_word(e.outcome);
}

}  // namespace zrun
