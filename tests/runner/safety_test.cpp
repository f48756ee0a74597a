// zute-run as root beside another user: what nobody plants where the
// runner's outputs go (links at the final and the temporary name, a
// directory of its own, a link to root's directory, a FIFO) and outputs
// that are no files (a device) are refused before anything runs, with
// nothing written anywhere else; inputs that would block (a FIFO as the
// kernel or the program list) are refused at once; and a run under nohup
// outlives a hangup, its programs too. The programs are stand-ins.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "runner_helpers.h"
#include "support/support.h"

namespace {

using zt::TempDir;

constexpr uid_t NOBODY = 65534;

// Runs plant as nobody in a child, given a descriptor of the directory it
// works in (opened while still root: the tests' scratch directory is closed
// to others, as the way to /tmp is not). True when plant succeeded.
bool as_nobody(const std::string& dir, const std::function<bool(int)>& plant) {
  int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return false;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) < 0 || setgid(NOBODY) < 0 || setuid(NOBODY) < 0) _exit(3);
    _exit(plant(dirfd) ? 0 : 1);
  }
  close(dirfd);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Everything under dir, by path: kind, mode, owner, and a link's target or
// a file's bytes.
std::map<std::string, std::string> tree_of(const std::string& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    std::string path = entry.path();
    struct stat st;
    if (lstat(path.c_str(), &st) < 0) continue;
    char head[64];
    snprintf(head, sizeof head, "%o %u:%u ", static_cast<unsigned>(st.st_mode), st.st_uid,
             st.st_gid);
    std::string what = head;
    if (S_ISLNK(st.st_mode))
      what += "-> " + std::filesystem::read_symlink(path).string();
    else if (S_ISREG(st.st_mode))
      what += zt::read_file(path);
    tree[path.substr(dir.size())] = what;
  }
  return tree;
}

std::string replaced(const std::string& text, const std::string& area) {
  return std::regex_replace(text, std::regex("@"), area);
}

// A directory like /tmp (root's, sticky, open to all) where nobody plants
// things, and root's own directory beside it (with reports/), closed to
// others, holding what nobody wants written or read.
struct SharedArea {
  TempDir base;
  std::string area = base.path() + "/tmp";
  std::string vault = base.path() + "/vault";
  SharedArea() {
    EXPECT_EQ(0, mkdir(area.c_str(), 0700));
    EXPECT_EQ(0, chmod(area.c_str(), 01777));
    EXPECT_EQ(0, mkdir(vault.c_str(), 0700));
    EXPECT_EQ(0, mkdir((vault + "/reports").c_str(), 0700));
  }
};

struct AttackCase {
  const char* what;
  std::function<bool(int, const std::string&)> plant;  // as nobody, in @; the vault's path
  std::vector<std::string> args;                       // @: the shared directory
  int status;
  std::string err;      // @ as in args
  std::string written;  // a file the run makes in @ (the rest stays as it was), or ""
  std::string shim;     // faults for the runner, or ""
  std::function<bool(const std::string&)> as_root;  // made by root in @ first, or null
};

