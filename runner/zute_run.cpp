// zute-run: runs the suite's conformance programs one after another against
// the running kernel and reports on them.
//
// Each program's TAP stream is shown as it runs (its standard error goes to
// the runner's), read by a checking TAP parser, and summed up at the end in
// one line per program. A program fails when it exits with a status other
// than 0 or 4, reports a failed result, bails out, dies, runs past its time
// limit, or writes a stream that is not sound TAP. With --results DIR each
// program's standard output and standard error are kept in DIR/NAME.tap and
// DIR/NAME.log, and the whole run in DIR/junit.xml. With --lava every
// result, each program's verdict and the runner's own exit status are also
// reported to LAVA as test cases (see lava.h).
//
// Needs whatever privileges the programs need (root for most). Changes
// nothing in the machine itself; it stops programs that overrun (SIGTERM,
// so they can put back what they changed, then SIGKILL) and ends every
// process they leave behind.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "junit.h"
#include "lava.h"
#include "process.h"
#include "tap_check.h"

namespace zrun {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int EXIT_PASSED = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr char USAGE[] =
    "Usage: zute-run [--programs DIR] [--timeout S] [--grace S] [--results DIR] [--lava]\n"
    "                [PROGRAM...]\n"
    "       zute-run [--programs DIR] --list\n"
    "Runs the suite's programs one after another (all of them by default, in\n"
    "the order of DIR/programs.list), shows their TAP output and sums them up.\n"
    "  --programs DIR  the programs and their programs.list (default: beside\n"
    "                  zute-run, else its installed program directory)\n"
    "  --timeout S     seconds a program may run before it is stopped (default 300)\n"
    "  --grace S       seconds a stopped program gets after SIGTERM to put the\n"
    "                  machine back before SIGKILL (default 10)\n"
    "  --results DIR   keep NAME.tap, NAME.log and junit.xml in DIR\n"
    "  --lava          inside a LAVA test definition: also report every result\n"
    "                  (PROGRAM.TEST), each program's verdict (PROGRAM, in a test\n"
    "                  set PROGRAM) and the exit status (zute-run, with the status\n"
    "                  as its measurement) through lava-test-case, then exit 0 so\n"
    "                  that LAVA's test shell goes on\n"
    "  --list          list the programs, one line each\n"
    "Exit status: 0 no program failed, 1 a program failed or the run was\n"
    "stopped, 2 bad usage or the run could not be set up or recorded.\n";

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stdout, fmt, ap);
  va_end(ap);
  fflush(stdout);
}

void complain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void complain(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("zute-run: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
}

struct Options {
  std::string programs_dir;
  std::string results_dir;
  Limits limits;
  bool list = false;
  bool lava = false;
  std::vector<std::string> names;
};

std::optional<std::chrono::seconds> parse_seconds(const char* text) {
  // Up to a year: a bound no run needs to pass, and far from overflow.
  constexpr unsigned long MAX = 366UL * 24 * 3600;
  char* end;
  errno = 0;
  if (!isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
  unsigned long value = strtoul(text, &end, 10);
  if (errno || *end || value == 0 || value > MAX) return std::nullopt;
  return std::chrono::seconds(value);
}

// Returns the exit status to end with, or -1 to go on.
int parse_options(int argc, char** argv, Options& options) {
  enum { PROGRAMS = 256, TIMEOUT, GRACE, RESULTS, LIST, LAVA, HELP };
  static const option longs[] = {
      {"programs", required_argument, nullptr, PROGRAMS},
      {"timeout", required_argument, nullptr, TIMEOUT},
      {"grace", required_argument, nullptr, GRACE},
      {"results", required_argument, nullptr, RESULTS},
      {"list", no_argument, nullptr, LIST},
      {"lava", no_argument, nullptr, LAVA},
      {"help", no_argument, nullptr, HELP},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "h", longs, nullptr)) != -1) {
    switch (c) {
      case PROGRAMS:
        options.programs_dir = optarg;
        break;
      case RESULTS:
        options.results_dir = optarg;
        break;
      case LIST:
        options.list = true;
        break;
      case LAVA:
        options.lava = true;
        break;
      case TIMEOUT:
      case GRACE: {
        std::optional<std::chrono::seconds> s = parse_seconds(optarg);
        if (!s) {
          complain("%s wants a whole number of seconds from 1 up, not '%s'",
                   c == TIMEOUT ? "--timeout" : "--grace", optarg);
          return EXIT_USAGE;
        }
        (c == TIMEOUT ? options.limits.timeout : options.limits.grace) = *s;
        break;
      }
      case HELP:
      case 'h':
        fputs(USAGE, stdout);
        return EXIT_PASSED;
      default:
        fputs(USAGE, stderr);
        return EXIT_USAGE;
    }
  }
  for (int i = optind; i < argc; i++) options.names.emplace_back(argv[i]);
  return -1;
}

