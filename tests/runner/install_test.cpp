// zute-run with lenprobe, which changes nothing in the machine: failures
// and skips made through the shim, the installed runner, the Debian package
// and the static build.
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

// Runs lenprobe through zute-run from the build tree, an installed and then moved prefix, an
// unpacked .deb and a flat directory of static binaries, and requires the same results from each.
// run_lenprobe boils a run down to a LenprobeRun, and the build tree's runner gives the baseline
// the others are compared with. The first test instead provokes a failure and skips, and follows
// them from the summary into junit.xml. Installing and packaging read ZUTE_BUILD_DIR, which must
// already be built, while the static test configures a build of its own. Output goes to temporary
// directories.
const std::string BIN = ZUTE_BIN_DIR;

TEST(RealRun, ShimMadeFailuresAndSkipsReachJunitWithTheirReasons) {
  TempDir results;
  zt::RunOptions options;
  // One shim accounts for the single failure checked below, where optlen comes back as 16 instead
  // of 4; the other makes AF_VSOCK sockets fail, which lenprobe reports as skips.
  options.shim = "getsockopt_unclamped,no_vsock";
  zt::RunResult r;
  {
    // The inner block ends this guard's life as soon as the run is over, so it spans the run and
    // nothing else; r is declared outside to outlive it.
    zt::MachineUnchanged unchanged;
    r = zt::run({zrt::runner(), "--programs", BIN, "--results", results.path(), "lenprobe"},
                options);
  }
  EXPECT_EQ(1, r.exit_code()) << r.out << r.err;
  zrt::Summary summary = zrt::parse_summary(r.out);
  EXPECT_EQ("FAIL", summary.rows["lenprobe"].result);
  EXPECT_EQ("1", summary.rows["lenprobe"].exit);

  Junit junit(results.path() + "/junit.xml");
  ASSERT_TRUE(junit.loaded());
  EXPECT_EQ("", zrt::schema_problems(results.path() + "/junit.xml"));
  std::string suite = "/testsuites/testsuite[@name='lenprobe']";
  std::string clamped = suite + "/testcase[@name='netlink.pktinfo_oversize_clamped']";
  // The masked N stands for a source line number, so edits that move the assertion in lenprobe do
  // not break the comparison.
  EXPECT_EQ(
      "# lenprobe:N:pktinfo_oversize_clamped:Expected sizeof(int) (4) == optlen (16)\n"
      "# pktinfo_oversize_clamped: Test terminated by assertion\n",
      zt::mask_line_numbers(junit.eval(clamped + "/failure")));
  // The attribute holds only the first diagnostic line, without its "# "; the prefix is put back
  // so the masked text has the same form as in the body.
  EXPECT_EQ("# lenprobe:N:pktinfo_oversize_clamped:Expected sizeof(int) (4) == optlen (16)",
            zt::mask_line_numbers("# " + junit.eval(clamped + "/failure/@message")));

  int vsock = junit.count(suite + "/testcase[starts-with(@name, 'vsock.')]");
  // Without this, the next comparison would also hold as 0 == 0 if no vsock test had been
  // reported.
  EXPECT_GT(vsock, 0);
  // The same set, narrowed to cases skipped with exactly this reason: equal counts mean that every
  // vsock case was skipped for it.
  EXPECT_EQ(vsock, junit.count(suite + "/testcase[starts-with(@name, 'vsock.')]/skipped"
                                       "[@message='AF_VSOCK socket: Address family not "
                                       "supported by protocol']"));
  const std::vector<unsigned>& counts = summary.rows["lenprobe"].counts;
  // Must stop the test here, since entries 1 (failures) and 4 (skips) are indexed below.
  ASSERT_EQ(6u, counts.size());
  EXPECT_EQ(std::to_string(counts[1]), junit.eval("string(" + suite + "/@failures)"));
  EXPECT_EQ(std::to_string(counts[4]), junit.eval("string(" + suite + "/@skipped)"));
  // Also means that lenprobe skips nothing but its vsock cases in this run.
  EXPECT_EQ(static_cast<unsigned>(vsock), counts[4]);
}

