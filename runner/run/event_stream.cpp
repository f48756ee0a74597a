/*
 * Turns run events into numbered frames on a file descriptor, and such frames back into calls on
 * another RunEvents. The writer makes a list of strings of each event, and send adds a kind and
 * the next number. The reader cuts bytes into lines, checks each frame's number and rebuilds the
 * event in deliver. Frames carry no field names, so the functions that list the fields and those
 * that read them must keep the same order.
 */
#include "run/event_stream.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/text.h"
#include "fd/write_all.h"
#include "guestlink/guestlink.h"

namespace zrun {
namespace {

std::string flag(bool value) { return value ? "1" : "0"; }

// Seconds as the shortest decimal that reads back as the same double.
std::string exact(double value) {
  char text[64];
  // Seventeen significant digits are enough for strtod to give back the same double: 0.1 goes out
  // as 0.10000000000000001.
  snprintf(text, sizeof text, "%.17g", value);
  return text;
}

std::string join(const std::vector<std::string>& parts, char separator) {
  std::string text;
  for (const std::string& p : parts) {
    // The addresses are compared, not the texts, so a later part equal to the first still gets its
    // separator.
    if (&p != &parts.front()) text += separator;
    text += p;
  }
  return text;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  // join makes "" of an empty list, so "" must give an empty list back, not a list with one empty
  // part.
  if (text.empty()) return parts;
  size_t start = 0, at;
  while ((at = text.find(separator, start)) != std::string::npos) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// The fields of a frame, read in order; any that cannot be read makes the
// whole frame unreadable.
class Fields {
 public:
  explicit Fields(const std::vector<std::string>& f) : f_(f) {}
  // Past the last field this returns an empty string and clears ok_, which nothing sets again, so
  // a reader can take all its fields unchecked and ask done once at the end.
  const std::string& text() { return at_ < f_.size() ? f_[at_++] : (ok_ = false, empty_); }
  template <typename T>
  T number() {
    const std::string& t = text();
    T value{};
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // The number must fill the whole field: "12x" stops early, "" has no digits, and a value too
    // large for T sets ec.
    ok_ = ok_ && ec == std::errc() && end == t.data() + t.size() && !t.empty();
    return value;
  }
  bool flag() {
    const std::string& t = text();
    ok_ = ok_ && (t == "0" || t == "1");
    return t == "1";
  }
  double seconds() {
    const std::string& t = text();
    char* end = nullptr;
    double value = strtod(t.c_str(), &end);
    ok_ = ok_ && !t.empty() && *end == '\0';
    return value;
  }
  // Every field was read, and there were no more.
  bool done() const { return ok_ && at_ == f_.size(); }

 private:
  // Only a reference is kept, so the vector must outlive this object and its copies.
  const std::vector<std::string>& f_;
  size_t at_ = 0;
  bool ok_ = true;
  const std::string empty_;
};

std::vector<std::string> info_fields(const RunInfo& i) {
  return {i.kernel,
          i.hostname,
          std::to_string(i.start.time_since_epoch().count()),
          i.programs_from,
          i.machine,
          i.banner,
          i.source.tree,
          i.source.commit,
          i.source.repo,
          i.source.branch,
          i.image,
          i.arch,
          i.programs_arch,
          i.qemu,
          flag(i.kvm),
          std::to_string(i.cpus),
          std::to_string(i.memory_mib),
          i.config,
          exact(i.boot_seconds)};
}

std::optional<RunInfo> read_info(Fields f) {
  RunInfo i;
  i.kernel = f.text();
  i.hostname = f.text();
  i.start = std::chrono::system_clock::time_point(
      std::chrono::system_clock::duration(f.number<std::chrono::system_clock::rep>()));
  i.programs_from = f.text();
  i.machine = f.text();
  i.banner = f.text();
  // Braces evaluate their elements from left to right, so the four calls take tree, commit, repo
  // and branch in the order they were sent.
  i.source = {f.text(), f.text(), f.text(), f.text()};
  i.image = f.text();
  i.arch = f.text();
  i.programs_arch = f.text();
  i.qemu = f.text();
  i.kvm = f.flag();
  i.cpus = f.number<unsigned>();
  i.memory_mib = f.number<unsigned>();
  i.config = f.text();
  i.boot_seconds = f.seconds();
  if (!f.done()) return std::nullopt;
  return i;
}

std::vector<std::string> end_fields(const ProgramEnd& e) {
  std::vector<std::string> pids;
  for (pid_t pid : e.unkillable) pids.push_back(std::to_string(pid));
  return {flag(e.started),
          e.start_error,
          e.exit_code ? std::to_string(*e.exit_code) : "",
          std::to_string(e.signal),
          flag(e.timed_out),
          std::to_string(e.time_limit.count()),
          std::to_string(e.stop_signal),
          exact(e.seconds),
          std::to_string(e.leftovers),
          join(pids, ' '),
          join(e.kernel_down, '\n')};
}

std::optional<ProgramEnd> read_end(Fields f) {
  ProgramEnd e;
  e.started = f.flag();
  e.start_error = f.text();
  std::string code = f.text();
  // An empty field means there was no exit code, which is not the same as "0".
  if (!code.empty()) e.exit_code = Fields({code}).number<int>();
  e.signal = f.number<int>();
  e.timed_out = f.flag();
  e.time_limit = std::chrono::seconds(f.number<long>());
  e.stop_signal = f.number<int>();
  e.seconds = f.seconds();
  e.leftovers = f.number<unsigned>();
  for (const std::string& pid : split(f.text(), ' ')) {
    // This vector has a name because p refers to it beyond the line that builds it. Each pid gets
    // a reader of its own, so that one bad number rejects the whole frame.
    std::vector<std::string> one = {pid};
    Fields p(one);
    e.unkillable.push_back(p.number<pid_t>());
    if (!p.done()) return std::nullopt;
  }
  e.kernel_down = split(f.text(), '\n');
  if (!f.done()) return std::nullopt;
  return e;
}

std::optional<RunEnd> read_run_end(Fields f) {
  RunEnd e;
  std::optional<RunEnd::How> how = how_named(f.text());
  e.stop_signal = f.number<int>();
  e.message = f.text();
  e.last_lines = split(f.text(), '\n');
  e.kernel_lines = split(f.text(), '\n');
  // An unknown word rejects the frame just as a missing field does, rather than leaving how at its
  // default, finished.
  if (!how || !f.done()) return std::nullopt;
  e.how = *how;
  return e;
}

}  // namespace

void EventWriter::send(std::string_view kind, const std::vector<std::string>& fields) {
  // A reader that went away is found out by the run above, not here.
  write_all(fd_, zlink::encode_frame(seq_++, kind, fields));
}

void EventWriter::run_started(const RunInfo& info) { send("run", info_fields(info)); }
void EventWriter::note(const std::string& text) { send("note", {text}); }
void EventWriter::program_started(const std::string& name) { send("start", {name}); }
void EventWriter::program_output(std::string_view out, std::string_view err) {
  send("io", {std::string(out), std::string(err)});
}
void EventWriter::program_ended(const ProgramEnd& end) { send("end", end_fields(end)); }
void EventWriter::console(std::string_view bytes) { send("console", {std::string(bytes)}); }
void EventWriter::run_ended(const RunEnd& end) {
  send("done", {how_word(end.how), std::to_string(end.stop_signal), end.message,
                join(end.last_lines, '\n'), join(end.kernel_lines, '\n')});
}

void EventReader::feed(std::string_view bytes) { lines_.feed(bytes); }

void EventReader::finish() { lines_.finish(); }

void EventReader::line(std::string_view text) {
  uint32_t seq = 0;
  std::string kind;
  std::vector<std::string> f;
  // Once the end has come, nothing more is decoded: a later line of whatever kind becomes a note.
  if (!ended_ && zlink::decode_frame(text, seq, kind, f) == zlink::Scan::message) {
    // With 3 expected and 5 arriving, 2 events are reported missing. A number below the expected
    // one draws no such note, but counting goes on from it.
    if (seq > next_seq_)
      events_.note(std::to_string(seq - next_seq_) + " events of its run went missing");
    // Set before deliver, so a frame whose fields do not fit is noted as unreadable and not
    // counted as missing too.
    next_seq_ = seq + 1;
    if (deliver(kind, f)) return;
  }
  events_.note("unreadable line from its run: " + printable(text));
}

bool EventReader::deliver(const std::string& kind, const std::vector<std::string>& f) {
  if (kind == "run") {
    std::optional<RunInfo> info = read_info(Fields(f));
    if (info) events_.run_started(*info);
    return info.has_value();
  }
  if (kind == "end") {
    std::optional<ProgramEnd> end = read_end(Fields(f));
    if (end) events_.program_ended(*end);
    return end.has_value();
  }
  if (kind == "done") {
    std::optional<RunEnd> end = read_run_end(Fields(f));
    // Set before the call, so ended() already holds inside run_ended. An unreadable frame leaves
    // it false, and later frames are still decoded.
    ended_ = end.has_value();
    if (end) events_.run_ended(*end);
    return ended_;
  }
  if (kind == "io" && f.size() == 2) {
    events_.program_output(f[0], f[1]);
    return true;
  }
  // The kinds left carry one field. An io frame of another size also comes this far and is
  // refused, here or by the chain below.
  if (f.size() != 1) return false;
  if (kind == "note")
    events_.note(f[0]);
  else if (kind == "start")
    events_.program_started(f[0]);
  else if (kind == "console")
    events_.console(f[0]);
  else
    return false;
  return true;
}

}  // namespace zrun
