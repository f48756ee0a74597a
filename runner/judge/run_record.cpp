#include "judge/run_record.h"

#include <algorithm>
#include <ctime>
#include <utility>

namespace zrun {

RunRecord::RunRecord(Program program, std::chrono::system_clock::time_point started)
    : program_(std::move(program)),
      started_(started),
      begun_(Clock::now()),
      last_(begun_),
      ended_(begun_) {}

void RunRecord::output(std::string_view out, std::string_view err) {
  bool err_placed = false;
  partial_.append(out);
  size_t start = 0, nl;
  while ((nl = partial_.find('\n', start)) != std::string::npos) {
    line(std::string_view(partial_).substr(start, nl - start), err, err_placed);
    start = nl + 1;
  }
  partial_.erase(0, start);
  if (!err_placed) pending_err_.append(err);
}

// A program that ends with a skip result and the skipped status has skipped
// the rest of its plan.
void RunRecord::finish(const ProgramEnd& end) {
  end_ = end;
  if (!partial_.empty()) {
    std::string_view none;
    bool placed = true;
    line(partial_, none, placed);
    partial_.clear();
  }
  const std::vector<TapResult>& results = checker_.results();
  rest_skipped_ = end.exit_code == 4 && !results.empty() && results.back().outcome == Outcome::skip;
  checker_.finish(rest_skipped_);
  ended_ = Clock::now();
}

uint32_t RunRecord::never_reported(uint32_t max) const {
  uint32_t planned = checker_.plan().value_or(0);
  if (rest_skipped_ || planned <= cases_.size()) return 0;
  return std::min(max, planned - static_cast<uint32_t>(cases_.size()));
}

void RunRecord::line(std::string_view text, std::string_view err, bool& err_placed) {
  LineKind kind = checker_.feed(text);
  if (kind != LineKind::result) {
    pending_out_.append(text);
    pending_out_ += '\n';
    return;
  }
  // Standard error read with this output was written before its first
  // result line: it belongs to that line's test.
  if (!err_placed) {
    pending_err_.append(err);
    err_placed = true;
  }
  auto now = Clock::now();
  cases_.push_back({checker_.results().back(), std::move(pending_out_), std::move(pending_err_),
                    std::chrono::duration<double>(now - last_).count()});
  pending_out_.clear();
  pending_err_.clear();
  last_ = now;
}

}  // namespace zrun
