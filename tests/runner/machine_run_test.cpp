// zute-run over every program of the suite on this machine, as
// `./suite run --results DIR` runs them: junit.xml against each program's
// TAP stream.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "runner_helpers.h"
#include "support/support.h"

namespace {

using zrt::Junit;
using zt::TempDir;

const std::string BIN = ZUTE_BIN_DIR;

// A result line, read here independently of the runner's own parser.
struct TapLine {
  bool ok;
  std::string name;
  std::string directive;  // upper-cased first word after '#', if any
  std::string rest;
};

std::vector<TapLine> tap_results(const std::string& tap) {
  static const std::regex result(R"(^(not )?ok \d+ ?([^#]*?) *(?:# *(\S*) *(.*))?$)");
  std::vector<TapLine> lines;
  for (const std::string& line : zt::lines(tap)) {
    std::smatch m;
    if (!std::regex_match(line, m, result)) continue;
    std::string directive = m[3];
    for (char& c : directive) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    lines.push_back({!m[1].matched, m[2], directive, m[4]});
  }
  return lines;
}

// pass fail xfail xpass skip error from the totals line, or empty.
std::vector<unsigned> tap_totals(const std::string& tap) {
  static const std::regex totals(
      R"(^# Totals: pass:(\d+) fail:(\d+) xfail:(\d+) xpass:(\d+) skip:(\d+) error:(\d+)$)");
  for (const std::string& line : zt::lines(tap)) {
    std::smatch m;
    if (!std::regex_match(line, m, totals)) continue;
    std::vector<unsigned> counts;
    for (int i = 1; i <= 6; i++) counts.push_back(static_cast<unsigned>(std::stoul(m[i])));
    return counts;
  }
  return {};
}

std::string kernel_release() {
  utsname u;
  uname(&u);
  return u.release;
}

// Runs every program, as `./suite run --results DIR` does, holding the
// machine lock: the huge page programs change pools and limits while they run.
TEST(RealRun, JunitMatchesEveryProgramsTapStream) {
  TempDir results;
  std::vector<std::string> names = zrt::program_names(BIN);
  ASSERT_FALSE(names.empty());
  zt::RunOptions options;
  options.timeout_s = 580;
  zt::RunResult r;
  {
    zt::MachineUnchanged unchanged;
    r = zt::run({zrt::runner(), "--programs", BIN, "--results", results.path(), "--timeout", "120"},
                options);
  }
  ASSERT_TRUE(r.exit_code() == 0 || r.exit_code() == 1) << r.out << r.err;
  std::string xml = results.path() + "/junit.xml";
  EXPECT_EQ("", zrt::schema_problems(xml));
  Junit junit(xml);
  ASSERT_TRUE(junit.loaded());
  EXPECT_EQ(static_cast<int>(names.size()), junit.count("/testsuites/testsuite"));
  zrt::Summary summary = zrt::parse_summary(r.out);
  EXPECT_EQ(names, summary.order);

  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string tap = zt::read_file(results.path() + "/" + name + ".tap");
    std::vector<TapLine> lines = tap_results(tap);
    std::string suite = "/testsuites/testsuite[@name='" + name + "']";
    std::string own = suite + "/testcase[@name!='" + name + "']";
    std::string whole = suite + "/testcase[@name='" + name + "']";
    // One test case per result line, in order, by kind, with the skip reason.
    ASSERT_EQ(static_cast<int>(lines.size()), junit.count(own));
    for (size_t i = 0; i < lines.size(); i++) {
      std::string c = "(" + own + ")[" + std::to_string(i + 1) + "]";
      if (!lines[i].name.empty()) {
        EXPECT_EQ(lines[i].name, junit.eval(c + "/@name"));
      }
      EXPECT_EQ(lines[i].ok ? 0 : 1, junit.count(c + "/failure"));
      bool skipped = lines[i].ok && lines[i].directive == "SKIP";
      EXPECT_EQ(skipped ? 1 : 0, junit.count(c + "/skipped"));
      if (skipped) {
        EXPECT_EQ(lines[i].rest, junit.eval(c + "/skipped/@message"));
      }
    }
    // Counts as in the totals line, plus the program's own case if it has one.
    std::vector<unsigned> totals = tap_totals(tap);
    if (!totals.empty()) {
      EXPECT_EQ(totals, summary.rows[name].counts);
      unsigned sum = 0;
      for (unsigned t : totals) sum += t;
      int whole_failed = junit.count(whole + "/failure");
      int whole_skipped = junit.count(whole + "/skipped");
      EXPECT_EQ(std::to_string(sum + static_cast<unsigned>(junit.count(whole))),
                junit.eval("string(" + suite + "/@tests)"));
      EXPECT_EQ(std::to_string(totals[1] + static_cast<unsigned>(whole_failed)),
                junit.eval("string(" + suite + "/@failures)"));
      EXPECT_EQ(std::to_string(totals[4] + static_cast<unsigned>(whole_skipped)),
                junit.eval("string(" + suite + "/@skipped)"));
    }
    EXPECT_EQ(kernel_release(),
              junit.eval(suite + "/properties/property[@name='kernel.release']/@value"));
    EXPECT_TRUE(
        std::regex_match(junit.eval(suite + "/properties/property[@name='run.start']/@value"),
                         std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    // A program that skips itself after its plan ends with fewer results
    // than planned, by its own definition; every other stream is valid TAP.
    if (summary.rows[name].exit != "4") {
      EXPECT_EQ(std::vector<std::string>{}, zt::tap_problems(tap));
    }
  }
}

}  // namespace
