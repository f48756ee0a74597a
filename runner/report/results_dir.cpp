/*
 * Turns a results directory back into a RecordedRun and compares two of them. read_results_dir
 * parses junit.xml into a libxml2 tree and walks its testsuite elements; for each, read_suite
 * gathers the verdict, kernel and message, and read_tap replays the program's stream through
 * TapChecker to recover the single results. One bad suite or unreadable stream discards the whole
 * run, so a comparison never works on half of one. compare_dirs reads both directories this way
 * and turns the differences into text or JSON and an exit code.
 */
#include "report/results_dir.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "base/file_reader.h"
#include "judge/tap_check.h"
#include "report/junit.h"

namespace zrun {
namespace {

using Doc = std::unique_ptr<xmlDoc, void (*)(xmlDoc*)>;

// The type is tested first because children also include text nodes, such as the whitespace
// between elements.
bool named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE &&
         strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Keeps a missing attribute (nothing) apart from an empty one (""). xmlGetProp returns an
// allocated string that the caller must free, so it is copied before xmlFree.
std::optional<std::string> attribute(xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!value) return std::nullopt;
  std::string text = reinterpret_cast<const char*>(value);
  xmlFree(value);
  return text;
}

// A testsuite's name, verdict and kernel, and the message of the test case
// named after the program (why it failed, or skipped as a whole).
struct Suite {
  std::string name;
  // Both stay absent when the property is missing; read_results_dir takes a missing result as a
  // program that did not run, and a missing kernel as an error.
  std::optional<std::string> result, kernel;
  std::string message;
};

Suite read_suite(xmlNode* suite) {
  Suite s{attribute(suite, "name").value_or(""), std::nullopt, std::nullopt, ""};
  for (xmlNode* child = suite->children; child; child = child->next) {
    if (named(child, "properties")) {
      for (xmlNode* p = child->children; p; p = p->next) {
        if (!named(p, "property")) continue;
        std::string name = attribute(p, "name").value_or("");
        if (name == "program.result") s.result = attribute(p, "value");
        if (name == "kernel.release") s.kernel = attribute(p, "value");
      }
    } else if (named(child, "testcase") && attribute(child, "name") == s.name &&
               attribute(child, "classname") == s.name) {
      for (xmlNode* c = child->children; c; c = c->next)
        if (named(c, "failure") || named(c, "skipped"))
          s.message = attribute(c, "message").value_or("");
    }
  }
  return s;
}

// The name becomes part of a path opened relative to the results directory, so a slash could lead
// out of it. The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be -61, below
// ' ', and be rejected; as unsigned it is 195 and passes.
bool file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
  });
}

// Matches against verdict_word itself, so the words accepted here follow the ones it gives; any
// other word returns nothing, which the caller reports as an error.
std::optional<Outcome> seen_of_verdict(const std::string& result) {
  for (Outcome o : {Outcome::pass, Outcome::fail, Outcome::skip, Outcome::not_run})
    if (result == verdict_word(o)) return plain(o);
  return std::nullopt;
}

// The results of one program's TAP stream, dir/file, added to run.
bool read_tap(int dirfd, const std::string& dir, const std::string& file,
              const std::string& program, RecordedRun& run, std::string& error) {
  std::string why;
  std::optional<std::string> text = read_regular_file(dirfd, file, RESULTS_FILE_MAX, why);
  if (!text) {
    error = "cannot read " + dir + "/" + file + ": " + why;
    return false;
  }
  TapChecker tap;
  std::string_view rest = *text;
  // Feeds the stream line by line without line ends. For "ok 1\nok 2" the first pass feeds "ok 1"
  // and drops 5 bytes; the second finds no line end, feeds "ok 2" and empties rest. A final line
  // end adds no extra empty line.
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    tap.feed(std::string(rest.substr(0, nl)));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  tap.finish();
  std::vector<std::string> names = unique_test_names(tap.results());
  // names runs parallel to tap.results(): names[i] is the unique name of result i.
  for (size_t i = 0; i < names.size(); i++) {
    const TapResult& r = tap.results()[i];
    run.results.push_back({program, names[i], plain(r.outcome), r.reason});
  }
  return true;
}

}  // namespace

