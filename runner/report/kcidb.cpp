/*
 * Turns a finished run into JSON text for one checkout, one build and a list of tests, and writes
 * the collected runs as one document. Control enters at kcidb_objects, which makes the ids and the
 * shared TestBase, then appends the boot test and, after it, each program followed by its results.
 * Objects nest by text: an inner one is finished first and pasted into the outer. KcidbReport
 * holds the objects of ended runs until the last is in, and writes then.
 */
#include "report/kcidb.h"

#include <cstdio>
#include <map>

#include "base/arch.h"
#include "base/text.h"
#include "base/time.h"
#include "judge/expect.h"
#include "report/json.h"
#include "report/output_file.h"

namespace zrun {
namespace {

// The schema's bound on a log excerpt, in characters; text is cut below it
// in bytes, at a character's start.
constexpr size_t EXCERPT_MAX = 16384;

// One JSON object, built member by member.
class Object {
 public:
  // json goes in as it is, so it must already be a finished JSON value. A key given twice would
  // appear twice. The comma depends on whether text_ is still empty, and text() adds the braces.
  Object& raw(const char* key, const std::string& json) {
    text_ += (text_.empty() ? "" : ", ") + json_string(key) + ": " + json;
    return *this;
  }
  Object& str(const char* key, std::string_view value) { return raw(key, json_string(value)); }
  // Leaves out an empty value: the schema knows no null, and an empty
  // string would say something.
  Object& maybe(const char* key, std::string_view value) {
    return value.empty() ? *this : str(key, value);
  }
  // Three decimals keep a duration to the millisecond: 1.23456 becomes 1.235. JSON has no word for
  // infinity or NaN, so value must be finite.
  Object& number(const char* key, double value) {
    char text[64];
    snprintf(text, sizeof text, "%.3f", value);
    return raw(key, text);
  }
  Object& whole(const char* key, long long value) { return raw(key, std::to_string(value)); }
  Object& object(const char* key, const Object& value) { return raw(key, value.text()); }
  bool empty() const { return text_.empty(); }
  std::string text() const { return "{" + text_ + "}"; }

 private:
  std::string text_;
};

// RFC 3339, as the schema's examples: "2020-08-14T23:08:06.967000+00:00".
std::string rfc3339(std::chrono::system_clock::time_point when) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch());
  char fraction[16];
  // The remainder is the part below the second, and %06 keeps its leading zeros: 967 microseconds
  // must read .000967, not .967.
  snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros.count() % 1000000));
  return utc_time(when, false) + fraction + "+00:00";
}

// seconds may be negative: boot_test goes back from the suite's start that way. The cast drops
// what is finer than the clock's own tick.
std::chrono::system_clock::time_point after(std::chrono::system_clock::time_point start,
                                            double seconds) {
  return start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                     std::chrono::duration<double>(seconds));
}

// The bound is checked on what xml_text returns, which is what gets written, not on the input.
std::string excerpt(std::string_view text) {
  std::string valid = xml_text(text);
  if (valid.size() <= EXCERPT_MAX) return valid;
  // valid[cut] is the first byte left out. While it is a UTF-8 continuation byte the cut would
  // split a character, so it moves back to that character's first byte. If bytes 16383 to 16385
  // are one character, cut goes from 16384 to 16383 and the whole character is dropped.
  size_t cut = EXCERPT_MAX;
  while (cut > 0 && (static_cast<unsigned char>(valid[cut]) & 0xC0) == 0x80) cut--;
  return valid.substr(0, cut);
}

// A result's own output without the stream's preamble (the version line
// and the plan), which come before the first result.
std::string without_preamble(std::string_view out) {
  std::string kept;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl == std::string_view::npos ? out.size() : nl + 1);
    out.remove_prefix(line.size());
    // The test looks at the start of each line wherever it stands, so a plan printed after the
    // results is left out too.
    if (!line.starts_with("TAP version ") && !line.starts_with("1..")) kept += line;
  }
  return kept;
}

