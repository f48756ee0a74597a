/*
 * Carries one program's output and end from the process runner into its record, its two results
 * files and the runner's own streams. start_run comes first: it checks the descriptor limit,
 * clears the results directory and yields the signal descriptor that run_here then takes. run_here
 * gives run_program a Recorder, which spreads each piece of output as it arrives, and closes the
 * record with program_end once the process is over. A results file that fails does not stop the
 * program; its error travels back beside the record.
 */
#include "live_run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "console.h"
#include "fd/unique_fd.h"

namespace zrun {

ResultFile::ResultFile(std::string path) : path_(std::move(path)) {
  fd_ = UniqueFd(open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd_.get() < 0) error_ = path_ + ": " + strerror(errno);
}

// Loops because write may take only part of the data. A failure replaces the descriptor with an
// empty one, so later calls do nothing and the first error stays; a failed open has the same
// effect.
void ResultFile::write(std::string_view data) {
  while (fd_.get() >= 0 && !data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so it is reported as a full disk.
      error_ = path_ + ": " + strerror(n < 0 ? errno : ENOSPC);
      fd_ = UniqueFd();
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

Recorder::Recorder(RunRecord& record, const std::string& results_dir) : record_(record) {
  if (!results_dir.empty()) {
    const std::string& name = record.program().name;
    tap_ = ResultFile(results_dir + "/" + name + ".tap");
    log_ = ResultFile(results_dir + "/" + name + ".log");
  }
}

void Recorder::output(std::string_view out, std::string_view err) {
  show(out);
  fwrite(err.data(), 1, err.size(), stderr);
  tap_.write(out);
  log_.write(err);
  record_.output(out, err);
}

// The .tap file's error goes before the .log file's, whichever came first in time.
std::string Recorder::file_error() const {
  return tap_.error().empty() ? log_.error() : tap_.error();
}

// The wait status is decoded only when it was collected. An exit with status 4 gives exit_code 4
// and signal 0; a death by SIGKILL leaves exit_code empty and sets signal 9.
ProgramEnd program_end(const ProcessEnd& end, const Limits& limits) {
  ProgramEnd p{.started = end.started,
               .start_error = end.start_error,
               .exit_code = {},
               .signal = 0,
               .timed_out = end.timed_out,
               .time_limit = limits.timeout,
               .stop_signal = end.stop_signal,
               .seconds = end.seconds,
               .leftovers = end.leftovers,
               .unkillable = end.unkillable};
  if (end.collected && WIFEXITED(end.status)) p.exit_code = WEXITSTATUS(end.status);
  if (end.collected && WIFSIGNALED(end.status)) p.signal = WTERMSIG(end.status);
  return p;
}

namespace {

// The descriptors a run may hold at once, with room to spare: the
// program's pipes and pidfd, its results files, a look into /proc and a
// pidfd for each process a program leaves behind, a booted kernel's
// console and image files, and the probes of a sanitized build (which
// take a pipe to check an address). Below this the runner could fail in
// the middle of a program, and leave it running.
constexpr rlim_t DESCRIPTORS_NEEDED = 64;

bool prepare_results_dir(const std::string& results_dir, const std::vector<Program>& programs,
                         std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(results_dir, ec);
  if (ec) {
    error = "cannot create " + results_dir + ": " + ec.message();
    return false;
  }
  std::vector<std::string> stale = {"junit.xml"};
  for (const Program& p : programs) {
    stale.push_back(p.name + ".tap");
    stale.push_back(p.name + ".log");
  }
  for (const std::string& name : stale) {
    std::string path = results_dir + "/" + name;
    // A file that does not exist is no error, which is the usual case in a new directory.
    if (unlink(path.c_str()) < 0 && errno != ENOENT) {
      error = "cannot remove " + path + " of an earlier run: " + strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<UniqueFd> start_run(const std::string& results_dir,
                                  const std::vector<Program>& programs, std::string& error) {
  rlimit limit;
  // A limit of 63 is refused and 64 passes. If the limit cannot be read, the run goes on without
  // this check.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < DESCRIPTORS_NEEDED) {
    error = "too few descriptors: the limit is " + std::to_string(limit.rlim_cur) +
            " (ulimit -n), and zute-run needs " + std::to_string(DESCRIPTORS_NEEDED) +
            " to watch, record and stop every program it starts";
    return std::nullopt;
  }
  // Done before prepare_runner, so a directory that cannot be used ends the run before the stop
  // signals are taken.
  if (!results_dir.empty() && !prepare_results_dir(results_dir, programs, error))
    return std::nullopt;
  int signal_fd = prepare_runner();
  if (signal_fd < 0) {
    error = std::string("cannot set up: ") + strerror(errno);
    return std::nullopt;
  }
  return UniqueFd(signal_fd);
}

LiveRun run_here(const Program& program, const std::string& dir, const Limits& limits,
                 int signal_fd, const std::string& results_dir) {
  LiveRun run{RunRecord(program), {}};
  // The recorder keeps a reference to run.record, so run must be built first and stay in place
  // until run_program returns.
  Recorder recorder(run.record, results_dir);
  ProcessEnd end = run_program(dir + "/" + program.name, limits, signal_fd, recorder);
  run.record.finish(program_end(end, limits));
  run.file_error = recorder.file_error();
  return run;
}

}  // namespace zrun