// What two runs of lenprobe have in common: the stream, the summary row and
// the test cases by name and kind.
struct LenprobeRun {
  std::string tap;
  // Compared by field: result, counts and exit.
  zrt::SummaryRow row;
  // One line per test case: its name, then its number of failure and of skipped elements.
  std::string cases;
  // The first line the runner prints. It names the directory the programs came from, so it differs
  // between runs and is searched, not compared.
  std::string header;
};

// Passes no --programs, so the runner has to find lenprobe by itself; that is what the callers
// with a moved, packaged or copied runner rely on.
LenprobeRun run_lenprobe(const std::string& runner) {
  TempDir results;
  zt::RunResult r;
  {
    zt::MachineUnchanged unchanged;
    r = zt::run({runner, "--results", results.path(), "lenprobe"});
  }
  // lenprobe may fail on the kernel at hand; the callers only need two runs to agree, so 1 is as
  // good as 0 here.
  EXPECT_TRUE(r.exit_code() == 0 || r.exit_code() == 1) << r.out << r.err;
  Junit junit(results.path() + "/junit.xml");
  // The row is copied out of the temporary summary before that goes away, and at(0) throws if the
  // runner printed nothing.
  LenprobeRun run{zt::read_file(results.path() + "/lenprobe.tap"),
                  zrt::parse_summary(r.out).rows["lenprobe"], "", zt::lines(r.out).at(0)};
  int n = junit.count("//testcase");
  for (int i = 1; i <= n; i++) {
    // XPath counts from 1, and the parentheses make the index run over the whole document instead
    // of restarting in each testsuite.
    std::string c = "(//testcase)[" + std::to_string(i) + "]";
    // A pass gives "name 00", a failure "name 10" and a skip "name 01".
    run.cases += junit.eval(c + "/@name") + " " + std::to_string(junit.count(c + "/failure")) +
                 std::to_string(junit.count(c + "/skipped")) + "\n";
  }
  return run;
}

TEST(Install, InstalledRunnerRunsTheInstalledProgramsAnywhere) {
  TempDir prefix;
  zt::RunResult install =
      zt::run({ZUTE_CMAKE, "--install", ZUTE_BUILD_DIR, "--prefix", prefix.path()});
  ASSERT_EQ(0, install.exit_code()) << install.out << install.err;
  std::string libexec = prefix.path() + "/libexec/zute";
  EXPECT_EQ(0, access((prefix.path() + "/bin/zute-run").c_str(), X_OK));
  EXPECT_EQ(zt::read_file(BIN + "/programs.list"), zt::read_file(libexec + "/programs.list"));
  for (const std::string& name : zrt::program_names(BIN))
    EXPECT_EQ(0, access((libexec + "/" + name).c_str(), X_OK)) << name;

  LenprobeRun built = run_lenprobe(zrt::runner());
  // Moved elsewhere after installation, the runner still finds its programs
  // by its own location, not the build or source tree.
  std::string moved = prefix.path() + "/moved";
  std::filesystem::create_directory(moved);
  // bin and libexec move together, keeping their position relative to each other, and nothing
  // stays behind at the path given to --prefix.
  std::filesystem::rename(prefix.path() + "/bin", moved + "/bin");
  std::filesystem::rename(prefix.path() + "/libexec", moved + "/libexec");
  LenprobeRun installed = run_lenprobe(moved + "/bin/zute-run");

  EXPECT_NE(std::string::npos, installed.header.find(" from " + moved + "/libexec/zute on kernel "))
      << installed.header;
  EXPECT_EQ(built.tap, installed.tap);
  EXPECT_EQ(built.row.result, installed.row.result);
  EXPECT_EQ(built.row.counts, installed.row.counts);
  EXPECT_EQ(built.row.exit, installed.row.exit);
  EXPECT_EQ(built.cases, installed.cases);

  zt::RunResult listed = zt::run({moved + "/bin/zute-run", "--list"});
  EXPECT_EQ(zt::run({zrt::runner(), "--programs", BIN, "--list"}).out, listed.out);
}

