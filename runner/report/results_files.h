// The results directory of --results DIR: each program's standard output
// and standard error byte for byte in NAME.tap and NAME.log as they come,
// a booted machine's whole serial console in console.log, and the run in
// junit.xml at its end. Every file is made through output_file.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fd/unique_fd.h"
#include "report/output_file.h"
#include "report/reporter.h"

namespace zrun {

// A new file dir/name that data is appended to as it comes; remembers the
// first failure.
class ResultFile {
 public:
  ResultFile() = default;
  ResultFile(const OutputDir& dir, const std::string& name);
  void write(std::string_view data);
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  UniqueFd fd_;
  std::string error_;
};

class ResultsFiles : public Reporter {
 public:
  explicit ResultsFiles(std::string dir) : path_(std::move(dir)) {}

  // Makes the directory ready before anything runs: created or checked
  // (open_results_dir), and junit.xml,
  // console.log and the NAME.tap and NAME.log of every program in programs
  // removed, so that no file of an earlier run into the same directory (of
  // a program this run leaves out or does not reach) lies beside the new
  // report; other files stay. On failure returns false with why in error.
  bool prepare(const std::vector<Program>& programs, std::string& error);
  const std::string& path() const { return path_; }

  void program_started(const Program& program) override;
  void program_output(const Program& program, std::string_view out, std::string_view err) override;
  void console(std::string_view bytes) override;
  void run_ended(const RunReport& report) override;
  std::vector<std::string> errors() const override;

 private:
  void keep(const ResultFile& file);
  ResultFile create(const std::string& name) const;

  std::string path_;
  std::optional<OutputDir> dir_;  // once prepared
  ResultFile tap_, log_, console_;
  bool console_open_ = false;
  std::vector<std::string> errors_;
};

}  // namespace zrun