std::optional<RecordedRun> read_results_dir(const std::string& dir, std::string& error) {
  std::string why;
  UniqueFd dirfd = open_directory(dir, why);
  if (dirfd.get() < 0) {
    error = dir + ": " + why;
    return std::nullopt;
  }
  std::string xml = dir + "/junit.xml";
  const std::string not_results =
      xml + ": missing or not XML (not a results directory of zute-run --results?)";
  std::optional<std::string> text =
      read_regular_file(dirfd.get(), "junit.xml", RESULTS_FILE_MAX, why);
  if (!text) {
    // Relies on errno as read_regular_file left it, so nothing that could change it may come
    // between the two.
    error = errno == ENOENT ? not_results : "cannot read " + xml + ": " + why;
    return std::nullopt;
  }
  // No network, no entity expansion, no DTD loading: the file is data.
  Doc doc(xmlReadMemory(text->data(), static_cast<int>(text->size()), xml.c_str(), nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
          xmlFreeDoc);
  if (!doc) {
    error = not_results;
    return std::nullopt;
  }
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root || !named(root, "testsuites")) {
    error = xml + ": not a JUnit report (no testsuites element)";
    return std::nullopt;
  }
  RecordedRun run{dir, "", {}};
  std::set<std::string> programs;
  // A complaint names the file and a line, never what the line says: the
  // file may be one its reader was not meant to see.
  auto at = [&xml](xmlNode* node) { return xml + ":" + std::to_string(xmlGetLineNo(node)) + ": "; };
  for (xmlNode* node = root->children; node; node = node->next) {
    if (!named(node, "testsuite")) continue;
    Suite s = read_suite(node);
    if (!file_name(s.name)) {
      error = at(node) + "a testsuite whose name is not a program name";
      return std::nullopt;
    }
    // zute-run writes each program once; a second one would be read again
    // with its stream, as often as it is listed.
    if (!programs.insert(s.name).second) {
      error = at(node) + "a second testsuite of the same program";
      return std::nullopt;
    }
    if (!s.kernel) {
      error = at(node) + "a testsuite without a kernel.release property";
      return std::nullopt;
    }
    // The first suite's release stands for the whole run; later ones must have the property but
    // are not compared with it.
    if (run.kernel.empty()) run.kernel = *s.kernel;
    // A program the run did not get to has no verdict and no stream.
    std::optional<Outcome> own = seen_of_verdict(s.result.value_or("NOTRUN"));
    if (!own) {
      error = at(node) + "a testsuite whose verdict is none of zute-run's";
      return std::nullopt;
    }
    // A verdict makes the stream mandatory: if NAME.tap cannot be read, the whole read fails.
    if (s.result && !read_tap(dirfd.get(), dir, s.name + ".tap", s.name, run, error))
      return std::nullopt;
    // The empty test name marks the program's own verdict, added after its single results.
    run.results.push_back({s.name, "", *own, s.message});
  }
  // Still empty when no testsuite was found, since each one accepted has to carry a kernel.
  if (run.kernel.empty()) {
    error = xml + ": no programs";
    return std::nullopt;
  }
  return run;
}

int compare_dirs(const std::string& old_dir, const std::string& new_dir, bool json,
                 std::string& output, std::string& error) {
  std::optional<RecordedRun> before = read_results_dir(old_dir, error);
  // Returns before output is touched, leaving the reason from read_results_dir in error.
  if (!before) return 2;
  std::optional<RecordedRun> after = read_results_dir(new_dir, error);
  if (!after) return 2;
  std::vector<Difference> differences = compare_runs(*before, *after);
  output = json ? compare_json(*before, *after, differences)
                : compare_text(*before, *after, differences);
  return has_regression(differences) ? 1 : 0;
}

}  // namespace zrun
