// zute-run --expect on this machine's kernel: an expectations file that
// expects a failure of a test that passes here, as one written for an older
// kernel does once the kernel has the feature.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "runner_helpers.h"
#include "support/support.h"

namespace {

using zt::TempDir;

const std::string BIN = ZUTE_BIN_DIR;

// The names of the passing results in a TAP stream.
std::vector<std::string> passed(const std::string& tap) {
  static const std::regex ok(R"(^ok \d+ ([^#]+?) *$)");
  std::vector<std::string> names;
  for (const std::string& line : zt::lines(tap)) {
    std::smatch m;
    if (std::regex_match(line, m, ok)) names.push_back(m[1]);
  }
  return names;
}

bool has_line(const std::string& text, const std::string& line) {
  std::vector<std::string> all = zt::lines(text);
  return std::find(all.begin(), all.end(), line) != all.end();
}

// lenprobe: it needs no privilege and changes nothing in the machine.
TEST(ExpectRealRun, AnExpectedFailureThatPassesIsFixed) {
  zt::MachineUnchanged unchanged;
  TempDir first, scratch;
  zt::RunResult r =
      zt::run({zrt::runner(), "--programs", BIN, "--results", first.path(), "lenprobe"});
  ASSERT_EQ(0, r.exit_code()) << "lenprobe must pass on this kernel for this test\n" << r.out;
  std::vector<std::string> names = passed(zt::read_file(first.path() + "/lenprobe.tap"));
  ASSERT_FALSE(names.empty());

  std::string known = scratch.path() + "/older-kernels";
  std::ofstream(known) << "# what an older kernel does\n"
                       << "lenprobe " << names[0] << " fail # not on older kernels\n";
  const std::string fixed = "# fixed: lenprobe " + names[0] + ": pass, expected fail (" + known +
                            ":2: not on older kernels)";
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "--strict" : "not strict");
    std::vector<std::string> argv = {zrt::runner(), "--programs", BIN, "--expect", known};
    if (strict) argv.push_back("--strict");
    argv.push_back("lenprobe");
    r = zt::run(argv);
    EXPECT_EQ(strict ? 1 : 0, r.exit_code()) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "# ==== expectations from " + known + ": " +
                                    std::to_string(names.size() - 1) +
                                    " as expected, 0 regressions, 1 fixed, 0 new skips"))
        << r.out;
    EXPECT_TRUE(has_line(r.out, fixed)) << r.out;
  }
}

}  // namespace
