// cmake/build-tree, which every ./suite command builds through, run on a
// small project beside a copy of it: the generator it picks, a tree made
// with another generator configured again with nothing else in it lost, and
// a build of one target only. What ./suite itself asks of apt and where it
// builds, on a copy of it with stand-ins for apt, dpkg and the build. And
// the labels the quick test loop selects by (ctest -L unit): every test
// carries one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using zt::TempDir;

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// A project of two targets, each copying a file of the sources into the
// tree, with build-tree where it finds its sources. No compiler: configuring
// it takes a fraction of a second.
std::string make_project(const std::string& dir) {
  fs::create_directories(dir + "/cmake");
  fs::copy_file(std::string(ZUTE_SOURCE_DIR) + "/cmake/build-tree", dir + "/cmake/build-tree");
  write(dir + "/CMakeLists.txt",
        "cmake_minimum_required(VERSION 3.20)\nproject(small LANGUAGES NONE)\n"
        "foreach(name hello other)\n"
        "  add_custom_command(OUTPUT ${name} DEPENDS ${name}.in\n"
        "    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/${name}.in ${name})\n"
        "  add_custom_target(${name}-file ALL DEPENDS ${name})\n"
        "endforeach()\n");
  write(dir + "/hello.in", "hello\n");
  write(dir + "/other.in", "other\n");
  return dir + "/build";
}

// build-tree BUILD ARGS... with CMAKE_GENERATOR set to generator; cmake's
// temporary files kept in the project, out of the /tmp other tests compare.
zt::RunResult build_tree(const std::string& build, const std::string& generator,
                         const std::vector<std::string>& args = {}) {
  const std::string project = fs::path(build).parent_path();
  fs::create_directories(project + "/tmp");
  std::vector<std::string> argv = {project + "/cmake/build-tree", build};
  argv.insert(argv.end(), args.begin(), args.end());
  zt::RunOptions options;
  options.env = {"CMAKE_GENERATOR=" + generator, "TMPDIR=" + project + "/tmp"};
  return zt::run(argv, options);
}

std::string cached_generator(const std::string& build) {
  std::ifstream cache(build + "/CMakeCache.txt");
  for (std::string line; std::getline(cache, line);)
    if (line.starts_with("CMAKE_GENERATOR:INTERNAL=")) return line.substr(line.find('=') + 1);
  return "";
}

bool have_ninja() { return zt::run({"/bin/sh", "-c", "command -v ninja"}).exit_code() == 0; }

TEST(BuildTree, ATreeOfAnotherGeneratorIsConfiguredAgainAndKeepsTheRest) {
  if (!have_ninja()) GTEST_SKIP() << "ninja is not installed (Debian's ninja-build)";
  TempDir project;
  const std::string build = make_project(project.path());
  const std::string log = build + "/build.log";

  zt::RunResult make = build_tree(build, "Unix Makefiles");
  ASSERT_EQ(0, make.exit_code()) << make.err;
  EXPECT_EQ("Unix Makefiles", cached_generator(build));
  EXPECT_TRUE(fs::exists(build + "/Makefile"));
  // What the tests keep in a build tree beside CMake's own files.
  write(build + "/kernels/amd64/vmlinuz", "a kernel\n");
  write(build + "/guest-amd64/CMakeCache.txt", "another tree's cache\n");

  // From make to Ninja and back, each generator's top file left alone.
  struct Switch {
    std::string from, to, own_file, old_file;
  };
  const Switch switches[] = {
      {.from = "Unix Makefiles", .to = "Ninja", .own_file = "build.ninja", .old_file = "Makefile"},
      {.from = "Ninja", .to = "Unix Makefiles", .own_file = "Makefile", .old_file = "build.ninja"}};
  for (const auto& [from, to, own_file, old_file] : switches) {
    SCOPED_TRACE(from + " to " + to);
    zt::RunResult r = build_tree(build, to);
    ASSERT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ("suite: " + build + " was configured for " + from + ", now for " + to +
                  "\nsuite: configuring " + build + "\nsuite: building " + build + " (log: " + log +
                  ")\n",
              r.err);
    EXPECT_EQ(to, cached_generator(build));
    EXPECT_TRUE(fs::exists(build + "/" + own_file));
    EXPECT_FALSE(fs::exists(build + "/" + old_file));
    EXPECT_EQ("a kernel\n", zt::read_file(build + "/kernels/amd64/vmlinuz"));
    EXPECT_EQ("another tree's cache\n", zt::read_file(build + "/guest-amd64/CMakeCache.txt"));
    EXPECT_EQ(zt::read_file(project.path() + "/hello.in"), zt::read_file(build + "/hello"));

    // Up to date: no configure; a changed source is built again.
    write(project.path() + "/hello.in", "hello from " + to + "\n");
    zt::RunResult again = build_tree(build, to);
    ASSERT_EQ(0, again.exit_code()) << again.err;
    EXPECT_EQ("suite: building " + build + " (log: " + log + ")\n", again.err);
    EXPECT_EQ("hello from " + to + "\n", zt::read_file(build + "/hello"));
  }
}