std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : separator) + p;
  return text;
}

// An empty object stands for something that was not judged; program_test asks for that with
// empty().
Object expectation(const std::optional<Judged>& judged) {
  Object o;
  if (!judged) return o;
  o.str("class", class_word(judged->kind));
  if (judged->by) o.str("expected", expected_word(*judged->by)).str("by", where(*judged->by));
  return o;
}

// An empty image means that no kernel was booted, so the host itself is the environment and the
// qemu members stay out.
Object environment(const RunInfo& info) {
  Object misc;
  misc.maybe("host", info.hostname).maybe("machine", info.machine);
  std::string comment;
  if (!info.image.empty()) {
    const char* accel = info.kvm ? "KVM" : "TCG";
    misc.str("qemu", info.qemu).str("accelerator", accel);
    misc.whole("cpus", info.cpus).whole("memory_mib", info.memory_mib);
    comment = info.qemu + " with " + accel + ", " + std::to_string(info.cpus) + " CPUs, " +
              std::to_string(info.memory_mib) + " MiB, on host " + info.hostname;
  } else {
    comment = "host " + info.hostname + (info.machine.empty() ? "" : " (" + info.machine + ")");
  }
  Object o;
  o.str("comment", comment).object("misc", misc);
  return o;
}

// What the tests of one run share. origin and info are references, so a TestBase must not outlive
// the report and the origin it was made from.
struct TestBase {
  const std::string& origin;
  const RunInfo& info;
  std::string build_id;
  Object environment;

  // The object returned is still open: callers add comment, times and misc. With build_id "ci:r1"
  // and id_suffix "boot" the id is "ci:r1.boot", so suffixes must differ within a build.
  Object start(const std::string& id_suffix, const std::string& path, const char* status) const {
    Object o;
    o.str("id", build_id + "." + id_suffix).str("origin", origin).str("build_id", build_id);
    o.str("path", path).str("status", status).object("environment", environment);
    return o;
  }
};

// What the boot test says of the boot, by how the run ended.
std::string boot_comment(const RunReport& report, const RunInfo& info) {
  const std::string kernel = "kernel " + info.image;
  // Asked first: once the suite was reached the boot succeeded, however the run ended later.
  if (report.started) return kernel + " booted under " + info.qemu + " and reached the suite";
  switch (report.end.how) {
    case RunEnd::How::not_set_up:
      return kernel + " not booted: zute-run could not set up its run (" + report.end.message + ")";
    case RunEnd::How::harness:
      return kernel + " not judged: the harness failed (" + report.end.message + ")";
    case RunEnd::How::stopped:
      return kernel + " not judged: zute-run was stopped while it booted";
    default:
      return kernel + " did not reach the suite under " + info.qemu;
  }
}

// Lines, one after another; the kernel's own account of going down comes
// first, as the thing to read.
std::string log_of(const std::vector<std::string>& kernel_lines, const std::string& message,
                   const std::vector<std::string>& more = {}) {
  std::string log;
  // The newline goes between lines and not after the last, so program_test can go on by adding its
  // own.
  auto add = [&](const std::string& line) {
    if (!log.empty()) log += '\n';
    log += line;
  };
  for (const std::string& line : kernel_lines) add(line);
  if (!message.empty()) add(message);
  for (const std::string& line : more) add(line);
  return log;
}

std::string boot_test(const RunReport& report, const TestBase& base) {
  Object o = base.start("boot", "boot", kcidb_boot_status(report));
  o.str("comment", boot_comment(report, base.info));
  if (report.started) {
    // Once the suite was reached, info.start is the suite's start, so the boot began boot_seconds
    // earlier: 12:00:05 with 5 seconds of boot gives 12:00:00.
    o.str("start_time", rfc3339(after(report.info.start, -report.info.boot_seconds)));
    o.number("duration", report.info.boot_seconds);
  } else {
    // The run began when the boot did; a kernel that was never started, or
    // a run that never began (its process could not be started), has no
    // time to tell.
    if (report.end.how != RunEnd::How::not_set_up &&
        report.info.start != std::chrono::system_clock::time_point{}) {
      o.str("start_time", rfc3339(report.info.start));
      o.number("duration", report.seconds);
    }
    o.maybe("log_excerpt",
            excerpt(log_of(report.end.kernel_lines, report.end.message, report.end.last_lines)));
  }
  return o.text();
}

