// Running one program on this machine into a record: its output is shown
// as it comes (standard output on the runner's, standard error on the
// runner's), kept byte for byte in DIR/NAME.tap and DIR/NAME.log when a
// results directory is named, and fed to the program's record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fd/unique_fd.h"
#include "process.h"
#include "program_list.h"
#include "run_record.h"

namespace zrun {

// Appends data to a results file; remembers the first failure.
class ResultFile {
 public:
  ResultFile() = default;
  explicit ResultFile(std::string path);
  void write(std::string_view data);
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  UniqueFd fd_;
  std::string error_;
};

// Shows a program's output as it comes, keeps it in DIR/NAME.tap and
// DIR/NAME.log (when results_dir is not empty) and feeds it to its record.
class Recorder : public OutputSink {
 public:
  Recorder(RunRecord& record, const std::string& results_dir);
  void output(std::string_view out, std::string_view err) override;
  // The first failure to keep the output, if any.
  std::string file_error() const;

 private:
  RunRecord& record_;
  ResultFile tap_, log_;
};

struct LiveRun {
  RunRecord record;
  std::string file_error;  // the first failure to keep its output, if any
};

// What every run does before its first program, here or in a booted
// kernel. The descriptor limit must leave the runner room for its work
// (64): a run that could run out in the middle of a program is refused
// before it starts one. When results_dir is not empty it is made ready: created, and
// junit.xml and the NAME.tap and NAME.log of every program in programs
// removed, so that no file of an earlier run into the same directory (of a
// program this run leaves out or does not reach) lies beside the new
// report; other files stay. Then the stop signals are taken
// (prepare_runner). Returns their descriptor, or nothing with the reason
// in error.
std::optional<UniqueFd> start_run(const std::string& results_dir,
                                  const std::vector<Program>& programs, std::string& error);

// Runs dir/NAME (see run_program). results_dir may be empty.
LiveRun run_here(const Program& program, const std::string& dir, const Limits& limits,
                 int signal_fd, const std::string& results_dir);

// How a process ended, in the terms of a record.
ProgramEnd program_end(const ProcessEnd& end, const Limits& limits);

}  // namespace zrun
