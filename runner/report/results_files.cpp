/*
 * Writes a run's output into its results directory as the events arrive. prepare must succeed
 * first, since create hands out files that ignore writes until dir_ is set. Each program start
 * swaps in a new pair of files, and the errors of the old pair are collected before they are
 * replaced; run_ended collects the last ones and then writes junit.xml.
 */
#include "report/results_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "report/junit.h"

namespace zrun {

ResultFile::ResultFile(const OutputDir& dir, const std::string& name)
    : path_(dir.path + "/" + name), fd_(create_file(dir, name)) {
  if (fd_.get() < 0) error_ = path_ + ": " + strerror(errno);
}

// Loops because write may take only part of the data. On failure the descriptor is closed, so
// later calls do nothing and the first error stands.
void ResultFile::write(std::string_view data) {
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

bool ResultsFiles::prepare(const std::vector<Program>& programs, std::string& error) {
  dir_ = open_results_dir(path_, "--results", error);
  if (!dir_) return false;
  std::vector<std::string> stale = {"junit.xml", "console.log"};
  for (const Program& p : programs) {
    stale.push_back(p.name + ".tap");
    stale.push_back(p.name + ".log");
  }
  // Leftovers have to go also because create_file uses O_EXCL and would fail with EEXIST on them.
  // A name already absent is fine.
  for (const std::string& name : stale) {
    if (unlinkat(dir_->fd.get(), name.c_str(), 0) < 0 && errno != ENOENT) {
      error = "cannot remove " + path_ + "/" + name + " of an earlier run: " + strerror(errno);
      dir_.reset();
      return false;
    }
  }
  return true;
}

ResultFile ResultsFiles::create(const std::string& name) const {
  // Only a prepared directory is written in.
  if (!dir_) return ResultFile();
  return ResultFile(*dir_, name);
}

void ResultsFiles::keep(const ResultFile& file) {
  if (!file.error().empty()) errors_.push_back(file.error());
}

void ResultsFiles::program_started(const Program& program) {
  keep(tap_);
  keep(log_);
  tap_ = create(program.name + ".tap");
  log_ = create(program.name + ".log");
}

void ResultsFiles::program_output(const Program&, std::string_view out, std::string_view err) {
  tap_.write(out);
  log_.write(err);
}

void ResultsFiles::console(std::string_view bytes) {
  // The flag is set even if creation failed, so console.log is tried once and its error reported
  // once.
  if (!console_open_) console_ = create("console.log");
  console_open_ = true;
  console_.write(bytes);
}

void ResultsFiles::run_ended(const RunReport& report) {
  keep(tap_);
  keep(log_);
  keep(console_);
  tap_ = ResultFile();
  log_ = ResultFile();
  console_ = ResultFile();
  std::string error;
  if (dir_ && !write_junit(*dir_, "junit.xml", junit_run(report), error)) errors_.push_back(error);
}

std::vector<std::string> ResultsFiles::errors() const { return errors_; }

}  // namespace zrun