// A program that was not run has no record, so uses of it are guarded. It still gets a test, with
// status MISS and no times.
std::string program_test(const ProgramReport& p, const TestBase& base) {
  const std::string part = kcidb_path_part(p.program.name);
  Object o = base.start(part, "zute." + part, kcidb_program_status(p));
  o.maybe("comment", p.program.description);
  // Its start on the host's clock, its duration its own (measured where it
  // ran: inside a booted kernel, output arrives in bursts).
  if (p.record)
    o.str("start_time", rfc3339(p.record->started())).number("duration", p.verdict.seconds);
  if (plain(p.verdict.result) != Outcome::pass) {
    std::string message = whole_program_message(p.verdict);
    if (p.lacks_root) message += (message.empty() ? "" : "; ") + std::string("needs root");
    std::string log =
        log_of(p.record ? p.record->end().kernel_down : std::vector<std::string>{}, message);
    // A program that failed by its results names them.
    if (p.record)
      for (const CaseRecord& r : p.record->cases()) {
        // Failed results follow in stream order, as "not ok 3 NAME: MESSAGE". excerpt cuts at the
        // end, so a long list loses its tail before the kernel's lines or the message are touched.
        if (plain(r.result.outcome) != Outcome::fail) continue;
        if (!log.empty()) log += '\n';
        log.append("not ok ").append(std::to_string(r.result.number)).append(" ");
        log.append(test_name(r.result)).append(": ").append(result_message(r));
      }
    o.maybe("log_excerpt", excerpt(log));
  }
  const TapCounts& c = p.verdict.counts;
  Object counts;
  counts.whole("pass", c.pass).whole("fail", c.fail).whole("xfail", c.xfail);
  counts.whole("xpass", c.xpass).whole("skip", c.skip).whole("error", c.error);
  Object misc;
  misc.str("result", verdict_word(p.verdict.result));
  // The test is whether there is an exit code, not what it is, so a status of 0 is written too.
  if (p.record && p.record->end().exit_code) misc.whole("exit", *p.record->end().exit_code);
  if (p.record && p.record->end().signal) misc.str("signal", signal_name(p.record->end().signal));
  misc.object("counts", counts);
  if (!p.verdict.problems.empty()) misc.str("problems", join(p.verdict.problems, "; "));
  if (!p.verdict.skip_reason.empty()) misc.str("skip_reason", p.verdict.skip_reason);
  if (p.judged) {
    Object e = expectation(p.judged->itself);
    if (!e.empty()) misc.object("expectation", e);
  }
  o.object("misc", misc);
  return o.text();
}

// Results a stream planned beyond those it reported, at most: a plan is
// the program's word, and a broken one must not make the report huge.
constexpr uint32_t MISSING_MAX = 1000;

