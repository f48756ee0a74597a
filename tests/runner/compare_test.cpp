// zute-run --compare OLD NEW: the differences between two recorded runs,
// from the comparison itself and through the runner on crafted results
// directories.
#include "compare.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "results_dir.h"
#include "runner_helpers.h"
#include "support/support.h"

namespace {

using zrun::Change;
using zrun::RecordedRun;
using zrun::Seen;
using zt::TempDir;

// Old and new runs holding one result of each kind of change, and some
// that did not change.
const RecordedRun OLD = {"old",
                         "6.1.0-28-amd64",
                         {
                             {"p", "a", Seen::pass, ""},
                             {"p", "b", Seen::fail, "broken"},
                             {"p", "c", Seen::pass, ""},
                             {"p", "d", Seen::skip, "no feature"},
                             {"p", "e", Seen::skip, "no feature"},
                             {"p", "h", Seen::pass, ""},
                             {"p", "i", Seen::pass, ""},
                             {"p", "j", Seen::skip, "same"},
                             {"p", "k", Seen::fail, ""},
                             {"p", "", Seen::fail, ""},
                         }};
const RecordedRun NEW = {"new",
                         "6.18.0",
                         {
                             {"p", "a", Seen::fail, "now broken"},
                             {"p", "b", Seen::pass, ""},
                             {"p", "c", Seen::skip, "gone"},
                             {"p", "d", Seen::pass, ""},
                             {"p", "e", Seen::skip, "other reason"},
                             {"p", "f", Seen::pass, ""},
                             {"p", "g", Seen::fail, ""},
                             {"p", "i", Seen::pass, ""},
                             {"p", "j", Seen::skip, "same"},
                             {"p", "k", Seen::skip, "gone"},
                             {"p", "", Seen::fail, ""},
                         }};

TEST(Compare, FindsEachKindOfChange) {
  std::vector<zrun::Difference> d = zrun::compare_runs(OLD, NEW);
  const std::vector<std::pair<Change, std::string>> want = {
      {Change::regression, "a"},        {Change::fixed, "b"},       {Change::now_skipped, "c"},
      {Change::no_longer_skipped, "d"}, {Change::skip_reason, "e"}, {Change::new_result, "f"},
      {Change::regression, "g"},        {Change::now_skipped, "k"}, {Change::vanished, "h"},
  };
  ASSERT_EQ(want.size(), d.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(want[i].first, d[i].kind) << i;
    EXPECT_EQ(want[i].second, d[i].test) << i;
  }
  EXPECT_TRUE(zrun::has_regression(d));

  EXPECT_EQ(
      "old: old (kernel 6.1.0-28-amd64)\n"
      "new: new (kernel 6.18.0)\n"
      "regression: p a: pass -> fail (now broken)\n"
      "fixed: p b: fail (broken) -> pass\n"
      "now skipped: p c: pass -> skip (gone)\n"
      "no longer skipped: p d: skip (no feature) -> pass\n"
      "skip reason changed: p e: skip (no feature) -> skip (other reason)\n"
      "new: p f: absent -> pass\n"
      "regression: p g: absent -> fail\n"
      "now skipped: p k: fail -> skip (gone)\n"
      "vanished: p h: pass -> absent\n"
      "differences: regression 2, fixed 1, now skipped 2, no longer skipped 1, skip reason "
      "changed 1, new 1, vanished 1\n",
      zrun::compare_text(OLD, NEW, d));

  std::string json = zrun::compare_json(OLD, NEW, d);
  EXPECT_NE(std::string::npos,
            json.find("{\"kind\": \"regression\", \"program\": \"p\", \"test\": \"a\", \"old\": "
                      "\"pass\", \"new\": \"fail\", \"old_reason\": \"\", \"new_reason\": \"now "
                      "broken\"}"))
      << json;
  EXPECT_NE(std::string::npos,
            json.find("{\"kind\": \"vanished\", \"program\": \"p\", \"test\": \"h\", \"old\": "
                      "\"pass\", \"new\": null,"))
      << json;
  EXPECT_NE(std::string::npos,
            json.find("\"counts\": {\"regression\": 2, \"fixed\": 1, \"now_skipped\": 2, "
                      "\"no_longer_skipped\": 1, \"skip_reason_changed\": 1, \"new\": 1, "
                      "\"vanished\": 1}"))
      << json;
}

TEST(Compare, IdenticalRunsHaveNoDifferences) {
  std::vector<zrun::Difference> d = zrun::compare_runs(NEW, NEW);
  EXPECT_TRUE(d.empty());
  EXPECT_FALSE(zrun::has_regression(d));
  EXPECT_EQ(
      "old: new (kernel 6.18.0)\nnew: new (kernel 6.18.0)\n"
      "no differences: regression 0, fixed 0, now skipped 0, no longer skipped 0, skip reason "
      "changed 0, new 0, vanished 0\n",
      zrun::compare_text(NEW, NEW, d));
}

// What Perl's core JSON reader makes of text: the value of the expression
// (on $j, the decoded document) printed, or its complaint.
std::string perl_json(const std::string& json, const std::string& expression) {
  TempDir dir;
  std::ofstream(dir.path() + "/doc.json") << json;
  zt::RunResult r = zt::run({"/usr/bin/perl", "-MJSON::PP", "-e",
                             "local $/; open my $f, '<', $ARGV[0] or die; "
                             "my $j = JSON::PP->new->decode(<$f>); binmode STDOUT; print " +
                                 expression,
                             dir.path() + "/doc.json"});
  return r.exit_code() == 0 ? r.out : "perl: " + r.err;
}

TEST(Compare, JsonCarriesAnyBytesOfANameOrReason) {
  RecordedRun before = {"o\"ld", "6.1", {{"p", "t\\1", Seen::skip, "a \"quoted\"\nline"}}};
  RecordedRun after = {"new", "6.18", {{"p", "t\\1", Seen::skip, "bad \xff byte\x01"}}};
  std::string json = zrun::compare_json(before, after, zrun::compare_runs(before, after));
  EXPECT_EQ("o\"ld|6.18|skip_reason_changed|t\\1|a \"quoted\"\nline|bad \\xFF byte\\x01|1",
            perl_json(json,
                      "join '|', $j->{old}{dir}, $j->{new}{kernel}, $j->{differences}[0]{kind}, "
                      "$j->{differences}[0]{test}, $j->{differences}[0]{old_reason}, "
                      "$j->{differences}[0]{new_reason}, $j->{counts}{skip_reason_changed}"));
}

}  // namespace