struct Program {
  std::string name;
  std::string description;
};

bool is_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The programs sit beside the runner in a build tree (and in a flat copy,
// such as an initramfs); an installed runner finds them in the program
// directory relative to its own.
std::string default_programs_dir(const char* argv0) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = std::filesystem::absolute(argv0, ec);
  std::filesystem::path dir = self.parent_path();
  if (is_file(dir / "programs.list")) return dir;
  return (dir / ZUTE_RELATIVE_PROGRAM_DIR).lexically_normal();
}

bool valid_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
  });
}

// Reads DIR/programs.list: "name<TAB>description" per line, in run order.
std::optional<std::vector<Program>> read_program_list(const std::string& dir) {
  std::string path = dir + "/programs.list";
  FILE* f = fopen(path.c_str(), "re");
  if (!f) {
    complain("cannot read %s: %s (name the program directory with --programs)", path.c_str(),
             strerror(errno));
    return std::nullopt;
  }
  std::vector<Program> programs;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  unsigned line_no = 0;
  bool ok = true;
  while ((len = getline(&line, &cap, f)) >= 0) {
    line_no++;
    std::string text(line, static_cast<size_t>(len));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) continue;
    size_t tab = text.find('\t');
    Program p{text.substr(0, tab), tab == std::string::npos ? "" : text.substr(tab + 1)};
    bool repeated = std::any_of(programs.begin(), programs.end(),
                                [&](const Program& q) { return q.name == p.name; });
    if (!valid_name(p.name) || repeated) {
      complain("%s line %u: '%s' is %s", path.c_str(), line_no, p.name.c_str(),
               repeated ? "listed twice" : "not a program name");
      ok = false;
      break;
    }
    programs.push_back(std::move(p));
  }
  free(line);
  fclose(f);
  if (!ok) return std::nullopt;
  if (programs.empty()) {
    complain("%s lists no programs", path.c_str());
    return std::nullopt;
  }
  return programs;
}

std::optional<std::vector<Program>> select_programs(const std::vector<Program>& all,
                                                    const std::vector<std::string>& names) {
  if (names.empty()) return all;
  std::vector<Program> chosen;
  for (const std::string& name : names) {
    auto it =
        std::find_if(all.begin(), all.end(), [&](const Program& p) { return p.name == name; });
    if (it == all.end()) {
      std::string known;
      for (const Program& p : all) known += (known.empty() ? "" : ", ") + p.name;
      complain("unknown program '%s' (the programs are: %s)", name.c_str(), known.c_str());
      return std::nullopt;
    }
    if (std::any_of(chosen.begin(), chosen.end(),
                    [&](const Program& p) { return p.name == name; })) {
      complain("program '%s' named twice", name.c_str());
      return std::nullopt;
    }
    chosen.push_back(*it);
  }
  return chosen;
}

void list_programs(const std::vector<Program>& programs) {
  size_t width = 0;
  for (const Program& p : programs) width = std::max(width, p.name.size());
  for (const Program& p : programs)
    printf("%-*s  %s\n", static_cast<int>(width), p.name.c_str(), p.description.c_str());
}

