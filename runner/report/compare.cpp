/*
 * Matches the results of two recorded runs by program and test name and renders what changed as
 * text or JSON. compare_runs makes the list of differences, asking change_between about the
 * results both runs have. has_regression, compare_text and compare_json only read that list, so
 * one list serves them all. Both renderers take their words from change_word and write their
 * counts in the order of CHANGES.
 */
#include "report/compare.h"

#include <array>
#include <cstdio>
#include <map>
#include <utility>

#include "base/text.h"
#include "report/json.h"

namespace zrun {
namespace {

using Key = std::pair<std::string, std::string>;

// For a result both runs have. The order of the tests decides: once the outcomes differ, a failure
// now is a regression whatever stood before, and a skip now is now_skipped even after a failure.
// What is left passes now, so it is fixed if it failed before.
std::optional<Change> change_between(const RecordedResult& b, const RecordedResult& a) {
  if (b.seen == a.seen) {
    // Only skips have their reasons compared; a failure whose comment changed is no difference.
    if (a.seen == Outcome::skip && b.reason != a.reason) return Change::skip_reason;
    return std::nullopt;
  }
  if (a.seen == Outcome::fail) return Change::regression;
  if (a.seen == Outcome::skip) return Change::now_skipped;
  return b.seen == Outcome::fail ? Change::fixed : Change::no_longer_skipped;
}

// The order of the counts in both outputs. A kind missing here would still be listed among the
// differences but not counted.
constexpr std::array<Change, 7> CHANGES = {
    Change::regression,  Change::fixed,      Change::now_skipped, Change::no_longer_skipped,
    Change::skip_reason, Change::new_result, Change::vanished};

std::string name_of(const Difference& d) {
  return d.program + " " + (d.test.empty() ? "(the program itself)" : d.test);
}

std::string side(const std::optional<Outcome>& seen, const std::string& reason) {
  std::string text = seen ? outcome_word(*seen) : "absent";
  if (!reason.empty()) text += " (" + reason + ")";
  return text;
}

// Outcome words go in without json_string, so they must hold nothing that JSON escapes.
std::string json_seen(const std::optional<Outcome>& seen) {
  return seen ? std::string("\"") + outcome_word(*seen) + "\"" : "null";
}

// A change's word as a JSON name: "now skipped" gives "now_skipped".
std::string json_kind(Change c) {
  std::string word = change_word(c);
  for (char& ch : word)
    if (ch == ' ') ch = '_';
  return json_string(word);
}

std::string json_side(const RecordedRun& run) {
  return "{\"dir\": " + json_string(run.dir) + ", \"kernel\": " + json_string(run.kernel) + "}";
}

}  // namespace

std::vector<Difference> compare_runs(const RecordedRun& before, const RecordedRun& after) {
  // The maps point into the two runs' vectors, and emplace keeps the first of several results with
  // the same program and test.
  std::map<Key, const RecordedResult*> old_results, new_results;
  for (const RecordedResult& r : before.results) old_results.emplace(Key{r.program, r.test}, &r);
  for (const RecordedResult& r : after.results) new_results.emplace(Key{r.program, r.test}, &r);
  std::vector<Difference> out;
  // Walking the vector, not a map sorted by key, keeps the new run's order.
  for (const RecordedResult& a : after.results) {
    auto it = old_results.find({a.program, a.test});
    if (it == old_results.end()) {
      // A test that is new and fails is a regression, so has_regression reports it although there
      // is nothing to compare it with.
      Change kind = a.seen == Outcome::fail ? Change::regression : Change::new_result;
      out.push_back({kind, a.program, a.test, std::nullopt, a.seen, "", a.reason});
      continue;
    }
    const RecordedResult& b = *it->second;
    if (std::optional<Change> kind = change_between(b, a))
      out.push_back({*kind, a.program, a.test, b.seen, a.seen, b.reason, a.reason});
  }
  for (const RecordedResult& b : before.results)
    if (!new_results.contains({b.program, b.test}))
      out.push_back({Change::vanished, b.program, b.test, b.seen, std::nullopt, b.reason, ""});
  return out;
}

bool has_regression(const std::vector<Difference>& differences) {
  for (const Difference& d : differences)
    if (d.kind == Change::regression) return true;
  return false;
}

const char* change_word(Change c) {
  switch (c) {
    case Change::regression:
      return "regression";
    case Change::fixed:
      return "fixed";
    case Change::now_skipped:
      return "now skipped";
    case Change::no_longer_skipped:
      return "no longer skipped";
    case Change::skip_reason:
      return "skip reason changed";
    case Change::new_result:
      return "new";
    case Change::vanished:
      return "vanished";
  }
  return "?";
}

std::string compare_text(const RecordedRun& before, const RecordedRun& after,
                         const std::vector<Difference>& differences) {
  std::string text = "old: " + before.dir + " (kernel " + before.kernel + ")\n" +
                     "new: " + after.dir + " (kernel " + after.kernel + ")\n";
  for (const Difference& d : differences)
    text += std::string(change_word(d.kind)) + ": " + name_of(d) + ": " +
            side(d.before, d.reason_before) + " -> " + side(d.after, d.reason_after) + "\n";
  std::string counts;
  for (Change c : CHANGES) {
    size_t n = 0;
    for (const Difference& d : differences) n += d.kind == c;
    // Kinds without a difference are written too, as in "fixed 0".
    counts += (counts.empty() ? "" : ", ") + std::string(change_word(c)) + " " + std::to_string(n);
  }
  text += (differences.empty() ? "no differences: " : "differences: ") + counts + "\n";
  // The whole text is escaped in one go, names and reasons included; newlines are valid in XML and
  // stay.
  return xml_text(text);
}

std::string compare_json(const RecordedRun& before, const RecordedRun& after,
                         const std::vector<Difference>& differences) {
  std::string json = "{\n  \"old\": " + json_side(before) + ",\n  \"new\": " + json_side(after) +
                     ",\n  \"differences\": [";
  const char* separator = "\n";
  for (const Difference& d : differences) {
    json += separator;
    json += "    {\"kind\": " + json_kind(d.kind) + ", \"program\": " + json_string(d.program) +
            ", \"test\": " + json_string(d.test) + ", \"old\": " + json_seen(d.before) +
            ", \"new\": " + json_seen(d.after) +
            ", \"old_reason\": " + json_string(d.reason_before) +
            ", \"new_reason\": " + json_string(d.reason_after) + "}";
    separator = ",\n";
  }
  // With no differences the bracket closes at once, giving []; otherwise it goes on a line of its
  // own after the last entry.
  json += differences.empty() ? "],\n" : "\n  ],\n";
  json += "  \"counts\": {";
  separator = "";
  for (Change c : CHANGES) {
    size_t n = 0;
    for (const Difference& d : differences) n += d.kind == c;
    json += separator + json_kind(c) + ": " + std::to_string(n);
    separator = ", ";
  }
  return json + "}\n}\n";
}

}  // namespace zrun