// Appends one object for each reported result, then one for each planned result that never came,
// up to MISSING_MAX. A program without a record adds nothing here, as program_test has already
// reported it.
void result_tests(const ProgramReport& p, const TestBase& base, std::vector<std::string>& tests) {
  if (!p.record) return;
  const std::string program = kcidb_path_part(p.program.name);
  // How often each path part was used in this program. Different names can give the same part: "a
  // b" and "a.b" both become "a_b", and the second is written "a_b_2". The ids do not depend on
  // this, as they use the result's number.
  std::map<std::string, unsigned> uses;
  auto start = p.record->started();
  const std::vector<CaseRecord>& cases = p.record->cases();
  // A result's time is the gap since the line before it as it arrived here;
  // where that adds up to more than the program's own time (output that
  // came in bursts), the gaps shrink alike, so that results lie within
  // their program.
  double arrived = 0;
  for (const CaseRecord& r : cases) arrived += r.seconds;
  // Gaps of 2 and 4 seconds in a program that took 3 give 3 / 6 = 0.5, so the results last 1 and 2
  // seconds. Smaller sums are not stretched: the scale stays 1.
  const double scale = arrived > p.verdict.seconds && arrived > 0 ? p.verdict.seconds / arrived : 1;
  for (size_t i = 0; i < cases.size(); i++) {
    const CaseRecord& r = cases[i];
    std::string part = kcidb_path_part(test_under_program(p.program.name, test_name(r.result)));
    if (unsigned n = ++uses[part]; n > 1) part += '_' + std::to_string(n);
    Object o = base.start(program + "." + std::to_string(r.result.number),
                          "zute." + program + "." + part, kcidb_result_status(r.result.outcome));
    o.str("comment", test_name(r.result));
    // A result's time runs from the line before it to its own line.
    o.str("start_time", rfc3339(start)).number("duration", r.seconds * scale);
    // The step uses the same scale as the duration; an unscaled one could put later results past
    // the program's end.
    start = after(start, r.seconds * scale);
    if (plain(r.result.outcome) != Outcome::pass) {
      // The message comes first, so that a long output loses its own end in excerpt and not the
      // reason for the failure.
      std::string log = result_message(r);
      for (const std::string& more : {without_preamble(r.out), r.err}) {
        if (more.empty()) continue;
        log += '\n';
        log += more;
      }
      o.maybe("log_excerpt", excerpt(log));
    }
    Object misc;
    misc.whole("tap_number", r.result.number).str("tap_outcome", outcome_word(r.result.outcome));
    misc.maybe("reason", r.result.reason);
    // Judged results match the cases by index; the bound covers a judgement that holds fewer of
    // them.
    if (p.judged && i < p.judged->results.size())
      misc.object("expectation", expectation(p.judged->results[i]));
    o.object("misc", misc);
    tests.push_back(o.text());
  }
  // The results the plan promised and the program never reported: their
  // status is unknown.
  const uint32_t planned = p.record->tap().plan().value_or(0);
  const std::string why = whole_program_message(p.verdict);
  const auto reported = static_cast<uint32_t>(cases.size());
  // Numbers go on from the count of reported results: with 3 reported and 2 missing, n is 4 and
  // then 5.
  for (uint32_t n = reported + 1; n <= reported + p.record->never_reported(MISSING_MAX); n++) {
    const std::string number = std::to_string(n);
    Object o = base.start(program + "." + number, "zute." + program + ".result_" + number, "MISS");
    o.str("comment",
          "result " + number + " of the plan 1.." + std::to_string(planned) + ", never reported");
    // Each missing result repeats what went wrong with the program as a whole. With nothing to
    // tell, the excerpt is empty and the member is left out.
    o.maybe("log_excerpt", excerpt(why.empty() ? "" : "never reported: " + why));
    Object misc;
    misc.whole("tap_number", n);
    o.object("misc", misc);
    tests.push_back(o.text());
  }
}

}  // namespace

// The place of a word decides which outcomes get it: pass, fail, skip, then unknown, the order
// lava_result_word uses too.
const char* kcidb_result_status(Outcome outcome) {
  return word_for(outcome, {"PASS", "FAIL", "SKIP", "MISS"});
}

// The order of the tests decides. A failed result or a kernel that went down gives FAIL before the
// verdict is looked at, so a program that had a failed result and was then stopped is FAIL, not
// MISS.
const char* kcidb_program_status(const ProgramReport& p) {
  if (!p.record) return "MISS";
  if (p.record->tap().counted().fail > 0 || !p.record->end().kernel_down.empty()) return "FAIL";
  switch (p.verdict.result) {
    case Outcome::pass:
      return "PASS";
    case Outcome::skip:
      return "SKIP";
    default:
      break;
  }
  return p.record->end().stop_signal ? "MISS" : "ERROR";
}