TEST(BuildTree, ATargetBuildsOnlyWhatItNeeds) {
  TempDir project;
  const std::string build = make_project(project.path());
  zt::RunResult r =
      build_tree(build, have_ninja() ? "Ninja" : "Unix Makefiles", {"--target", "hello-file"});
  ASSERT_EQ(0, r.exit_code()) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("suite: building " + build +
                                          " (hello-file) (log: " + build + "/build.log)\n"))
      << r.err;
  EXPECT_TRUE(fs::exists(build + "/hello"));
  EXPECT_FALSE(fs::exists(build + "/other"));
}

// A copy of ./suite whose tools are stand-ins that log what they are asked:
// apt-get (it knows the packages in apt-known, and an update adds those in
// mirror), dpkg-query (the packages in installed are installed), the build
// entry point, and a runner whose table has one row, arm64.
struct SuiteCopy {
  TempDir dir;
  std::string root = dir.path();

  SuiteCopy() {
    fs::copy_file(std::string(ZUTE_SOURCE_DIR) + "/suite", root + "/suite");
    script("fake/apt-get", R"(while [ "$1" = -o ]; do echo "$2" >>"$ROOT/apt-options"; shift 2; done
echo "apt-get $*" >>"$ROOT/log"
if [ "$1" = update ]; then cat "$ROOT/mirror" >>"$ROOT/apt-known"; exit 0; fi
for p in "$@"; do
  case "$p" in -*|install) continue ;; esac
  grep -qx "$p" "$ROOT/apt-known" || { echo "E: Unable to locate package $p" >&2; exit 100; }
done)");
    script("fake/dpkg-query", R"(for p in "$@"; do
  case "$p" in -*) continue ;; esac
  grep -qx "$p" "$ROOT/installed" && printf '%s\tinstall ok installed\n' "$p"
done
exit 0)");
    script("fake/dpkg", "echo amd64");
    script("cmake/build-tree", R"(echo "build-tree $*" >>"$ROOT/log")");
    script("cmake/fetch-cross-libs", R"(echo "$2/$1-guest-root")");
    script("build/bin/zute-run", R"(case "$1" in
  --image-arch) echo arm64 ;;
  --arches) printf 'arm64\tarm64\taarch64-linux-gnu\tqemu-system-aarch64\tqemu-system-arm\tarm64\tarm64\tarmhf\n' ;;
  *) echo "zute-run $*" >>"$ROOT/log" ;;
esac)");
    for (const char* name : {"apt-known", "mirror", "installed", "log"})
      write(root + "/" + name, "");
  }

  void script(const std::string& name, const std::string& body) {
    write(root + "/" + name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(root + "/" + name, fs::perms::owner_all, fs::perm_options::add);
  }

  zt::RunResult suite(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env", "ROOT=" + root,
                                     "PATH=" + root + "/fake:/usr/bin:/bin", root + "/suite"};
    argv.insert(argv.end(), args.begin(), args.end());
    return zt::run(argv);
  }
};