// A directory like /tmp (root's, sticky, open to all) where nobody plants
// things before a root run, and root's own files beside it that nobody
// wants written: each attack is refused before a program runs, or comes
// to nothing, and only the runner's own file is new.
TEST(OtherUsers, CannotTurnTheRunnersWritesElsewhere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::vector<AttackCase> cases = {
      {"a link at the --kcidb name",
       [](int at, const std::string& vault) {
         return symlinkat((vault + "/secret").c_str(), at, "x.json") == 0;
       },
       {"--kcidb", "@/x.json"},
       2,
       "zute-run: refusing --kcidb @/x.json: it is a symbolic link, not a regular file\n",
       "",
       "",
       nullptr},
      // The temporary names are random; the shim makes them foreseeable,
      // all the same: each try meets the link and none writes through it.
      {"a link at the name of a temporary file",
       [](int at, const std::string& vault) {
         return symlinkat((vault + "/secret").c_str(), at, ".x.json.0000000000000000") == 0;
       },
       {"--kcidb", "@/x.json"},
       2,
       "zute-run: cannot write --kcidb @/x.json: File exists\n",
       "",
       "random_zero",
       nullptr},
      {"a directory of nobody's as --results, with links at junit.xml and its temporary name",
       [](int at, const std::string& vault) {
         if (mkdirat(at, "results", 0777) < 0 || fchmodat(at, "results", 0777, 0) < 0) return false;
         std::string secret = vault + "/secret";
         return symlinkat(secret.c_str(), at, "results/junit.xml.tmp") == 0 &&
                symlinkat(secret.c_str(), at, "results/junit.xml") == 0 &&
                symlinkat(secret.c_str(), at, "results/good.tap") == 0;
       },
       {"--results", "@/results"},
       2,
       "zute-run: refusing --results @/results: it is owned by uid 65534, not by zute-run's "
       "user (uid 0)\n",
       "",
       "",
       nullptr},
      {"a link to root's directory as --results",
       [](int at, const std::string& vault) {
         return symlinkat((vault + "/reports").c_str(), at, "results") == 0;
       },
       {"--results", "@/results"},
       2,
       "zute-run: refusing --results @/results: it is a symbolic link, not a directory\n",
       "",
       "",
       nullptr},
      // A link of nobody's on the way would lead the rename over root's file.
      {"a link of nobody's on the way to --kcidb",
       [](int at, const std::string& vault) { return symlinkat(vault.c_str(), at, "way") == 0; },
       {"--kcidb", "@/way/secret"},
       2,
       "zute-run: refusing --kcidb @/way/secret: the way there passes through @/way, a symbolic "
       "link of nobody (uid 65534); name a path through root's or your own directories and links\n",
       "",
       "",
       nullptr},
      {"a link of nobody's on the way to --results",
       [](int at, const std::string& vault) { return symlinkat(vault.c_str(), at, "way") == 0; },
       {"--results", "@/way/reports"},
       2,
       "zute-run: refusing --results @/way/reports: the way there passes through @/way, a "
       "symbolic link of nobody (uid 65534); name a path through root's or your own directories "
       "and links\n",
       "",
       "",
       nullptr},
      // Root's files would go into nobody's directory, which nobody can
      // swap for a forgery once the run is over.
      {"a directory of nobody's on the way to --results",
       [](int at, const std::string&) {
         return mkdirat(at, "nobodys", 0755) == 0 && mkdirat(at, "nobodys/R", 0755) == 0;
       },
       {"--results", "@/nobodys/R/out"},
       2,
       "zute-run: refusing --results @/nobodys/R/out: the way there passes through @/nobodys, a "
       "directory of nobody (uid 65534); name a path through root's or your own directories and "
       "links\n",
       "",
       "",
       nullptr},
      {"a directory of nobody's as --kcidb's directory",
       [](int at, const std::string&) { return mkdirat(at, "nobodys", 0755) == 0; },
       {"--kcidb", "@/nobodys/x.json"},
       2,
       "zute-run: refusing --kcidb @/nobodys/x.json: the way there passes through @/nobodys, a "
       "directory of nobody (uid 65534); name a path through root's or your own directories and "
       "links\n",
       "",
       "",
       nullptr},
      {"a FIFO as --kcidb",
       [](int at, const std::string&) { return mkfifoat(at, "x.json", 0666) == 0; },
       {"--kcidb", "@/x.json"},
       2,
       "zute-run: refusing --kcidb @/x.json: it is a FIFO, not a regular file\n",
       "",
       "",
       nullptr},
      {"a FIFO as --results",
       [](int at, const std::string&) { return mkfifoat(at, "results", 0666) == 0; },
       {"--results", "@/results"},
       2,
       "zute-run: refusing --results @/results: it is a FIFO, not a directory\n",
       "",
       "",
       nullptr},
      // A node of its own (what /dev/full is), never the machine's: a
      // broken check would replace this one.
      {"a device as --kcidb",
       nullptr,
       {"--kcidb", "@/full"},
       2,
       "zute-run: refusing --kcidb @/full: it is a character device, not a regular file\n",
       "",
       "",
       [](const std::string& area) {
         return mknod((area + "/full").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
       }},
      {"a directory others can write in as --results",
       nullptr,
       {"--results", "@"},
       2,
       "zute-run: refusing --results @: its mode 1777 lets other users write in it\n",
       "",
       "",
       nullptr},
      {"a directory as --kcidb",
       nullptr,
       {"--kcidb", "@"},
       2,
       "zute-run: refusing --kcidb @: it is a directory, not a regular file\n",
       "",
       "",
       nullptr},
      // Found before the run, as a results directory that cannot be made is.
      {"a --kcidb file that cannot be made",
       nullptr,
       {"--kcidb", "@/none/x.json"},
       2,
       "zute-run: cannot write --kcidb @/none/x.json: No such file or directory\n",
       "",
       "",
       nullptr},
  };
  TempDir programs;
  zrt::make_fixture_dir(programs.path(), {"good"});
  for (const AttackCase& c : cases) {
    SCOPED_TRACE(c.what);
    SharedArea shared;
    const std::string &area = shared.area, &vault = shared.vault;
    std::ofstream(vault + "/secret") << "root's own\n";
    std::ofstream(vault + "/reports/junit.xml") << "root's report\n";
    std::ofstream(vault + "/reports/good.tap") << "root's stream\n";
    if (c.plant) {
      ASSERT_TRUE(as_nobody(area, [&](int at) { return c.plant(at, vault); }));
    }
    if (c.as_root) {
      ASSERT_TRUE(c.as_root(area));
    }
    std::map<std::string, std::string> before = tree_of(shared.base.path());

    std::vector<std::string> argv = {zrt::runner(), "--programs", programs.path(), "--grace", "1"};
    for (const std::string& a : c.args) argv.push_back(replaced(a, area));
    argv.push_back("good");
    zt::RunResult r = zt::run(argv, {.shim = c.shim, .timeout_s = 60});
    EXPECT_EQ(c.status, r.exit_code()) << r.out << r.err;
    EXPECT_EQ(replaced(c.err, area), r.err);
    // Refused: before the run, so no program ran.
    if (c.status == 2) {
      EXPECT_EQ("", r.out);
    }

    std::map<std::string, std::string> after = tree_of(shared.base.path());
    if (!c.written.empty()) {
      std::string name = "/tmp" + c.written;
      ASSERT_TRUE(after.count(name)) << name;
      // root's own regular file, the report in it.
      EXPECT_TRUE(std::regex_search(after[name], std::regex("^1006[0-7][0-7] 0:0 \\{")))
          << after[name];
      after.erase(name);
    }
    EXPECT_EQ(before, after);
  }
}

// Inputs read as root on another user's say-so: a path that nobody's link
// or directory leads to a file nobody may not read, or a second name of
// such a file in a directory anyone can write in (as protected_hardlinks=0
// allows), is refused before a byte is read, and the complaint quotes
// nothing of it. A file of nobody's own in nobody's directory is read.
TEST(OtherUsers, InputsTheyCouldNotReadAreRefusedUnread) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* what;
    std::function<bool(int, const std::string&)> plant;  // as nobody, in @; the vault's path
    std::function<bool(const std::string&, const std::string&)> as_root;  // @, vault
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  auto hard_link = [](const std::string& from, const std::string& to) {
    return link(from.c_str(), to.c_str()) == 0;
  };
  const std::vector<Case> cases = {
      {"--expect through a link of nobody's",
       [](int at, const std::string& vault) { return symlinkat(vault.c_str(), at, "way") == 0; },
       nullptr,
       {"--expect", "@/way/secret"},
       2,
       "zute-run: cannot read the expectations file @/way/secret: the way there passes through "
       "@/way, a symbolic link of nobody (uid 65534)\n"},
      {"--expect as a second name of root's file in a directory open to all",
       nullptr,
       [&](const std::string& area, const std::string& vault) {
         return hard_link(vault + "/secret", area + "/known");
       },
       {"--expect", "@/known"},
       2,
       "zute-run: cannot read the expectations file @/known: it is one of 2 names of a file of "
       "root (uid 0) in a directory others can write in\n"},
      {"--expect in nobody's directory, a name of root's file",
       [](int at, const std::string&) { return mkdirat(at, "nobodys", 0755) == 0; },
       [&](const std::string& area, const std::string& vault) {
         return hard_link(vault + "/secret", area + "/nobodys/known");
       },
       {"--expect", "@/nobodys/known"},
       2,
       "zute-run: cannot read the expectations file @/nobodys/known: the way there passes "
       "through @/nobodys, a directory of nobody (uid 65534), to a file they may not read\n"},
      {"--compare of nobody's results directory holding root's report",
       [](int at, const std::string&) { return mkdirat(at, "old", 0755) == 0; },
       [&](const std::string& area, const std::string& vault) {
         return hard_link(vault + "/reports/junit.xml", area + "/old/junit.xml");
       },
       {"--compare", "@/old", "@/old"},
       2,
       "zute-run: cannot compare: cannot read @/old/junit.xml: it lies in a directory of nobody "
       "(uid 65534), who may not "
       "read it\n"},
      {"--expect of nobody's own in nobody's directory",
       [](int at, const std::string&) {
         if (mkdirat(at, "nobodys", 0755) < 0) return false;
         int fd = openat(at, "nobodys/known", O_WRONLY | O_CREAT | O_EXCL, 0600);
         bool ok = fd >= 0 && write(fd, "good pass\n", 10) == 10;
         if (fd >= 0) close(fd);
         return ok;
       },
       nullptr,
       {"--expect", "@/nobodys/known"},
       0,
       ""},
  };
  TempDir programs;
  zrt::make_fixture_dir(programs.path(), {"good"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedArea shared;
    const std::string &area = shared.area, &vault = shared.vault;
    // Root's own, readable by root alone; a line no expectations file has.
    std::ofstream(vault + "/secret") << "hunter2 is the password\n";
    std::ofstream(vault + "/reports/junit.xml") << "<testsuites><testsuite name=\"hunter2\"/>\n";
    ASSERT_EQ(0, chmod((vault + "/secret").c_str(), 0600));
    ASSERT_EQ(0, chmod((vault + "/reports/junit.xml").c_str(), 0600));
    if (c.plant) {
      ASSERT_TRUE(as_nobody(area, [&](int at) { return c.plant(at, vault); }));
    }
    if (c.as_root) {
      ASSERT_TRUE(c.as_root(area, vault));
    }
    std::vector<std::string> argv = {zrt::runner()};
    bool compare = c.args[0] == "--compare";
    if (!compare) argv.insert(argv.end(), {"--programs", programs.path()});
    for (const std::string& a : c.args) argv.push_back(replaced(a, area));
    if (!compare) argv.push_back("good");
    zt::RunResult r = zt::run(argv, {.timeout_s = 60});
    EXPECT_EQ(c.status, r.exit_code()) << r.out << r.err;
    EXPECT_EQ(replaced(c.err, area), r.err);
    EXPECT_EQ(std::string::npos, (r.out + r.err).find("hunter2"));
  }
}

// Directories of root's that others may write in: as the results
// directory, or on the way to it without the sticky bit (others could
// rename what is in it), they are refused; a sticky one on the way (as
// /tmp) is not.
TEST(OtherUsers, DirectoriesOthersCanWriteInAreRefused) {
  struct Case {
    mode_t mode;  // of @/d
    const char* results;
    int status;
    std::string err;  // @: the test's directory
  };
  const Case cases[] = {
      {0770, "@/d", 2,
       "zute-run: refusing --results @/d: its mode 0770 lets other users write in it\n"},
      {0757, "@/d", 2,
       "zute-run: refusing --results @/d: its mode 0757 lets other users write in it\n"},
      {0775, "@/d/out", 2,
       "zute-run: refusing --results @/d/out: the way there passes through @/d, a directory others "
       "can write in without the sticky bit; name a path through root's or your own directories "
       "and links\n"},
      {01777, "@/d/out", 0, ""},
  };
  TempDir programs;
  zrt::make_fixture_dir(programs.path(), {"good"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.results + std::string(" with @/d ") + std::to_string(c.mode));
    TempDir base;
    const std::string d = base.path() + "/d";
    ASSERT_EQ(0, mkdir(d.c_str(), 0700));
    ASSERT_EQ(0, chmod(d.c_str(), c.mode));
    zt::RunResult r = zt::run({zrt::runner(), "--programs", programs.path(), "--results",
                               replaced(c.results, base.path()), "good"});
    EXPECT_EQ(c.status, r.exit_code()) << r.out << r.err;
    EXPECT_EQ(replaced(c.err, base.path()), r.err);
  }
}

// A link of root's own on the way (as /var/run is) is followed, to a
// results directory and a --kcidb file alike, and a new results directory
// is closed to others' writes.
TEST(OtherUsers, RootsOwnLinksOnTheWayAreFollowed) {
  TempDir programs, base;
  zrt::make_fixture_dir(programs.path(), {"good"});
  ASSERT_EQ(0, mkdir((base.path() + "/real").c_str(), 0700));
  ASSERT_EQ(0, symlink((base.path() + "/real").c_str(), (base.path() + "/way").c_str()));
  zt::RunResult r =
      zt::run({zrt::runner(), "--programs", programs.path(), "--results", base.path() + "/way/out/",
               "--kcidb", base.path() + "/way/run.json", "good"});
  EXPECT_EQ(0, r.exit_code()) << r.out << r.err;
  EXPECT_EQ("", r.err);
  struct stat st;
  ASSERT_EQ(0, stat((base.path() + "/real/out").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0u, st.st_mode & 022) << std::oct << st.st_mode;
  EXPECT_TRUE(zt::read_file(base.path() + "/real/out/junit.xml").starts_with("<?xml"));
  EXPECT_TRUE(zt::read_file(base.path() + "/real/run.json").starts_with("{"));
}

// A report written whole that cannot be written (the shim fails the
// writes into its temporary file) is said once, fails the run, and leaves
// neither a file under its name nor its temporary file behind.
TEST(OtherUsers, AWholeFileThatCannotBeWrittenLeavesNothing) {
  TempDir programs;
  zrt::make_fixture_dir(programs.path(), {"good"});
  struct Case {
    const char* what;
    std::vector<std::string> args;  // @: the output directory
    std::string faults;             // for the shim
    std::string err;
  };
  const std::vector<Case> cases = {
      {"junit.xml",
       {"--results", "@"},
       "write_einval=@/.junit.xml.",
       "zute-run: results incomplete: cannot write @/junit.xml: Invalid argument\n"},
      {"--kcidb",
       {"--kcidb", "@/run.json"},
       "write_einval=@/.run.json.",
       "zute-run: results incomplete: cannot write @/run.json: Invalid argument\n"},
      // Written whole, but never put in place: not written at all.
      {"--kcidb that cannot be renamed into place",
       {"--kcidb", "@/run.json"},
       "rename_exdev=run.json",
       "zute-run: results incomplete: cannot write @/run.json: Invalid cross-device link\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir out;
    std::vector<std::string> argv = {zrt::runner(), "--programs", programs.path()};
    for (const std::string& a : c.args) argv.push_back(replaced(a, out.path()));
    argv.push_back("good");
    zt::RunResult r = zt::run(argv, {.shim = replaced(c.faults, out.path()), .timeout_s = 60});
    EXPECT_EQ(1, r.exit_code()) << r.out << r.err;
    EXPECT_EQ(replaced(c.err, out.path()), r.err);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(out.path()))
      if (entry.path().extension() != ".tap" && entry.path().extension() != ".log")
        left.push_back(entry.path().filename());
    EXPECT_EQ(std::vector<std::string>{}, left);
  }
}

// Inputs that are no regular files: a FIFO without a writer would hold the
// runner (its stop signals blocked by then) until one came; each is
// refused at once, naming the file and what it is.
TEST(StopSignals, AFifoForAnInputIsRefusedAtOnce) {
  TempDir dir, fifo_programs;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  ASSERT_EQ(0, mkfifo((fifo_programs.path() + "/programs.list").c_str(), 0600));
  // The smallest bzImage the runner takes: one setup sector and no system.
  std::string bz(0x400, '\0');
  bz[0x1f1] = 1;
  bz.replace(0x1fe, 2, "\x55\xaa");
  bz.replace(0x202, 4, "HdrS");
  std::ofstream(dir.path() + "/bzImage") << bz;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a FIFO as the kernel",
       {"--kernel", fifo, "good"},
       "zute-run: @/fifo: a FIFO, not a regular file\n"},
      {"a FIFO as the first of two kernels",
       {"--kernel", fifo, "--kernel", dir.path() + "/bzImage"},
       "zute-run: @/fifo: a FIFO, not a regular file\n"},
      {"a FIFO as the program list",
       {"--programs", fifo_programs.path()},
       "zute-run: cannot read " + fifo_programs.path() +
           "/programs.list: a FIFO, not a regular file (name the program directory with "
           "--programs)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {zrt::runner()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    zt::RunResult r = zt::run(argv, {.timeout_s = 60});
    EXPECT_EQ(2, r.exit_code()) << r.out << r.err;
    EXPECT_EQ(replaced(c.err, dir.path()), r.err);
    EXPECT_EQ("", r.out);
  }
}

// Under nohup a hangup stops neither the runner nor its programs: they
// start with SIGHUP ignored as the runner found it, and the run goes on.
// Without nohup the same hangup is a stop request like SIGTERM.
TEST(StopSignals, UnderNohupAHangupStopsNothing) {
  TempDir programs;
  zrt::make_fixture_dir(programs.path(), {"hangup", "good"});
  const std::vector<std::string> runner = {zrt::runner(), "--programs", programs.path(), "--grace",
                                           "1"};
  std::vector<std::string> argv = {"/usr/bin/nohup"};
  argv.insert(argv.end(), runner.begin(), runner.end());
  zt::RunResult r = zt::run(argv, {.timeout_s = 60});
  EXPECT_EQ(0, r.exit_code()) << r.out << r.err;
  zrt::Summary summary = zrt::parse_summary(r.out);
  EXPECT_EQ("PASS", summary.rows["hangup"].result);
  EXPECT_EQ("0", summary.rows["hangup"].exit);
  EXPECT_EQ("PASS", summary.rows["good"].result);

  r = zt::run(runner, {.timeout_s = 60});
  EXPECT_EQ(1, r.exit_code()) << r.out << r.err;
  summary = zrt::parse_summary(r.out);
  EXPECT_EQ("SIGHUP", summary.rows["hangup"].exit);
  EXPECT_EQ("NOTRUN", summary.rows["good"].result);
  EXPECT_EQ(std::vector<std::string>{"not run: zute-run received SIGHUP"}, summary.notes["good"]);
}

}  // namespace
