// A program is added by creating programs/NAME/ with its CMakeLists.txt and
// source: the next build picks it up and lists it, with no configure by
// hand. Checked on a copy of the sources (without the tests and the
// benchmarks, which the copy does not build), in a scratch directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runner_helpers.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using zt::TempDir;

// What a configure of the copy needs.
const std::vector<std::string> SOURCES = {"CMakeLists.txt", "cmake",  "guest", "lib",
                                          "programs",       "runner", "suite"};

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// Adds programs/NAME: a program that passes its one test.
void add_program(const std::string& source, const std::string& name) {
  std::string dir = source + "/programs/" + name;
  write(dir + "/CMakeLists.txt", "zute_add_program(" + name + " SOURCES " + name +
                                     ".cpp DESCRIPTION \"added by a newcomer\")\n");
  write(dir + "/" + name + ".cpp",
        "#include <cstdio>\nint main() { std::puts(\"1..1\\nok 1 hello\"); }\n");
}

// A build's run options: time enough, and the compiler's temporary files
// kept in the copy, out of the /tmp other tests compare.
zt::RunOptions build_options(const std::string& source) {
  fs::create_directories(source + "/tmp");
  zt::RunOptions options;
  options.timeout_s = 540;
  options.env = {"TMPDIR=" + source + "/tmp"};
  return options;
}

zt::RunResult build_tree(const std::string& source, const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {source + "/cmake/build-tree", source + "/build",
                                   "-DCMAKE_BUILD_TYPE=Release", "-DZUTE_TESTS=OFF",
                                   "-DZUTE_BENCH=OFF",           "-DCMAKE_CXX_COMPILER=" ZUTE_CXX};
  argv.insert(argv.end(), options.begin(), options.end());
  return zt::run(argv, build_options(source));
}

bool configured(const zt::RunResult& r) {
  return r.err.find("suite: configuring") != std::string::npos;
}

TEST(NewProgram, FolderIsBuiltAndListedWithoutConfiguringByHand) {
#ifdef ZUTE_SANITIZED
  GTEST_SKIP() << "the copy is built without sanitizers either way; the Release build's tests "
                  "check this";
#endif
  TempDir copy;
  const std::string source = copy.path();
  for (const std::string& entry : SOURCES)
    fs::copy(std::string(ZUTE_SOURCE_DIR) + "/" + entry, source + "/" + entry,
             fs::copy_options::recursive);
  const std::string bin = source + "/build/bin";

  zt::RunResult first = build_tree(source);
  ASSERT_EQ(0, first.exit_code()) << first.out << first.err;
  std::vector<std::string> programs = zrt::program_names(ZUTE_BIN_DIR);
  EXPECT_EQ(programs, zrt::program_names(bin));

  // The suite's build entry point: the new folder makes it configure.
  add_program(source, "zz-newcomer");
  zt::RunResult second = build_tree(source);
  ASSERT_EQ(0, second.exit_code()) << second.out << second.err;
  EXPECT_TRUE(configured(second)) << second.err;
  programs.push_back("zz-newcomer");
  EXPECT_EQ(programs, zrt::program_names(bin));
  zt::RunResult run = zt::run({bin + "/zute-run", "--programs", bin, "zz-newcomer"});
  EXPECT_EQ(0, run.exit_code()) << run.out << run.err;
  EXPECT_EQ("PASS", zrt::parse_summary(run.out).rows["zz-newcomer"].result);

  // Nothing changed: no configure.
  zt::RunResult again = build_tree(source);
  ASSERT_EQ(0, again.exit_code()) << again.err;
  EXPECT_FALSE(configured(again)) << again.err;

  // An option the cache does not hold yet: configure with it.
  zt::RunResult option = build_tree(source, {"-DZUTE_PACKAGE_CONTACT=newcomer"});
  ASSERT_EQ(0, option.exit_code()) << option.err;
  EXPECT_TRUE(configured(option)) << option.err;
  EXPECT_NE(std::string::npos, zt::read_file(source + "/build/CMakeCache.txt")
                                   .find("ZUTE_PACKAGE_CONTACT:STRING=newcomer\n"));

  // cmake --build alone finds the folder too.
  add_program(source, "zz-second");
  zt::RunResult plain = zt::run({ZUTE_CMAKE, "--build", source + "/build"}, build_options(source));
  ASSERT_EQ(0, plain.exit_code()) << plain.out << plain.err;
  programs.push_back("zz-second");
  EXPECT_EQ(programs, zrt::program_names(bin));
  EXPECT_TRUE(fs::exists(bin + "/zz-second"));
}

}  // namespace