std::string utc_time(std::chrono::system_clock::time_point when, bool zone) {
  time_t t = std::chrono::system_clock::to_time_t(when);
  tm utc;
  gmtime_r(&t, &utc);
  char text[32];
  strftime(text, sizeof text, zone ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%dT%H:%M:%S", &utc);
  return text;
}

std::string signal_name(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

// Appends data to a results file; remembers the first failure.
class ResultFile {
 public:
  ResultFile() = default;
  ResultFile(std::string path) : path_(std::move(path)) {
    fd_ = UniqueFd(open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd_.get() < 0) error_ = path_ + ": " + strerror(errno);
  }
  void write(std::string_view data) {
    while (fd_.get() >= 0 && !data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = path_ + ": " + strerror(n < 0 ? errno : ENOSPC);
        fd_ = UniqueFd();
        return;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  UniqueFd fd_;
  std::string error_;
};

// One result line of a program and the output that came with it.
struct CaseRecord {
  TapResult result;
  std::string out;  // standard output lines before it (diagnostics)
  std::string err;  // standard error written during its test
  double seconds;
};

// Everything known about one program's run.
class ProgramRecord : public OutputSink {
 public:
  ProgramRecord(const Program& program, const std::string& results_dir)
      : program_(program), last_(Clock::now()) {
    if (!results_dir.empty()) {
      tap_ = ResultFile(results_dir + "/" + program.name + ".tap");
      log_ = ResultFile(results_dir + "/" + program.name + ".log");
    }
  }

  void output(std::string_view out, std::string_view err) override {
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
    fwrite(err.data(), 1, err.size(), stderr);
    tap_.write(out);
    log_.write(err);
    bool err_placed = false;
    partial_.append(out);
    size_t start = 0, nl;
    while ((nl = partial_.find('\n', start)) != std::string::npos) {
      line(std::string_view(partial_).substr(start, nl - start), err, err_placed);
      start = nl + 1;
    }
    partial_.erase(0, start);
    if (!err_placed) pending_err_.append(err);
  }

  // The end of the program's output. A program that ends with a skip
  // result and the skipped status has skipped the rest of its plan.
  void finish(const ProcessEnd& end) {
    if (!partial_.empty()) {
      std::string_view none;
      bool placed = true;
      line(partial_, none, placed);
      partial_.clear();
    }
    const std::vector<TapResult>& results = checker_.results();
    bool rest_skipped = end.collected && WIFEXITED(end.status) && WEXITSTATUS(end.status) == 4 &&
                        !results.empty() && results.back().outcome == Outcome::skip;
    checker_.finish(rest_skipped);
  }

  const Program& program() const { return program_; }
  const TapChecker& checker() const { return checker_; }
  const std::vector<CaseRecord>& cases() const { return cases_; }
  const std::string& trailing_out() const { return pending_out_; }
  const std::string& trailing_err() const { return pending_err_; }
  std::string file_error() const { return tap_.error().empty() ? log_.error() : tap_.error(); }

 private:
  void line(std::string_view text, std::string_view err, bool& err_placed) {
    LineKind kind = checker_.feed(text);
    if (kind != LineKind::result) {
      pending_out_.append(text);
      pending_out_ += '\n';
      return;
    }
    // Standard error read with this output was written before its first
    // result line: it belongs to that line's test.
    if (!err_placed) {
      pending_err_.append(err);
      err_placed = true;
    }
    auto now = Clock::now();
    cases_.push_back({checker_.results().back(), std::move(pending_out_), std::move(pending_err_),
                      std::chrono::duration<double>(now - last_).count()});
    pending_out_.clear();
    pending_err_.clear();
    last_ = now;
  }

  Program program_;
  TapChecker checker_;
  ResultFile tap_, log_;
  std::string partial_;
  std::string pending_out_, pending_err_;
  std::vector<CaseRecord> cases_;
  Clock::time_point last_;
};

enum class Result { pass, fail, skip, not_run };

const char* result_word(Result r) {
  switch (r) {
    case Result::pass:
      return "PASS";
    case Result::fail:
      return "FAIL";
    case Result::skip:
      return "SKIP";
    case Result::not_run:
      return "NOTRUN";
  }
  return "?";
}

struct Verdict {
  Result result = Result::not_run;
  std::vector<std::string> problems;  // why the program failed, beyond its failed results
  std::vector<std::string> notes;     // worth knowing, not failures
  std::string skip_reason;
  TapCounts counts;  // from its totals line, else from its result lines
  std::string exit_text = "-";
  double seconds = 0;
};

Verdict judge(const ProgramRecord& record, const ProcessEnd& end, const Limits& limits) {
  Verdict v;
  const TapChecker& tap = record.checker();
  v.seconds = end.seconds;
  v.counts = tap.totals() ? *tap.totals() : tap.counted();
  if (!end.started) {
    v.result = Result::fail;
    v.problems.push_back("could not be started: " + end.start_error);
    return v;
  }
  if (!end.start_error.empty()) v.problems.push_back("could not be watched: " + end.start_error);
  if (end.timed_out)
    v.problems.push_back("ran past the time limit of " + std::to_string(limits.timeout.count()) +
                         " s and was stopped");
  if (end.stop_signal)
    v.problems.push_back("stopped because zute-run received " + signal_name(end.stop_signal));

  std::optional<int> code;
  if (end.collected && WIFEXITED(end.status)) {
    code = WEXITSTATUS(end.status);
    v.exit_text = std::to_string(*code);
  } else if (end.collected && WIFSIGNALED(end.status)) {
    int sig = WTERMSIG(end.status);
    v.exit_text = signal_name(sig);
    if (!end.timed_out && !end.stop_signal)
      v.problems.push_back("killed by " + signal_name(sig) + " (" + strsignal(sig) + ")");
  }
  if (code && *code != 0 && *code != 1 && *code != 4)
    v.problems.push_back("exited with status " + std::to_string(*code));
  if (tap.bail_out()) v.problems.push_back("bailed out: " + *tap.bail_out());
  for (const std::string& p : tap.problems()) v.problems.push_back("TAP: " + p);
  uint32_t failed = tap.counted().fail;
  if (code == 0 && failed)
    v.problems.push_back("exited with status 0 although " + std::to_string(failed) +
                         (failed == 1 ? " result" : " results") + " failed");
  if (code == 1 && !failed && v.problems.empty())
    v.problems.push_back("exited with status 1 although no result failed");
  if (!end.unkillable.empty()) {
    std::string pids;
    for (pid_t pid : end.unkillable) pids += " " + std::to_string(pid);
    v.problems.push_back(std::to_string(end.unkillable.size()) +
                         " of its processes did not end even on SIGKILL:" + pids);
  }
  if (end.leftovers)
    v.notes.push_back("left " + std::to_string(end.leftovers) +
                      (end.leftovers == 1 ? " process" : " processes") +
                      " running after it ended; zute-run ended them");

  if (tap.skip_all())
    v.skip_reason = *tap.skip_all();
  else if (!tap.results().empty() && tap.results().back().outcome == Outcome::skip)
    v.skip_reason = tap.results().back().reason;
  const TapCounts& c = tap.counted();
  if (!v.problems.empty() || failed)
    v.result = Result::fail;
  else if (code == 4 || tap.skip_all() || (c.pass + c.xfail + c.xpass == 0 && c.skip > 0))
    v.result = Result::skip;
  else
    v.result = Result::pass;
  return v;
}

std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : separator) + p;
  return text;
}

// The first line of text, without a leading "# ".
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (line.starts_with("# ")) line.erase(0, 2);
  return line;
}

struct RunInfo {
  std::string kernel;
  std::string hostname;
  std::string start;  // UTC with zone, for people
};

JunitSuite junit_suite(const ProgramRecord& record, const Verdict& v, const RunInfo& run,
                       std::chrono::system_clock::time_point started) {
  const std::string& name = record.program().name;
  JunitSuite suite{.name = name,
                   .timestamp = utc_time(started, false),
                   .hostname = run.hostname,
                   .seconds = v.seconds,
                   .properties = {{"kernel.release", run.kernel},
                                  {"run.start", run.start},
                                  {"program.description", record.program().description},
                                  {"program.result", result_word(v.result)},
                                  {"program.exit", v.exit_text}},
                   .cases = {},
                   .out = {},
                   .err = {}};
  for (const CaseRecord& r : record.cases()) {
    JunitCase c{
        .name = r.result.name.empty() ? "result " + std::to_string(r.result.number) : r.result.name,
        .classname = name,
        .seconds = r.seconds,
        .kind = JunitCase::Kind::passed,
        .message = {},
        .text = {},
        .out = r.out,
        .err = r.err};
    if (r.result.outcome == Outcome::fail) {
      c.kind = JunitCase::Kind::failed;
      c.message = !r.result.reason.empty() ? r.result.reason
                  : !r.err.empty()         ? first_line(r.err)
                                           : "not ok";
      c.text = std::move(c.err);
      c.err.clear();
    } else if (r.result.outcome == Outcome::skip) {
      c.kind = JunitCase::Kind::skipped;
      c.message = r.result.reason;
    }
    suite.cases.push_back(std::move(c));
  }
  // What the program as a whole did wrong, or its whole-program skip, is a
  // test case of its own named after it; it also takes the output that
  // followed the last result.
  JunitCase whole{.name = name,
                  .classname = name,
                  .seconds = v.seconds,
                  .kind = JunitCase::Kind::failed,
                  .message = join(v.problems, "; "),
                  .text = join(v.problems, "\n") + "\n",
                  .out = record.trailing_out(),
                  .err = record.trailing_err()};
  if (!v.problems.empty()) {
    suite.cases.push_back(std::move(whole));
  } else if (record.checker().skip_all() && record.cases().empty()) {
    whole.kind = JunitCase::Kind::skipped;
    whole.message = v.skip_reason;
    whole.text.clear();
    suite.cases.push_back(std::move(whole));
  } else {
    suite.out = record.trailing_out();
    suite.err = record.trailing_err();
  }
  return suite;
}

struct Row {
  std::string name;
  Verdict verdict;
};

void print_summary(const std::vector<Row>& rows) {
  int width = 7;
  for (const Row& r : rows) width = std::max(width, static_cast<int>(r.name.size()));
  say("# ==== summary\n");
  say("# %-*s %-7s %5s %5s %5s %5s %5s %5s %6s %9s\n", width, "program", "result", "pass", "fail",
      "xfail", "xpass", "skip", "error", "exit", "seconds");
  for (const Row& r : rows) {
    const TapCounts& c = r.verdict.counts;
    say("# %-*s %-7s %5u %5u %5u %5u %5u %5u %6s %9.2f\n", width, r.name.c_str(),
        result_word(r.verdict.result), c.pass, c.fail, c.xfail, c.xpass, c.skip, c.error,
        r.verdict.exit_text.c_str(), r.verdict.seconds);
  }
  unsigned passed = 0, failed = 0, skipped = 0;
  for (const Row& r : rows) {
    for (const std::string& p : r.verdict.problems) say("# %s: %s\n", r.name.c_str(), p.c_str());
    if (r.verdict.result == Result::skip)
      say("# %s: skipped: %s\n", r.name.c_str(), r.verdict.skip_reason.c_str());
    for (const std::string& n : r.verdict.notes) say("# %s: %s\n", r.name.c_str(), n.c_str());
    passed += r.verdict.result == Result::pass;
    skipped += r.verdict.result == Result::skip;
    failed += r.verdict.result == Result::fail || r.verdict.result == Result::not_run;
  }
  say("# ==== %zu %s: %u passed, %u failed, %u skipped\n", rows.size(),
      rows.size() == 1 ? "program" : "programs", passed, failed, skipped);
}

LavaResult lava_verdict(Result r) {
  switch (r) {
    case Result::pass:
      return LavaResult::pass;
    case Result::skip:
      return LavaResult::skip;
    case Result::fail:
    case Result::not_run:
      return LavaResult::fail;
  }
  return LavaResult::fail;
}

// One LAVA test set per program: a case per result, then its verdict.
void report_to_lava(const LavaTools& lava, const std::string& program,
                    const std::vector<TapResult>& results, Result verdict,
                    std::vector<std::string>& errors) {
  std::vector<LavaCase> cases = lava_result_cases(program, results);
  cases.push_back({lava_name(program), lava_verdict(verdict), std::nullopt});
  for (std::string& e : lava_report(lava, lava_name(program), cases))
    errors.push_back(std::move(e));
}

// lava: report to LAVA as well (null: do not).
int run(const Options& options, const std::string& dir, const std::vector<Program>& programs,
        const LavaTools* lava) {
  if (!options.results_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options.results_dir, ec);
    if (ec) {
      complain("cannot create %s: %s", options.results_dir.c_str(), ec.message().c_str());
      return EXIT_USAGE;
    }
  }
  int signal_fd = prepare_runner();
  if (signal_fd < 0) {
    complain("cannot set up: %s", strerror(errno));
    return EXIT_USAGE;
  }
  UniqueFd signals(signal_fd);

  utsname uts;
  uname(&uts);
  auto run_started = std::chrono::system_clock::now();
  auto run_clock = Clock::now();
  RunInfo info{uts.release, uts.nodename, utc_time(run_started, true)};
  say("# zute-run: %zu %s from %s on kernel %s, started %s\n", programs.size(),
      programs.size() == 1 ? "program" : "programs", dir.c_str(), info.kernel.c_str(),
      info.start.c_str());

  JunitRun junit{
      .name = "zute", .timestamp = utc_time(run_started, false), .seconds = 0, .suites = {}};
  std::vector<Row> rows;
  std::vector<std::string> file_errors;
  int stopped_by = 0;
  for (const Program& program : programs) {
    if (!stopped_by) stopped_by = pending_stop_signal(signals.get());
    if (stopped_by) {
      Verdict v;
      v.problems.push_back("not run: zute-run received " + signal_name(stopped_by));
      JunitCase c{.name = program.name,
                  .classname = program.name,
                  .seconds = 0,
                  .kind = JunitCase::Kind::failed,
                  .message = v.problems[0],
                  .text = v.problems[0] + "\n",
                  .out = {},
                  .err = {}};
      junit.suites.push_back(
          {.name = program.name,
           .timestamp = utc_time(run_started, false),
           .hostname = info.hostname,
           .seconds = 0,
           .properties = {{"kernel.release", info.kernel}, {"run.start", info.start}},
           .cases = {std::move(c)},
           .out = {},
           .err = {}});
      if (lava) report_to_lava(*lava, program.name, {}, Result::not_run, file_errors);
      rows.push_back({program.name, std::move(v)});
      continue;
    }
    say("# ---- %s%s%s\n", program.name.c_str(), program.description.empty() ? "" : ": ",
        program.description.c_str());
    ProgramRecord record(program, options.results_dir);
    auto started = std::chrono::system_clock::now();
    ProcessEnd end = run_program(dir + "/" + program.name, options.limits, signals.get(), record);
    record.finish(end);
    Verdict v = judge(record, end, options.limits);
    if (end.stop_signal) stopped_by = end.stop_signal;
    say("# ---- %s: %s, exit status %s, %.2f s\n", program.name.c_str(), result_word(v.result),
        v.exit_text.c_str(), v.seconds);
    if (std::string e = record.file_error(); !e.empty()) file_errors.push_back(e);
    junit.suites.push_back(junit_suite(record, v, info, started));
    if (lava) report_to_lava(*lava, program.name, record.checker().results(), v.result, file_errors);
    rows.push_back({program.name, std::move(v)});
  }
  junit.seconds = std::chrono::duration<double>(Clock::now() - run_clock).count();

  print_summary(rows);
  if (!options.results_dir.empty()) {
    std::string error;
    if (!write_junit(options.results_dir + "/junit.xml", junit, error))
      file_errors.push_back(error);
  }
  for (const std::string& e : file_errors) complain("results incomplete: %s", e.c_str());
  if (!file_errors.empty()) return EXIT_USAGE;
  bool any_failed =
      stopped_by || std::any_of(rows.begin(), rows.end(), [](const Row& r) {
        return r.verdict.result == Result::fail || r.verdict.result == Result::not_run;
      });
  return any_failed ? EXIT_FAILED : EXIT_PASSED;
}