// "a (>= 1), b" gives "a (>= 1)" and "b".
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  // For "a (>= 1), b" the comma is at 8, so the first item is characters 0 to 7 and start becomes
  // 10; the rest, "b", is added after the loop. Empty text gives one empty item.
  for (size_t comma; (comma = text.find(", ", start)) != std::string::npos; start = comma + 2)
    items.push_back(text.substr(start, comma - start));
  items.push_back(text.substr(start));
  return items;
}

// The shared libraries an ELF file needs, from its dynamic section.
std::vector<std::string> needed_libraries(const std::string& path) {
  static const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  // Kept in a named string because the regex iterators point into it. A file without a dynamic
  // section simply gives an empty list.
  std::string text = zt::run({"/usr/bin/readelf", "-d", path}).out;
  std::vector<std::string> libs;
  for (std::sregex_iterator it(text.begin(), text.end(), needed), end; it != end; ++it)
    libs.push_back((*it)[1]);
  return libs;
}

TEST(Package, DebInstallsTheLayoutAndDeclaresItsDependencies) {
  TempDir out;
  zt::RunResult pack =
      zt::run({ZUTE_CPACK, "-G", "DEB", "--config",
               std::string(ZUTE_BUILD_DIR) + "/CPackConfig.cmake", "-B", out.path()});
  ASSERT_EQ(0, pack.exit_code()) << pack.out << pack.err;
  std::string deb;
  for (const auto& e : std::filesystem::directory_iterator(out.path()))
    if (e.path().extension() == ".deb") deb = e.path();
  ASSERT_FALSE(deb.empty()) << pack.out;

  std::string contents = zt::run({"/usr/bin/dpkg-deb", "-c", deb}).out;
  std::string depends = zt::run({"/usr/bin/dpkg-deb", "-f", deb, "Depends"}).out;
  while (!depends.empty() && depends.back() == '\n') depends.pop_back();
  std::cout << "contents of " << deb << ":\n" << contents << "Depends: " << depends << "\n";
  std::set<std::string> paths;
  // Each line is a tar-style listing whose last field is the path, such as ./usr/bin/zute-run.
  for (const std::string& line : zt::lines(contents))
    paths.insert(line.substr(line.rfind(' ') + 1));
  std::vector<std::string> expected = {"./usr/bin/zute-run", "./usr/libexec/zute/programs.list"};
  for (const std::string& name : zrt::program_names(BIN))
    expected.push_back("./usr/libexec/zute/" + name);
  for (const std::string& p : expected) EXPECT_TRUE(paths.count(p)) << p;

  // Every library a packaged program or the runner needs comes from a
  // package the .deb depends on (libcap2 for the programs that use libcap).
  std::string root = out.path() + "/root";
  // Unpacks the files without installing the package, so the system's package database is not
  // touched.
  ASSERT_EQ(0, zt::run({"/usr/bin/dpkg-deb", "-x", deb, root}).exit_code());
  std::set<std::string> sonames;
  // substr(2) drops the leading "./" of the listed path; programs.list is text, which readelf
  // cannot examine.
  for (const std::string& p : expected)
    if (!p.ends_with("programs.list"))
      for (const std::string& lib : needed_libraries(root + "/" + p.substr(2))) sonames.insert(lib);
  // Shows that the readelf output was really parsed: with an empty set the dependency loop below
  // would check nothing.
  EXPECT_TRUE(sonames.count("libxml2.so.2"));
  // As unpacked, the packaged runner runs the packaged programs.
  EXPECT_EQ(zt::run({zrt::runner(), "--list"}).out,
            zt::run({root + "/usr/bin/zute-run", "--list"}).out);
  LenprobeRun built = run_lenprobe(zrt::runner());
  LenprobeRun packaged = run_lenprobe(root + "/usr/bin/zute-run");
  EXPECT_NE(std::string::npos, packaged.header.find(" from " + root + "/usr/libexec/zute on "))
      << packaged.header;
  EXPECT_EQ(built.tap, packaged.tap);
  EXPECT_EQ(built.cases, packaged.cases);
  // The libraries of this machine's architecture: dpkg -S also knows
  // other architectures' copies (libc6-i386 has a libm.so.6 too).
  std::string multiarch = zt::run({"/usr/bin/dpkg-architecture", "-qDEB_HOST_MULTIARCH"}).out;
  while (!multiarch.empty() && multiarch.back() == '\n') multiarch.pop_back();
  ASSERT_FALSE(multiarch.empty());
  // dpkg -S prints lines like "libc6:amd64: /lib/x86_64-linux-gnu/libc.so.6"; cutting at the first
  // ':' or ',' leaves "libc6".
  for (const std::string& soname : sonames) {
    std::string package;
    for (const std::string& line : zt::lines(zt::run({"/usr/bin/dpkg", "-S", "*/" + soname}).out))
      if (line.find("/" + multiarch + "/") != std::string::npos)
        package = line.substr(0, line.find_first_of(":,"));
    ASSERT_FALSE(package.empty()) << soname;
    bool declared = false;
    // Only names are compared: "libcap2 (>= 1:2.10)" is cut at its first space, and an entry
    // without a version is taken whole.
    for (const std::string& d : split_list(depends))
      declared |= d.substr(0, d.find(' ')) == package;
    EXPECT_TRUE(declared) << soname << " from " << package << " missing in: " << depends;
  }
}

