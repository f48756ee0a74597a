// Expectations files: how their lines read, which results they match on
// which kernel, and how each result is classified against them.
#include "expect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zrun::Class;
using zrun::Expectation;
using zrun::Expected;
using zrun::Seen;
using Op = zrun::KernelCondition::Op;

struct LineCase {
  const char* line;
  std::string program, test;
  Expected outcome;
  std::optional<Op> op;
  std::vector<uint32_t> version;
  std::string reason;
};

TEST(Expect, ReadsEachFormOfALine) {
  const std::vector<LineCase> cases = {
      {"viewmount ns.pidns_*         fail   kernel < 6.18   # no pidns mount option",
       "viewmount", "ns.pidns_*", Expected::fail, Op::less, {6, 18}, "no pidns mount option"},
      {"ownershift *                 skip                   # no id-mapped tmpfs", "ownershift",
       "*", Expected::skip, std::nullopt, {}, "no id-mapped tmpfs"},
      {"bigpage-sysv                 flaky                  # shared pool on busy hosts",
       "bigpage-sysv", "", Expected::flaky, std::nullopt, {}, "shared pool on busy hosts"},
      {"lenprobe pass", "lenprobe", "", Expected::pass, std::nullopt, {}, ""},
      {"lenprobe fail kernel>=6.1", "lenprobe", "", Expected::fail, Op::greater_equal, {6, 1}, ""},
      {"\tlenprobe a.b pass kernel <=6.1.5#", "lenprobe", "a.b", Expected::pass, Op::less_equal,
       {6, 1, 5}, ""},
      {"lenprobe a.b skip kernel= 6 # r # s", "lenprobe", "a.b", Expected::skip, Op::equal, {6},
       "r # s"},
      {"lenprobe pass fail kernel > 5.10.0.1", "lenprobe", "pass", Expected::fail, Op::greater,
       {5, 10, 0, 1}, ""},
      {"lenprobe [!a]\\* skip\r", "lenprobe", "[!a]\\*", Expected::skip, std::nullopt, {}, ""},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Expectation> read;
    std::string error;
    ASSERT_TRUE(zrun::parse_expectations(c.line, "known", read, error)) << error;
    ASSERT_EQ(1u, read.size());
    const Expectation& e = read[0];
    EXPECT_EQ("known", e.file);
    EXPECT_EQ(1u, e.line);
    EXPECT_EQ(c.program, e.program);
    EXPECT_EQ(c.test, e.test);
    EXPECT_EQ(c.outcome, e.outcome);
    EXPECT_EQ(c.op.has_value(), e.kernel.has_value());
    if (c.op && e.kernel) {
      EXPECT_EQ(*c.op, e.kernel->op);
      EXPECT_EQ(c.version, e.kernel->version);
    }
    EXPECT_EQ(c.reason, e.reason);
  }
}

TEST(Expect, SkipsCommentsAndBlankLinesAndCountsThem) {
  std::vector<Expectation> read;
  std::string error;
  ASSERT_TRUE(zrun::parse_expectations("# header\n\n   \nviewmount fail\n  # note\nlenprobe pass\n",
                                       "f", read, error));
  ASSERT_EQ(2u, read.size());
  EXPECT_EQ(4u, read[0].line);
  EXPECT_EQ(6u, read[1].line);
  EXPECT_EQ("viewmount fail", read[0].text);
}

struct ErrorCase {
  const char* line;
  const char* error;  // after "f:3: "
};

