/*
 * Builds the JUnit report of a run in two stages. junit_run turns a RunReport into plain data,
 * calling junit_suite for each program, which makes the cases from the record and lets mark apply
 * the expectations. write_junit then sends that data through Out into a libxml2 writer and hands
 * the finished bytes to write_whole_file. Totals are counted from the cases while writing, so each
 * case must have its final outcome by then.
 */
#include "report/junit.h"

#include <libxml/xmlwriter.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "base/time.h"
#include "report/output_file.h"

namespace zrun {

namespace {

// Freeing the writer also flushes what it still holds into its buffer, so the buffer must outlive
// it.
struct WriterDeleter {
  void operator()(xmlTextWriter* w) const { xmlFreeTextWriter(w); }
};
using Writer = std::unique_ptr<xmlTextWriter, WriterDeleter>;

// Only changes the pointer's type to the unsigned characters libxml2 takes; the string itself must
// last until the call returns.
const xmlChar* x(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// Collects the first libxml2 failure; later calls do nothing once one failed.
class Out {
 public:
  explicit Out(xmlTextWriter* w) : w_(w) {}
  bool ok() const { return ok_; }

  void start(const char* element) { check(xmlTextWriterStartElement(w_, x(element))); }
  void end() { check(xmlTextWriterEndElement(w_)); }
  void attribute(const char* name, std::string_view value) {
    if (ok_) check(xmlTextWriterWriteAttribute(w_, x(name), x(xml_text(value).c_str())));
  }
  void attribute(const char* name, unsigned value) { attribute(name, std::to_string(value)); }
  void seconds(double value) {
    char text[32];
    // Three decimals, so 1.5 becomes "1.500".
    snprintf(text, sizeof text, "%.3f", value);
    attribute("time", text);
  }
  void text(std::string_view value) {
    if (ok_ && !value.empty()) check(xmlTextWriterWriteString(w_, x(xml_text(value).c_str())));
  }
  // An element holding only text, left out when the text is empty.
  void text_element(const char* element, std::string_view value) {
    if (value.empty()) return;
    start(element);
    text(value);
    end();
  }
  // The writer functions return -1 on failure and otherwise zero or a byte count, so zero is no
  // error.
  void check(int rc) {
    if (rc < 0) ok_ = false;
  }

 private:
  xmlTextWriter* w_;
  bool ok_ = true;
};

// Totals for one suite, or for the whole document when every suite is added to the same object.
// Passes have no count of their own: three cases with one failure and one skip give tests 3,
// failures 1, skipped 1.
struct Counts {
  unsigned tests = 0, failures = 0, skipped = 0;
  void add(const JunitSuite& suite) {
    for (const JunitCase& c : suite.cases) {
      tests++;
      if (c.outcome == Outcome::fail) failures++;
      if (c.outcome == Outcome::skip) skipped++;
    }
  }
  void write(Out& out) const {
    out.attribute("tests", tests);
    out.attribute("failures", failures);
    // A constant: no outcome is written as an error element, since whatever went wrong is a
    // failure here.
    out.attribute("errors", 0u);
    out.attribute("skipped", skipped);
  }
};

// The writer streams its output, so an element's attributes must all be written before its first
// child or text. A new attribute belongs above the failure and skipped elements.
void write_case(Out& out, const JunitCase& c) {
  out.start("testcase");
  out.attribute("name", c.name);
  out.attribute("classname", c.classname);
  out.seconds(c.seconds);
  if (c.outcome == Outcome::fail) {
    out.start("failure");
    out.attribute("message", c.message);
    out.text(c.text);
    out.end();
  } else if (c.outcome == Outcome::skip) {
    out.start("skipped");
    out.attribute("message", c.message);
    if (!c.text.empty()) out.text(c.text);
    out.end();
  }
  out.text_element("system-out", c.out);
  out.text_element("system-err", c.err);
  out.end();
}

void write_suite(Out& out, const JunitSuite& suite) {
  // Counted before the element opens, because the totals are attributes and come ahead of the
  // cases they count.
  Counts counts;
  counts.add(suite);
  out.start("testsuite");
  out.attribute("name", suite.name);
  counts.write(out);
  out.seconds(suite.seconds);
  out.attribute("timestamp", suite.timestamp);
  out.attribute("hostname", suite.hostname);
  if (!suite.properties.empty()) {
    out.start("properties");
    for (const auto& [name, value] : suite.properties) {
      out.start("property");
      out.attribute("name", name);
      out.attribute("value", value);
      out.end();
    }
    out.end();
  }
  for (const JunitCase& c : suite.cases) write_case(out, c);
  out.text_element("system-out", suite.out);
  out.text_element("system-err", suite.err);
  out.end();
}

}  // namespace

bool write_junit(const OutputDir& dir, const std::string& name, const JunitRun& run,
                 std::string& error) {
  // The document is built in memory, then written with every write checked.
  std::unique_ptr<xmlBuffer, void (*)(xmlBuffer*)> buffer(xmlBufferCreate(), xmlBufferFree);
  if (!buffer) {
    error = "out of memory";
    return false;
  }
  // The writer borrows the buffer. Being declared after it, it is destroyed first on an early
  // return.
  Writer writer(xmlNewTextWriterMemory(buffer.get(), 0));
  if (!writer) {
    error = "out of memory";
    return false;
  }
  Out out(writer.get());
  out.check(xmlTextWriterSetIndent(writer.get(), 1));
  out.check(xmlTextWriterSetIndentString(writer.get(), x("  ")));
  out.check(xmlTextWriterStartDocument(writer.get(), nullptr, "UTF-8", nullptr));
  Counts counts;
  // A first pass over all suites, needed because the root element carries the totals of everything
  // inside it.
  for (const JunitSuite& suite : run.suites) counts.add(suite);
  out.start("testsuites");
  out.attribute("name", run.name);
  counts.write(out);
  out.seconds(run.seconds);
  out.attribute("timestamp", run.timestamp);
  for (const JunitSuite& suite : run.suites) write_suite(out, suite);
  out.end();
  out.check(xmlTextWriterEndDocument(writer.get()));
  // Until this point the buffer may lack the end of the document, so its length and content are
  // read only afterwards. Out still holds the old pointer, and from here on only ok() may be
  // called on it.
  writer.reset();  // flushes into the buffer
  // Checked before anything goes to write_whole_file, so a document that could not be built is not
  // written in part.
  if (!out.ok()) {
    error = "libxml2 could not build the document";
    return false;
  }

  size_t size = static_cast<size_t>(xmlBufferLength(buffer.get()));
  return write_whole_file(
      dir, name,
      std::string_view(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())), size), error);
}

}  // namespace zrun