TEST(StaticBuild, ProgramsAndRunnerNeedNoSharedLibraries) {
#ifdef ZUTE_SANITIZED
  GTEST_SKIP() << "sanitizers do not link statically; the Release build's tests check this";
#else
  TempDir build, initramfs;
  zt::RunOptions slow;
  // Applies to configuring and to compiling separately, as each is a run of its own.
  slow.timeout_s = 540;
  zt::RunResult configure =
      zt::run({ZUTE_CMAKE, "-S", ZUTE_SOURCE_DIR, "-B", build.path(), "-DCMAKE_BUILD_TYPE=Release",
               "-DZUTE_STATIC=ON", "-DZUTE_BENCH=OFF", "-DCMAKE_CXX_COMPILER=" ZUTE_CXX},
              slow);
  ASSERT_EQ(0, configure.exit_code()) << configure.out << configure.err;
  zt::RunResult compile = zt::run({ZUTE_CMAKE, "--build", build.path(), "-j", "4"}, slow);
  ASSERT_EQ(0, compile.exit_code()) << compile.out << compile.err;

  // A flat copy, as into an initramfs: the runner, the list and the programs.
  std::string bin = build.path() + "/bin";
  std::vector<std::string> files = {"zute-run", "programs.list"};
  // Read from the static build's own list, not from BIN.
  for (const std::string& name : zrt::program_names(bin)) files.push_back(name);
  for (const std::string& f : files) {
    std::filesystem::copy_file(bin + "/" + f, initramfs.path() + "/" + f);
    if (f == "programs.list") continue;
    // An INTERP program header would name a dynamic loader, and a NEEDED entry a shared library; a
    // static binary has neither.
    std::string headers = zt::run({"/usr/bin/readelf", "-l", "-d", bin + "/" + f}).out;
    EXPECT_EQ(std::string::npos, headers.find("INTERP")) << f;
    EXPECT_EQ(std::string::npos, headers.find("(NEEDED)")) << f;
  }
  LenprobeRun dynamic = run_lenprobe(zrt::runner());
  // Here the programs lie beside the runner, not in ../libexec/zute, and it must find them there
  // too.
  LenprobeRun copied = run_lenprobe(initramfs.path() + "/zute-run");
  EXPECT_EQ(dynamic.tap, copied.tap);
  EXPECT_EQ(dynamic.row.result, copied.row.result);
  EXPECT_EQ(dynamic.cases, copied.cases);
#endif
}

}  // namespace
