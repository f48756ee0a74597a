// Helpers for the runner's tests: program directories
// made of the TAP fixture, the runner's summary, and reading junit.xml.
#pragma once

#include <libxml/tree.h>

#include <map>
#include <string>
#include <vector>

namespace zrt {

// Fills dir with a programs.list naming every program in names, each a link
// to the TAP fixture (which acts out the case its name names), except those
// in missing, which are listed but not there.
void make_fixture_dir(const std::string& dir, const std::vector<std::string>& names,
                      const std::vector<std::string>& missing = {});

std::string runner();

// The program names in dir/programs.list, in order.
std::vector<std::string> program_names(const std::string& dir);

// The runner's summary: one row per program, and the lines about each
// program that follow the table ("# NAME: text" gives "text").
struct SummaryRow {
  std::string result;
  std::vector<unsigned> counts;  // pass fail xfail xpass skip error
  std::string exit;
};
struct Summary {
  std::vector<std::string> order;
  std::map<std::string, SummaryRow> rows;
  std::map<std::string, std::vector<std::string>> notes;
  std::string last_line;
};
Summary parse_summary(const std::string& runner_output);

// junit.xml, read with libxml2 and queried with XPath.
class Junit {
 public:
  explicit Junit(const std::string& path);
  ~Junit();
  Junit(const Junit&) = delete;
  Junit& operator=(const Junit&) = delete;
  bool loaded() const { return doc_ != nullptr; }
  // The XPath expression's value as a string (number() and count() as well).
  std::string eval(const std::string& xpath) const;
  int count(const std::string& xpath) const;

 private:
  xmlDoc* doc_;
};

// tests/kcidb/check-kcidb on a KCIDB report: its "PATH STATUS" line per
// test, and its complaints (empty when the file validates against the
// KCIDB 5.3 schema and its objects link up).
struct KcidbCheck {
  std::vector<std::string> tests;
  std::string problems;
};
KcidbCheck check_kcidb(const std::string& path);

// xmllint's complaints when path does not validate against the JUnit schema
// of these tests; empty when it validates.
std::string schema_problems(const std::string& path);

}  // namespace zrt