namespace zrun {
namespace {

std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : separator) + p;
  return text;
}

JunitCase result_case(const std::string& program, const CaseRecord& r) {
  JunitCase c{.name = test_name(r.result),
              .classname = program,
              .seconds = r.seconds,
              .outcome = plain(r.result.outcome),
              .message = result_message(r),
              .text = {},
              .out = r.out,
              .err = r.err};
  // A failed case shows its standard error as the text of the failure and not a second time as
  // system-err. The clear is needed because a moved-from string has no fixed content.
  if (c.outcome == Outcome::fail) {
    c.text = std::move(c.err);
    c.err.clear();
  }
  return c;
}

// A failure the expectations knew is a skipped case for Jenkins and GitLab,
// not a failure, and keeps its text; a regression names the expectation it
// broke.
void mark(JunitCase& c, const Judged& j) {
  // Passes and skips keep their outcome and message, whatever the expectations said of them.
  if (c.outcome != Outcome::fail) return;
  // A failure classed as_expected must come with its expectation in by, which is read here without
  // a test. Any other failure may have none, and then keeps its message unchanged.
  if (j.kind == Class::as_expected) {
    c.outcome = Outcome::skip;
    c.message = "known failure (" + where(*j.by) + "): " + c.message;
  } else if (j.by) {
    c.message = std::string("regression (expected ") + expected_word(*j.by) + ", " + where(*j.by) +
                "): " + c.message;
  }
}

}  // namespace