const std::string BUILD_PACKAGES =
    "cmake g++ ninja-build pkg-config libcap-dev libxml2-dev zlib1g-dev liblzma-dev libzstd-dev";

std::string each_line(const std::string& words) {
  std::string out;
  for (size_t start = 0; start < words.size();) {
    size_t end = words.find(' ', start);
    if (end == std::string::npos) end = words.size();
    out += words.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

struct SuiteCase {
  const char* what;
  std::vector<std::string> args;
  std::string apt_known, mirror, installed;  // package names, space-separated
  std::string log;                           // every tool's calls, in order; @ROOT@ is the copy
};

TEST(Suite, EachCommandInstallsWhatItNeedsWithOneUpdateAtMost) {
  if (geteuid() != 0) GTEST_SKIP() << "./suite installs only as root";
  const std::string build_tree =
      "build-tree @ROOT@/build --target zute-suite "
      "-DCMAKE_BUILD_TYPE=Release -DZUTE_TESTS=OFF\n";
  const std::string install =
      "apt-get install -y -qq --no-install-recommends " + BUILD_PACKAGES + "\n";
  const std::vector<SuiteCase> cases = {
      {"lists that know nothing yet: updated once",
       {"list"},
       "",
       BUILD_PACKAGES,
       "",
       install + "apt-get update -qq\n" + install + build_tree +
           "zute-run --programs @ROOT@/build/bin --list\n"},
      {"everything installed: no apt at all",
       {"list"},
       "",
       "",
       BUILD_PACKAGES,
       build_tree + "zute-run --programs @ROOT@/build/bin --list\n"},
      {"a kernel of another architecture: its qemu and cross compiler, the guest part in build/",
       {"run", "--kernel", "Image"},
       BUILD_PACKAGES,
       "qemu-system-arm g++-aarch64-linux-gnu",
       "",
       install + build_tree +
           "apt-get install -y -qq --no-install-recommends qemu-system-arm\napt-get update -qq\n" +
           "apt-get install -y -qq --no-install-recommends qemu-system-arm\n" +
           "apt-get install -y -qq --no-install-recommends g++-aarch64-linux-gnu\n" +
           "build-tree @ROOT@/build/guest-arm64 --target zute-suite -DZUTE_GUEST=ON "
           "-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=@ROOT@/cmake/cross-linux-gnu.cmake "
           "-DZUTE_CROSS_TRIPLET=aarch64-linux-gnu -DZUTE_GUEST_ARCH=arm64 "
           "-DZUTE_CROSS_ROOT=@ROOT@/build/cross/arm64-guest-root\n" +
           "zute-run --kernel Image\n"},
  };
  for (const SuiteCase& c : cases) {
    SCOPED_TRACE(c.what);
    SuiteCopy copy;
    write(copy.root + "/apt-known", each_line(c.apt_known));
    write(copy.root + "/mirror", each_line(c.mirror));
    write(copy.root + "/installed", each_line(c.installed));
    zt::RunResult r = copy.suite(c.args);
    EXPECT_EQ(0, r.exit_code()) << r.err;
    std::string expected = c.log;
    for (size_t at; (at = expected.find("@ROOT@")) != std::string::npos;)
      expected.replace(at, 6, copy.root);
    EXPECT_EQ(expected, zt::read_file(copy.root + "/log"));
    // Every call waits for apt's lock (bounded) rather than failing at once.
    size_t calls = 0;
    for (size_t at = 0; (at = expected.find("apt-get ", at)) != std::string::npos; at++) calls++;
    std::string waits;
    for (size_t i = 0; i < calls; i++) waits += "DPkg::Lock::Timeout=600\n";
    EXPECT_EQ(waits, calls ? zt::read_file(copy.root + "/apt-options") : "");
    bool updated = c.log.find("update") != std::string::npos;
    EXPECT_EQ(updated, r.err.find("suite: apt cannot install them from its package lists as they "
                                  "are: updating the lists\n") != std::string::npos)
        << r.err;
  }
}

// The lists were updated for the build's packages; a cross compiler they
// still do not have fails the command without a second update.
TEST(Suite, APackageTheUpdatedListsLackFailsWithoutAnotherUpdate) {
  if (geteuid() != 0) GTEST_SKIP() << "./suite installs only as root";
  SuiteCopy copy;
  write(copy.root + "/mirror", each_line(BUILD_PACKAGES + " qemu-system-arm"));
  zt::RunResult r = copy.suite({"run", "--kernel", "Image"});
  EXPECT_EQ(100, r.exit_code());
  const std::string install =
      "apt-get install -y -qq --no-install-recommends " + BUILD_PACKAGES + "\n";
  EXPECT_EQ(install + "apt-get update -qq\n" + install + "build-tree " + copy.root +
                "/build --target zute-suite -DCMAKE_BUILD_TYPE=Release -DZUTE_TESTS=OFF\n" +
                "apt-get install -y -qq --no-install-recommends qemu-system-arm\n" +
                "apt-get install -y -qq --no-install-recommends g++-aarch64-linux-gnu\n",
            zt::read_file(copy.root + "/log"));
  EXPECT_TRUE(
      r.err.ends_with("suite: installing g++-aarch64-linux-gnu\n"
                      "E: Unable to locate package g++-aarch64-linux-gnu\n"))
      << r.err;
}

// check-labels on what `ctest --show-only=json-v1` prints.
zt::RunResult check_labels(const std::string& tests_json) {
  return zt::run({ZUTE_CMAKE, "-DTESTS=" + tests_json, "-P",
                  std::string(ZUTE_SOURCE_DIR) + "/tests/front-door/check-labels.cmake"});
}

TEST(Labels, EveryTestSaysWhatItNeeds) {
  TempDir dir;
  zt::RunResult list =
      zt::run({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" --show-only=json-v1 >\"$2\"",
               ZUTE_BUILD_DIR, ZUTE_CTEST, dir.path() + "/tests.json"});
  ASSERT_EQ(0, list.exit_code()) << list.err;
  zt::RunResult r = check_labels(dir.path() + "/tests.json");
  EXPECT_EQ(0, r.exit_code()) << r.err;
  EXPECT_NE(std::string::npos, r.err.find(" tests, each with one of unit, machine, boot, lava\n"))
      << r.err;
}

TEST(Labels, ATestWithoutOneLabelIsNamed) {
  TempDir dir;
  write(dir.path() + "/tests.json",
        R"({"kind": "ctestInfo", "version": {"major": 1, "minor": 0}, "tests": [
  {"name": "unit_one", "properties": [{"name": "LABELS", "value": ["unit"]}]},
  {"name": "bare"},
  {"name": "two", "properties": [{"name": "LABELS", "value": ["unit", "boot"]}]},
  {"name": "unlocked", "properties": [{"name": "LABELS", "value": ["machine"]}]},
  {"name": "locked", "properties": [{"name": "LABELS", "value": ["machine", "slow"]},
                                    {"name": "RESOURCE_LOCK", "value": ["machine"]}]}]})");
  zt::RunResult r = check_labels(dir.path() + "/tests.json");
  EXPECT_EQ(1, r.exit_code());
  EXPECT_TRUE(
      r.err.starts_with("bare: labelled [], not one of unit, machine, boot, lava\n"
                        "two: labelled [unit, boot], not one of unit, machine, boot, lava\n"
                        "unlocked: labelled machine without RESOURCE_LOCK machine\n\n"))
      << r.err;
  EXPECT_NE(std::string::npos, r.err.find("every test needs one label saying what it needs"));
}

}  // namespace
