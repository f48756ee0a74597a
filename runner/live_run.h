// Running one program on this machine into a record: its output is shown
// as it comes (standard output on the runner's, standard error on the
// runner's), kept byte for byte in DIR/NAME.tap and DIR/NAME.log when a
// results directory is named, and fed to the program's record.
#pragma once

#include <string>
#include <vector>

#include "process.h"
#include "program_list.h"
#include "run_record.h"

namespace zrun {

struct LiveRun {
  RunRecord record;
  std::string file_error;  // the first failure to keep its output, if any
};

// Makes results_dir ready for a run: creates it, and removes junit.xml and
// the NAME.tap and NAME.log of every program in programs, so that no file
// of an earlier run into the same directory (of a program this run leaves
// out or does not reach) lies beside the new report. Other files stay. On
// failure says why in error.
bool prepare_results_dir(const std::string& results_dir, const std::vector<Program>& programs,
                         std::string& error);

// Runs dir/NAME (see run_program). results_dir may be empty.
LiveRun run_here(const Program& program, const std::string& dir, const Limits& limits,
                 int signal_fd, const std::string& results_dir);

// How a process ended, in the terms of a record.
ProgramEnd program_end(const ProcessEnd& end, const Limits& limits);

}  // namespace zrun