JunitSuite junit_suite(const ProgramReport& p, const RunInfo& run,
                       const std::vector<std::string>& expect_files) {
  const std::string& name = p.program.name;
  const Verdict& v = p.verdict;
  // Null when the program has no record. The suite then takes the run's start as its timestamp and
  // goes without the program's description, result and exit properties.
  const RunRecord* record = p.record ? &*p.record : nullptr;
  JunitSuite suite{
      .name = name,
      .timestamp = utc_time(record ? record->started() : run.start, false),
      .hostname = run.hostname,
      .seconds = v.seconds,
      .properties = {{"kernel.release", run.kernel}, {"run.start", utc_time(run.start, true)}},
      .cases = {},
      .out = {},
      .err = {}};
  if (record) {
    suite.properties.insert(suite.properties.end(), {{"program.description", p.program.description},
                                                     {"program.result", verdict_word(v.result)},
                                                     {"program.exit", v.exit_text}});
    // One case per record entry, in the same order; the marking below pairs them by index.
    for (const CaseRecord& r : record->cases()) suite.cases.push_back(result_case(name, r));
  }
  for (const std::string& file : expect_files)
    suite.properties.emplace_back("expectations.file", file);
  // What the program as a whole did wrong, its whole-program skip, or that
  // it did not run, is a test case of its own named after it; it also takes
  // the output that followed the last result.
  if (std::optional<Outcome> whole = whole_program_outcome(record, v)) {
    JunitCase c{.name = name,
                .classname = name,
                .seconds = v.seconds,
                .outcome = plain(*whole),
                .message = whole_program_message(v),
                .text = plain(*whole) == Outcome::fail ? join(v.problems, "\n") + "\n" : "",
                .out = record ? record->trailing_out() : "",
                .err = record ? record->trailing_err() : ""};
    // The kernel's own account of going down under it.
    if (record && !record->end().kernel_down.empty())
      c.text += "\n" + join(record->end().kernel_down, "\n") + "\n";
    suite.cases.push_back(std::move(c));
  } else if (record) {
    // With no whole-program case to take it, the output after the last result goes to the suite
    // itself, so it appears in one place and not in both.
    suite.out = record->trailing_out();
    suite.err = record->trailing_err();
  }
  if (p.judged) {
    // Judged results line up with the cases by index, which holds because the whole-program case
    // is added after them. The verdict on the program itself goes to the last case, so it must be
    // set only when that case was added.
    for (size_t i = 0; i < p.judged->results.size() && i < suite.cases.size(); i++)
      mark(suite.cases[i], p.judged->results[i]);
    if (p.judged->itself) mark(suite.cases.back(), *p.judged->itself);
  }
  return suite;
}

JunitRun junit_run(const RunReport& report) {
  JunitRun run{.name = "zute",
               .timestamp = utc_time(report.info.start, false),
               .seconds = report.seconds,
               .suites = {}};
  // Without expectations the list is empty and the suites get no expectations.file property.
  std::vector<std::string> files =
      report.expect ? report.expect->files() : std::vector<std::string>{};
  for (const ProgramReport& p : report.programs)
    run.suites.push_back(junit_suite(p, report.info, files));
  // A kernel that did not boot, or could not run the suite, and a run the
  // harness could not set up or lost before the suite ran, is a failed case
  // of its own, so that CI shows the cause and not only its effects.
  const RunEnd& end = report.end;
  if (end.how == RunEnd::How::not_booted || end.how == RunEnd::How::no_suite ||
      end.how == RunEnd::How::not_set_up || (end.how == RunEnd::How::harness && !report.started)) {
    // The kernel's own lines come first, then the message, then the console's last lines. The
    // message is also the failure's attribute, so it can be read without opening the text.
    std::string text;
    for (const std::string& line : end.kernel_lines) text += line + "\n";
    text += end.message + "\n";
    for (const std::string& line : end.last_lines) text += line + "\n";
    // Added as a suite like any program's, so write_junit counts it and the document's totals go
    // up by one test and one failure.
    run.suites.push_back({.name = "boot",
                          .timestamp = utc_time(report.info.start, false),
                          .hostname = report.info.hostname,
                          .seconds = report.seconds,
                          .properties = {{"kernel.release", report.info.kernel},
                                         {"run.start", utc_time(report.info.start, true)}},
                          .cases = {{.name = "boot",
                                     .classname = "boot",
                                     .seconds = report.seconds,
                                     .outcome = Outcome::fail,
                                     .message = end.message,
                                     .text = text,
                                     .out = {},
                                     .err = {}}},
                          .out = {},
                          .err = {}});
  }
  return run;
}

}  // namespace zrun