TEST(Expect, NamesTheFileAndLineOfEachError) {
  const std::vector<ErrorCase> cases = {
      {"viewmount ns.x failz", "unknown outcome 'failz' (pass, fail, skip or flaky)"},
      {"viewmount passes # no", "unknown outcome 'passes' (pass, fail, skip or flaky)"},
      {"viewmount", "'viewmount' names no outcome (PROGRAM [TEST] pass|fail|skip|flaky)"},
      {"view/mount fail", "'view/mount' is not a program name"},
      {"view* fail", "'view*' is not a program name"},
      {"viewmount ns.[x fail", "bad glob 'ns.[x': [ without its ]"},
      {"viewmount ns.[]x fail", "bad glob 'ns.[]x': [ without its ]"},
      {"viewmount ns.[z-a] fail", "bad glob 'ns.[z-a]': a range from a higher to a lower character"},
      {"viewmount ns.x\\ fail", "bad glob 'ns.x\\': ends with a lone \\"},
      {"viewmount ns.x fail soon", "unknown word 'soon' (a condition reads: kernel < 6.18)"},
      {"viewmount ns.x fail kernel ~ 6.18",
       "cannot read the kernel condition 'kernel ~ 6.18' (kernel, one of < <= = >= >, a version "
       "such as 6.18)"},
      {"viewmount fail kernel < 6.x",
       "cannot read the kernel condition 'kernel < 6.x' (kernel, one of < <= = >= >, a version "
       "such as 6.18)"},
      {"viewmount fail kernel <",
       "cannot read the kernel condition 'kernel <' (kernel, one of < <= = >= >, a version such "
       "as 6.18)"},
      {"viewmount fail kernel < 6.18 soon",
       "cannot read the kernel condition 'kernel < 6.18 soon' (kernel, one of < <= = >= >, a "
       "version such as 6.18)"},
      {"viewmount fail kernel < 1.2.3.4.5",
       "cannot read the kernel condition 'kernel < 1.2.3.4.5' (kernel, one of < <= = >= >, a "
       "version such as 6.18)"},
      {"viewmount fail kernel << 6",
       "cannot read the kernel condition 'kernel << 6' (kernel, one of < <= = >= >, a version "
       "such as 6.18)"},
      {"viewmount \x1b[2J fail", "bad glob '\\x1B[2J': [ without its ]"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Expectation> read = {Expectation{}};
    std::string error;
    std::string text = std::string("# first\nlenprobe pass\n") + c.line + "\nlenprobe fail\n";
    EXPECT_FALSE(zrun::parse_expectations(text, "f", read, error));
    EXPECT_EQ(std::string("f:3: ") + c.error, error);
    EXPECT_EQ(1u, read.size());  // nothing added
  }
}

struct GlobCase {
  const char* glob;
  const char* name;
  bool matches;
};

TEST(Expect, MatchesTestNamesByGlob) {
  const std::vector<GlobCase> cases = {
      {"ns.pidns_*", "ns.pidns_fsconfig_fd", true},
      {"ns.pidns_*", "ns.pidns_", true},
      {"ns.pidns_*", "ns.pidns", false},
      {"ns.pidns_*", "xns.pidns_a", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"*_fd", "ns.pidns_fsconfig_fd", true},
      {"*_fd", "ns.pidns_fd_path", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"t?", "t1", true},
      {"t?", "t", false},
      {"t?", "t12", false},
      {"t[12]", "t2", true},
      {"t[12]", "t3", false},
      {"t[!12]", "t3", true},
      {"t[!12]", "t1", false},
      {"t[a-c]x", "tbx", true},
      {"t[a-c]x", "tdx", false},
      {"t[]]", "t]", true},
      {"t[a-]", "t-", true},
      {"t\\*", "t*", true},
      {"t\\*", "tx", false},
      {"ns.pidns_mount_string_path", "ns.pidns_mount_string_path", true},
      {"ns.pidns_mount_string_path", "ns.pidns_mount_string_pat", false},
  };
  for (const GlobCase& c : cases) {
    SCOPED_TRACE(std::string(c.glob) + " ~ " + c.name);
    EXPECT_EQ(std::nullopt, zrun::glob_problem(c.glob));
    EXPECT_EQ(c.matches, zrun::glob_match(c.glob, c.name));
  }
}

struct KernelCase {
  const char* condition;
  const char* release;
  bool holds;
};

TEST(Expect, KernelConditionsAtTheirBoundaries) {
  const std::vector<KernelCase> cases = {
      {"kernel < 6.18", "6.17.9", true},
      {"kernel < 6.18", "6.18.0", false},
      {"kernel < 6.18", "6.18.0-rc1", false},
      {"kernel < 6.18", "6.1.0-28-amd64", true},
      {"kernel < 6.18", "5.19", true},
      {"kernel <= 6.1", "6.1.158", true},
      {"kernel <= 6.1", "6.2.0", false},
      {"kernel = 6.1", "6.1.0-28-amd64", true},
      {"kernel = 6.1", "6.10.0", false},
      {"kernel = 6.1.0", "6.1", true},
      {"kernel = 6", "6.18.0", true},
      {"kernel >= 6.18", "6.18.0", true},
      {"kernel >= 6.18", "6.17.13", false},
      {"kernel >= 6.18", "7.0", true},
      {"kernel > 6.1", "6.1.99", false},
      {"kernel > 6.1", "6.2", true},
      {"kernel > 6.1.5", "6.1.6-1-cloud", true},
      {"kernel < 6.18", "linux", false},
      {"kernel >= 6", "6a", true},
  };
  for (const KernelCase& c : cases) {
    SCOPED_TRACE(std::string(c.condition) + " on " + c.release);
    std::vector<Expectation> read;
    std::string error;
    ASSERT_TRUE(
        zrun::parse_expectations(std::string("p fail ") + c.condition, "f", read, error))
        << error;
    EXPECT_EQ(c.holds, zrun::kernel_holds(*read[0].kernel, c.release));
    EXPECT_EQ(c.holds ? 1u : 0u, zrun::for_kernel(read, c.release).size());
  }
}

struct ClassCase {
  std::optional<Expected> expected;  // none: no line for the program
  Seen seen;
  Class kind;
};

TEST(Expect, ClassifiesEachOutcomeAgainstEachExpectation) {
  const std::vector<ClassCase> cases = {
      {std::nullopt, Seen::pass, Class::as_expected},
      {std::nullopt, Seen::fail, Class::regression},
      {std::nullopt, Seen::skip, Class::new_skip},
      {Expected::pass, Seen::pass, Class::as_expected},
      {Expected::pass, Seen::fail, Class::regression},
      {Expected::pass, Seen::skip, Class::new_skip},
      {Expected::fail, Seen::fail, Class::as_expected},
      {Expected::fail, Seen::pass, Class::fixed},
      {Expected::fail, Seen::skip, Class::new_skip},
      {Expected::skip, Seen::skip, Class::as_expected},
      {Expected::skip, Seen::pass, Class::fixed},
      {Expected::skip, Seen::fail, Class::regression},
      {Expected::flaky, Seen::pass, Class::as_expected},
      {Expected::flaky, Seen::fail, Class::as_expected},
      {Expected::flaky, Seen::skip, Class::as_expected},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(std::string(c.expected ? zrun::expected_word(*c.expected) : "none") + " / " +
                 zrun::seen_word(c.seen));
    std::vector<Expectation> lines;
    if (c.expected) {
      std::string error;
      ASSERT_TRUE(zrun::parse_expectations(
          std::string("p t ") + zrun::expected_word(*c.expected), "f", lines, error));
    }
    zrun::Judged j = zrun::judge_result(lines, "p", "t", c.seen);
    EXPECT_EQ(c.kind, j.kind);
    EXPECT_EQ(c.expected ? &lines[0] : nullptr, j.by);
  }
}

TEST(Expect, FirstMatchingLineAppliesAndUnusedLinesAreNamed) {
  std::vector<Expectation> lines;
  std::string error;
  ASSERT_TRUE(zrun::parse_expectations(
      "p a.one pass # one is fine\n"  // 1: narrows the glob below
      "p a.* fail # a is broken\n"     // 2
      "p fail # the rest\n"            // 3: tests no line names, and p itself
      "p skip # shadowed by line 3\n"  // 4
      "q x flaky\n"                    // 5: q has no test x
      "r fail kernel < 6.18\n",        // 6: not for this kernel
      "f", lines, error))
      << error;
  std::vector<Expectation> here = zrun::for_kernel(lines, "6.18.0");
  ASSERT_EQ(5u, here.size());
  std::vector<zrun::SeenResult> results = {
      {"p", "a.one", Seen::pass}, {"p", "a.two", Seen::pass}, {"p", "b", Seen::fail},
      {"p", "", Seen::fail},      {"q", "y", Seen::fail},     {"r", "", Seen::pass},
  };
  zrun::Classification c = zrun::classify(here, results);
  ASSERT_EQ(results.size(), c.judged.size());
  const std::vector<std::pair<Class, unsigned>> want = {
      {Class::as_expected, 1}, {Class::fixed, 2},      {Class::as_expected, 3},
      {Class::as_expected, 3}, {Class::regression, 0}, {Class::as_expected, 0},
  };
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(results[i].program + " " + results[i].test);
    EXPECT_EQ(want[i].first, c.judged[i].kind);
    EXPECT_EQ(want[i].second, c.judged[i].by ? c.judged[i].by->line : 0u);
  }
  ASSERT_EQ(2u, c.unused.size());
  EXPECT_EQ(4u, c.unused[0]->line);
  EXPECT_EQ(5u, c.unused[1]->line);
}

}  // namespace
