/*
 * Sets up what the runner's tests run and turns what comes out into values they can compare. One
 * part writes a directory of fixture programs and reads its list back; another parses the console
 * summary into rows and notes. The rest examines result files, through libxml2 for XPath queries
 * and through child processes for schema checks. Failures mostly come back as text that is not
 * empty, so a plain comparison in a test shows them.
 */
#include "runner_helpers.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/support.h"

namespace zrt {

// A name in missing is still listed but gets no file, which makes a listed program that cannot be
// found.
void make_fixture_dir(const std::string& dir, const std::vector<std::string>& names,
                      const std::vector<std::string>& missing) {
  std::ofstream list(dir + "/programs.list");
  for (const std::string& name : names) {
    list << name << "\tfixture case " << name << "\n";
    bool absent = std::find(missing.begin(), missing.end(), name) != missing.end();
    // All names link to one binary. create_symlink throws if the link exists, so dir must not hold
    // it yet.
    if (!absent) std::filesystem::create_symlink(zt::test_program("tap_fixture"), dir + "/" + name);
  }
}

std::string runner() { return zt::program("zute-run"); }

std::vector<std::string> program_names(const std::string& dir) {
  std::vector<std::string> names;
  // A line without a tab is kept whole, as find then gives npos.
  for (const std::string& line : zt::lines(zt::read_file(dir + "/programs.list")))
    if (!line.empty()) names.push_back(line.substr(0, line.find('\t')));
  return names;
}

// Skips everything before "# ==== summary", so program output that looks like a row is not
// counted.
Summary parse_summary(const std::string& output) {
  static const std::regex row(
      R"(# (\S+) +(\S+) +(\d+) +(\d+) +(\d+) +(\d+) +(\d+) +(\d+) +(\S+) +[0-9.]+)");
  Summary s;
  bool in_summary = false;
  for (const std::string& line : zt::lines(output)) {
    if (line == "# ==== summary") {
      in_summary = true;
      continue;
    }
    if (!in_summary) continue;
    std::smatch m;
    if (std::regex_match(line, m, row) && m[1] != "program") {
      SummaryRow r{m[2], {}, m[9]};
      // Groups 3 to 8 are the six count columns; group 9 may be "-", so it stays text.
      for (int i = 3; i <= 8; i++) r.counts.push_back(static_cast<unsigned>(std::stoul(m[i])));
      s.order.push_back(m[1]);
      s.rows[m[1]] = r;
      continue;
    }
    if (line.starts_with("# ==== ")) {
      s.last_line = line;
      continue;
    }
    // Notes are matched only to programs whose row came earlier.
    for (const std::string& name : s.order) {
      std::string prefix = "# " + name + ": ";
      if (line.starts_with(prefix)) s.notes[name].push_back(line.substr(prefix.size()));
    }
  }
  return s;
}

// An unreadable file leaves doc_ null, which eval and the destructor both allow for.
Junit::Junit(const std::string& path) : doc_(xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET)) {}

Junit::~Junit() {
  if (doc_) xmlFreeDoc(doc_);
}

std::string Junit::eval(const std::string& xpath) const {
  if (!doc_) return "(no document)";
  xmlXPathContext* ctx = xmlXPathNewContext(doc_);
  xmlXPathObject* value =
      xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), ctx);
  std::string text = "(bad XPath)";
  if (value) {
    xmlChar* s = xmlXPathCastToString(value);
    // Copies the text before libxml2's string is freed.
    text = reinterpret_cast<const char*>(s);
    xmlFree(s);
    xmlXPathFreeObject(value);
  }
  xmlXPathFreeContext(ctx);
  return text;
}

// Throws if eval answers with one of its error texts, as they hold no number.
int Junit::count(const std::string& xpath) const { return std::stoi(eval("count(" + xpath + ")")); }

std::string schema_problems(const std::string& path) {
  zt::RunResult r = zt::run({"/usr/bin/xmllint", "--noout", "--schema",
                             std::string(ZUTE_SOURCE_DIR) + "/tests/runner/junit.xsd", path});
  if (r.exit_code() == 0) return "";
  // The fallback keeps a silent failure from reading as "", which means valid.
  return r.err.empty() ? "xmllint failed" : r.err;
}

KcidbCheck check_kcidb(const std::string& path) {
  const std::string source = ZUTE_SOURCE_DIR;
  zt::RunResult r = zt::run(
      {source + "/tests/kcidb/check-kcidb", source + "/tests/kcidb/kcidb.schema.v5.3.json", path});
  KcidbCheck c{zt::lines(r.out), r.err};
  // Drops the empty entry that may follow the last line.
  if (!c.tests.empty() && c.tests.back().empty()) c.tests.pop_back();
  if (r.exit_code() != 0 && c.problems.empty()) c.problems = "check-kcidb failed";
  return c;
}

}  // namespace zrt
