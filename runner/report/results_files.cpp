#include "report/results_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "report/junit.h"

namespace zrun {

bool write_whole_file(const std::string& path, std::string_view data, std::string& error) {
  std::string temporary = path + ".tmp";
  FILE* file = fopen(temporary.c_str(), "we");
  if (!file) {
    error = "cannot create " + temporary + ": " + strerror(errno);
    return false;
  }
  bool written = fwrite(data.data(), 1, data.size(), file) == data.size();
  int write_errno = errno;
  if (fclose(file) != 0 && written) {
    written = false;
    write_errno = errno;
  }
  if (!written || rename(temporary.c_str(), path.c_str()) < 0) {
    error = (written ? "cannot rename " + temporary + " to " + path : "cannot write " + temporary) +
            ": " + strerror(written ? errno : write_errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

ResultFile::ResultFile(std::string path) : path_(std::move(path)) {
  fd_ = UniqueFd(open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd_.get() < 0) error_ = path_ + ": " + strerror(errno);
}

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
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) {
    error = "cannot create " + dir_ + ": " + ec.message();
    return false;
  }
  // Found out now, not after the run: a directory the runner cannot write.
  std::string probe = dir_ + "/.zute-write-check-" + std::to_string(getpid());
  UniqueFd fd(open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    error = "cannot write in " + dir_ + ": " + strerror(errno);
    return false;
  }
  unlink(probe.c_str());
  std::vector<std::string> stale = {"junit.xml", "console.log"};
  for (const Program& p : programs) {
    stale.push_back(p.name + ".tap");
    stale.push_back(p.name + ".log");
  }
  for (const std::string& name : stale) {
    std::string path = dir_ + "/" + name;
    if (unlink(path.c_str()) < 0 && errno != ENOENT) {
      error = "cannot remove " + path + " of an earlier run: " + strerror(errno);
      return false;
    }
  }
  return true;
}

void ResultsFiles::keep(const ResultFile& file) {
  if (!file.error().empty()) errors_.push_back(file.error());
}

void ResultsFiles::program_started(const Program& program) {
  keep(tap_);
  keep(log_);
  tap_ = ResultFile(dir_ + "/" + program.name + ".tap");
  log_ = ResultFile(dir_ + "/" + program.name + ".log");
}

void ResultsFiles::program_output(const Program&, std::string_view out, std::string_view err) {
  tap_.write(out);
  log_.write(err);
}

void ResultsFiles::console(std::string_view bytes) {
  if (!console_open_) console_ = ResultFile(dir_ + "/console.log");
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
  if (!write_junit(dir_ + "/junit.xml", junit_run(report), error)) errors_.push_back(error);
}

std::vector<std::string> ResultsFiles::errors() const { return errors_; }

}  // namespace zrun