// Everything after the options; returns the exit status.
int run_all(const Options& options, const char* argv0, const LavaTools* lava) {
  std::string dir =
      std::filesystem::absolute(options.programs_dir.empty() ? default_programs_dir(argv0)
                                                             : options.programs_dir)
          .lexically_normal();
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::optional<std::vector<Program>> all = read_program_list(dir);
  if (!all) return EXIT_USAGE;
  if (options.list) {
    if (!options.names.empty()) {
      complain("--list takes no program names");
      return EXIT_USAGE;
    }
    list_programs(*all);
    return EXIT_PASSED;
  }
  std::optional<std::vector<Program>> chosen = select_programs(*all, options.names);
  if (!chosen) return EXIT_USAGE;
  return run(options, dir, *chosen, lava);
}

}  // namespace
}  // namespace zrun

int main(int argc, char** argv) {
  using namespace zrun;
  Options options;
  if (int status = parse_options(argc, argv, options); status >= 0) return status;
  if (!options.lava) return run_all(options, argv[0], nullptr);

  std::string error;
  std::optional<LavaTools> lava = find_lava_tools(error);
  if (!lava) {
    complain("%s", error.c_str());
    return EXIT_USAGE;
  }
  int status = run_all(options, argv[0], &*lava);
  // LAVA runs the test steps under "sh -e": the status goes to LAVA as a
  // case, and only a failure to report it ends the step.
  LavaCase exit_case{"zute-run", status == EXIT_PASSED ? LavaResult::pass : LavaResult::fail,
                     status};
  std::vector<std::string> errors = lava_report(*lava, "", {exit_case});
  for (const std::string& e : errors) complain("could not report to LAVA: %s", e.c_str());
  return errors.empty() ? EXIT_PASSED : status == EXIT_PASSED ? EXIT_USAGE : status;
}