const char* kcidb_boot_status(const RunReport& report) {
  if (report.started) return "PASS";
  // Neither a stop nor a run zute-run could not set up says anything of
  // the kernel, nor does a harness that failed once it ran.
  const RunEnd::How how = report.end.how;
  if (how == RunEnd::How::harness) return "ERROR";
  // FAIL is what is left over, so a new RunEnd::How counts against the kernel until it is named
  // here.
  return how == RunEnd::How::stopped || how == RunEnd::How::not_set_up ? "MISS" : "FAIL";
}

// Works on bytes: a letter of two bytes in UTF-8 becomes two '_'. The dot is replaced because it
// separates the parts of a path, and a kept one would add a level.
std::string kcidb_path_part(std::string_view name) {
  std::string part;
  for (char c : name) {
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    part += kept ? c : '_';
  }
  return part.empty() ? "_" : part;
}

std::string kcidb_compiler(std::string_view banner) {
  // "Linux version RELEASE (BUILDER) (COMPILER, LINKER) #...": the second
  // group in parentheses, up to its first comma outside parentheses.
  constexpr std::string_view HEAD = "Linux version ";
  if (!banner.starts_with(HEAD)) return "";
  // The space after RELEASE. Without one, at is npos, the loop does not run and the result is
  // empty.
  size_t at = banner.find(' ', HEAD.size());
  for (int group = 0; group < 2 && at != std::string_view::npos; group++) {
    at = banner.find_first_not_of(' ', at);
    if (at == std::string_view::npos || banner[at] != '(') return "";
    // depth counts open parentheses. In "(gcc-12 (Debian 12.2.0-14) 12.2.0, GNU ld)" the inner
    // pair takes it to 2 and back to 1, and the comma at depth 1 ends the name. Without such a
    // comma the closing parenthesis does.
    int depth = 0;
    size_t i = at;
    for (; i < banner.size(); i++) {
      depth += banner[i] == '(' ? 1 : banner[i] == ')' ? -1 : 0;
      if (group == 1 && depth == 1 && banner[i] == ',') break;
      if (depth == 0) break;
    }
    // The banner ended inside the group, so no half-read name is returned.
    if (i == banner.size()) return "";
    if (group == 1) return std::string(banner.substr(at + 1, i - at - 1));
    at = i + 1;
  }
  return "";
}

std::string kcidb_default_id(std::chrono::system_clock::time_point start,
                             const std::string& hostname) {
  time_t t = std::chrono::system_clock::to_time_t(start);
  tm utc;
  gmtime_r(&t, &utc);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch());
  char fraction[16];
  snprintf(fraction, sizeof fraction, ".%06lldZ", static_cast<long long>(micros.count() % 1000000));
  std::string host;
  // Dots stay here, unlike in kcidb_path_part, so a full host name keeps its form. An empty one
  // leaves out the '-' as well.
  for (char c : hostname) {
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.';
    host += kept ? c : '_';
  }
  return std::string(stamp) + fraction + (host.empty() ? "" : "-" + host);
}

// The accepted characters leave out ':', which kcidb_objects puts after the origin, so the first
// ':' of an id ends the origin.
std::string kcidb_origin_problem(std::string_view origin) {
  bool ok = !origin.empty();
  for (char c : origin) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
  return ok ? "" : "wants lower-case letters, digits and '_'";
}

// An empty field means that none was given and passes. The commit is checked first, and one
// problem is returned at a time.
std::string kcidb_source_problem(const KernelSource& source) {
  if (!source.commit.empty()) {
    bool ok = source.commit.size() == 40;
    for (char c : source.commit) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) return "--kcidb-commit wants the full commit hash, 40 lower-case hex digits";
  }
  if (!source.repo.empty() && (!source.repo.starts_with("https://") || source.repo.size() == 8))
    return "--kcidb-repo wants the repository's https:// URL";
  return "";
}

KcidbObjects kcidb_objects(const RunReport& report, const std::string& origin,
                           const std::string& run_id) {
  KcidbObjects objects;
  const RunInfo& info = report.info;
  // The checkout and the build share this id and the tests' ids start with it, so run_id must
  // differ between the runs of one document.
  const std::string id = origin + ":" + run_id;
  const std::string& release = info.kernel;
  std::string what =
      release.empty() ? "a kernel that did not tell its release" : "kernel " + release;
  if (!info.image.empty()) what += " (" + info.image + ")";

  Object checkout;
  checkout.str("id", id).str("origin", origin).str("comment", what);
  checkout.maybe("tree_name", info.source.tree).maybe("git_commit_hash", info.source.commit);
  checkout.maybe("git_repository_url", info.source.repo);
  checkout.maybe("git_repository_branch", info.source.branch);
  objects.checkouts.push_back(checkout.text());

  Object build_misc;
  build_misc.maybe("kernel_release", release).maybe("image", info.image);
  build_misc.maybe("config", info.config);
  build_misc.maybe("programs_architecture", info.programs_arch);
  Object build;
  build.str("id", id).str("origin", origin).str("checkout_id", id);
  std::string arch = info.arch.empty() ? kcidb_arch_name(info.machine) : info.arch;
  build.maybe("architecture", arch)
      .str("comment",
           what + (info.programs_arch.empty() ? "" : ", with " + info.programs_arch + " programs"));
  build.maybe("compiler", kcidb_compiler(info.banner));
  // Without a '/', rfind gives npos and npos + 1 wraps to 0, so the whole name is kept;
  // "/boot/config-6.1" gives "config-6.1".
  build.maybe("config_name", info.config.substr(info.config.rfind('/') + 1));
  // The kernel was built, whatever its tests say.
  build.str("status", "PASS").object("misc", build_misc);
  objects.builds.push_back(build.text());

  TestBase base{origin, info, id, environment(info)};
  if (!info.image.empty()) objects.tests.push_back(boot_test(report, base));
  for (const ProgramReport& p : report.programs) {
    objects.tests.push_back(program_test(p, base));
    result_tests(p, base, objects.tests);
  }
  return objects;
}

std::string kcidb_document(const std::vector<KcidbObjects>& runs) {
  std::string text = "{\"version\": {\"major\": 5, \"minor\": 3}";
  // member picks one of the three lists. first spans all runs, not one, so that a comma also
  // stands between the last object of a run and the first of the next.
  auto section = [&](const char* name, std::vector<std::string> KcidbObjects::*member) {
    text += std::string(",\n \"") + name + "\": [";
    bool first = true;
    for (const KcidbObjects& run : runs)
      for (const std::string& object : run.*member) {
        text += (first ? "\n  " : ",\n  ") + object;
        first = false;
      }
    text += first ? "]" : "\n ]";
  };
  section("checkouts", &KcidbObjects::checkouts);
  section("builds", &KcidbObjects::builds);
  section("tests", &KcidbObjects::tests);
  return text + "\n}\n";
}

void KcidbReport::run_ended(const RunReport& report) {
  // In the order of the labels (the command line's), whatever order the
  // runs end in.
  const unsigned long place = report.label.empty() ? 0 : std::stoul(report.label);
  // The key is a number, so label 10 comes after 2. Labels must be distinct numbers: std::stoul
  // throws where it finds none, and a repeated label would replace an entry and leave the count
  // short of runs_. With id "x", label "2" gives "x-2".
  ended_[place] =
      kcidb_objects(report, origin_, report.label.empty() ? id_ : id_ + "-" + report.label);
  // Each section of the document mixes objects of all runs, so nothing can be written before the
  // last one is in.
  if (ended_.size() < runs_) return;
  std::vector<KcidbObjects> runs;
  for (const auto& [label, objects] : ended_) runs.push_back(objects);
  std::string error;
  if (!write_whole_file(file_, kcidb_document(runs), error)) errors_.push_back(error);
}

}  // namespace zrun
