/*
 * Carries the guest's reports to the host as checksummed lines, and writes and reads the guest's
 * settings. Going out, split_output cuts program output into pieces, encode turns a message into a
 * kind and text fields, and encode_frame makes the line. Coming in, ConsoleReader tries console
 * lines as messages, joins output pieces again and counts damaged and lost frames; other lines are
 * searched for signs that the kernel is gone. Writer and reader must agree on field order and
 * number formats, so a change to one needs the same change in the other, as it does for
 * format_config and parse_config.
 */
#include "guestlink/guestlink.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace zlink {
namespace {

constexpr std::string_view MARK = "@ZUTE ";
constexpr char HEX[] = "0123456789abcdef";

constexpr std::array<uint32_t, 256> crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> CRC_TABLE = crc_table();

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Two digits make a byte: "4a" gives 4 << 4 | 10, which is 74. An odd length, an uppercase digit
// or an empty word is refused; only "-" means no bytes.
std::optional<std::string> unhex(std::string_view text) {
  if (text == "-") return std::string();
  if (text.empty() || text.size() % 2) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes += static_cast<char>(hi << 4 | lo);
  }
  return bytes;
}

// The limit of eight digits keeps the shifts from pushing bits out of the 32.
std::optional<uint32_t> parse_hex32(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(d);
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  // The "<=" makes a trailing space yield a last, empty word: "a " gives "a" and "". unhex then
  // refuses that word, where dropping it would hide a malformed line.
  while (start <= text.size()) {
    size_t space = text.find(' ', start);
    if (space == std::string_view::npos) space = text.size();
    words.push_back(text.substr(start, space - start));
    start = space + 1;
  }
  return words;
}

}  // namespace

// The usual CRC-32, with all bits set at the start and inverted at the end: "123456789" gives
// cbf43926.
uint32_t crc32(std::string_view bytes) {
  uint32_t c = 0xffffffffu;
  for (char b : bytes) c = CRC_TABLE[(c ^ static_cast<unsigned char>(b)) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// Sequence number 26, kind "note" and the field "Hi" give the body "1a note 4869". The CRC is
// taken over exactly that text, without the mark or the space before the CRC.
std::string encode_frame(uint32_t seq, std::string_view kind,
                         const std::vector<std::string>& fields) {
  char number[16];
  snprintf(number, sizeof number, "%x", seq);
  std::string body = number;
  body += ' ';
  body += kind;
  for (std::string_view field : fields) {
    body += ' ';
    if (field.empty()) body += '-';
    for (char b : field) {
      body += HEX[static_cast<unsigned char>(b) >> 4];
      body += HEX[static_cast<unsigned char>(b) & 0xf];
    }
  }
  char crc[16];
  // Padded with zeros, since decode_frame insists on eight digits.
  snprintf(crc, sizeof crc, " %08x\n", crc32(body));
  return std::string(MARK) + body + crc;
}

namespace {

std::string flag(bool value) { return value ? "1" : "0"; }

// An empty list gives an empty text, which pids_field reads back as no pids.
std::string join_pids(const std::vector<pid_t>& pids) {
  std::string text;
  for (pid_t pid : pids) {
    if (!text.empty()) text += ' ';
    text += std::to_string(pid);
  }
  return text;
}

// Each message's kind and fields, one function per direction.
struct Encoder {
  // Each call operator sets both members, and the number and order of the fields must match the
  // KINDS table and the indexes in message and end_message.
  std::string kind;
  std::vector<std::string> fields;
  void operator()(const Hello& m) { kind = "hello", fields = {m.release, m.machine}; }
  void operator()(const Note& m) { kind = "note", fields = {m.text}; }
  void operator()(const Fail& m) { kind = "fail", fields = {m.text}; }
  void operator()(const Start& m) { kind = "start", fields = {m.program}; }
  void operator()(const Output& m) { kind = m.more ? "io+" : "io", fields = {m.out, m.err}; }
  void operator()(const Alive&) { kind = "alive", fields = {}; }
  void operator()(const Done&) { kind = "done", fields = {}; }
  void operator()(const End& m) {
    const zrun::ProcessEnd& e = m.end;
    char seconds[32];
    // Fixed notation, as seconds_field takes digits and a point but no exponent or sign.
    snprintf(seconds, sizeof seconds, "%.3f", e.seconds);
    kind = "end";
    fields = {flag(e.started),
              flag(e.collected),
              std::to_string(e.status),
              flag(e.timed_out),
              std::to_string(e.stop_signal),
              seconds,
              std::to_string(e.leftovers),
              e.start_error,
              join_pids(e.unkillable)};
  }
};

// The whole text must be the number: "12x" fails because reading stops before the end, though
// value is 12 by then. Leading spaces, a "+" and values out of T's range fail too.
template <typename T>
bool number(const std::string& text, T& value) {
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && at == end && !text.empty();
}

bool flag_field(const std::string& text, bool& value) {
  if (text != "0" && text != "1") return false;
  value = text == "1";
  return true;
}

// strtod alone would also take "inf", "nan", exponents and leading spaces, so the characters are
// checked first. "1.2.3" passes that check but leaves ".3" unread and is refused.
bool seconds_field(const std::string& text, double& value) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end;
  value = strtod(text.c_str(), &end);
  return *end == '\0';
}

// Two spaces in a row make an empty piece, which number refuses. Pids read before a failure stay
// in the list, so a caller must drop it then.
bool pids_field(const std::string& text, std::vector<pid_t>& pids) {
  size_t start = 0;
  while (start < text.size()) {
    size_t space = text.find(' ', start);
    if (space == std::string::npos) space = text.size();
    pid_t pid;
    if (!number(text.substr(start, space - start), pid)) return false;
    pids.push_back(pid);
    start = space + 1;
  }
  return true;
}

// Reads f[0] to f[8] unchecked: message calls it only after the table has confirmed nine fields.
std::optional<Message> end_message(const std::vector<std::string>& f) {
  End m;
  zrun::ProcessEnd& e = m.end;
  if (!flag_field(f[0], e.started) || !flag_field(f[1], e.collected) || !number(f[2], e.status) ||
      !flag_field(f[3], e.timed_out) || !number(f[4], e.stop_signal) ||
      !seconds_field(f[5], e.seconds) || !number(f[6], e.leftovers) ||
      !pids_field(f[8], e.unkillable))
    return std::nullopt;
  e.start_error = f[7];
  return m;
}

std::optional<Message> message(std::string_view kind, std::vector<std::string>& f) {
  struct Kind {
    std::string_view name;
    size_t fields;
  };
  static constexpr Kind KINDS[] = {{"hello", 2}, {"note", 1}, {"fail", 1},  {"start", 1}, {"io", 2},
                                   {"io+", 2},   {"end", 9},  {"alive", 0}, {"done", 0}};
  // A known kind with the wrong number of fields counts as unknown. The indexing of f below relies
  // on this check.
  bool known = false;
  for (const Kind& k : KINDS)
    if (k.name == kind) known = k.fields == f.size();
  if (!known) return std::nullopt;
  if (kind == "hello") return Hello{f[0], f[1]};
  if (kind == "note") return Note{f[0]};
  if (kind == "fail") return Fail{f[0]};
  if (kind == "start") return Start{f[0]};
  if (kind == "io" || kind == "io+") return Output{f[0], f[1], kind == "io+"};
  if (kind == "end") return end_message(f);
  if (kind == "alive") return Alive{};
  // Only "done" gets this far; a kind added to the table needs its own line above.
  return Done{};
}

}  // namespace

std::string encode(uint32_t seq, const Message& message) {
  Encoder e;
  // The visitor is passed as an lvalue, so the kind and fields it stores are in e afterwards.
  std::visit(e, message);
  return encode_frame(seq, e.kind, e.fields);
}

// Cuts both streams side by side. An out of two and a half chunks with a short err gives three
// pieces: err goes whole into the first, and more is set on the first two. The loop tests at its
// end, so two empty streams still give one piece, with more unset.
std::vector<Output> split_output(std::string_view out, std::string_view err) {
  std::vector<Output> pieces;
  do {
    std::string_view o = out.substr(0, MAX_CHUNK);
    std::string_view e = err.substr(0, MAX_CHUNK);
    out.remove_prefix(o.size());
    err.remove_prefix(e.size());
    pieces.push_back({std::string(o), std::string(e), !out.empty() || !err.empty()});
  } while (!out.empty() || !err.empty());
  return pieces;
}

// seq and kind are set only on success, but fields may be left partly filled when a later word is
// damaged.
Scan decode_frame(std::string_view line, uint32_t& seq, std::string& kind,
                  std::vector<std::string>& fields) {
  size_t at = line.find(MARK);
  if (at == std::string_view::npos) return Scan::none;
  std::string_view text = line.substr(at + MARK.size());
  size_t last = text.rfind(' ');
  if (last == std::string_view::npos) return Scan::damaged;
  std::string_view body = text.substr(0, last);
  std::optional<uint32_t> crc = parse_hex32(text.substr(last + 1));
  // A kernel message that landed inside the line, or text after the CRC, fails one of these tests.
  if (!crc || text.size() - last - 1 != 8 || *crc != crc32(body)) return Scan::damaged;
  std::vector<std::string_view> words = split(body);
  if (words.size() < 2 || words[1].empty()) return Scan::damaged;
  std::optional<uint32_t> number = parse_hex32(words[0]);
  if (!number) return Scan::damaged;
  fields.clear();
  for (size_t i = 2; i < words.size(); i++) {
    std::optional<std::string> bytes = unhex(words[i]);
    if (!bytes) return Scan::damaged;
    fields.push_back(std::move(*bytes));
  }
  seq = *number;
  kind = words[1];
  return Scan::message;
}

// A line with a good CRC whose kind or fields make no message is damaged as well. seq and out keep
// their values unless the result is Scan::message.
Scan decode(std::string_view line, uint32_t& seq, Message& out) {
  std::string kind;
  std::vector<std::string> fields;
  uint32_t number = 0;
  Scan scan = decode_frame(line, number, kind, fields);
  if (scan != Scan::message) return scan;
  std::optional<Message> m = message(kind, fields);
  if (!m) return Scan::damaged;
  seq = number;
  out = std::move(*m);
  return Scan::message;
}

namespace {

// Console lines that say the kernel is gone for good, and those that say
// why it may be going (an oops can kill only the process that caused it).
constexpr std::string_view GONE_MARKS[] = {"Kernel panic - not syncing", "-- System halted",
                                           "reboot: Restarting system", "reboot: System halted"};
// The decompressor says what is wrong with the image on the line before
// its "-- System halted".
constexpr std::string_view TROUBLE_MARKS[] = {"BUG: ",
                                              "Oops",
                                              "Unable to handle kernel",
                                              "general protection fault",
                                              "compressed data is corrupt",
                                              "Input is not in the XZ format"};

bool has_mark(std::string_view line, std::span<const std::string_view> marks) {
  for (std::string_view mark : marks)
    if (line.find(mark) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// Bytes may arrive cut anywhere: "ab\ncd" hands on "ab" and keeps "cd", and a following "e\n"
// hands on "cde". The views passed to each_ point into partial_, so they hold only during the
// call, and each_ must not feed this cutter again.
void LineCutter::feed(std::string_view bytes) {
  partial_.append(bytes);
  size_t start = 0, nl;
  while ((nl = partial_.find('\n', start)) != std::string::npos) {
    each_(std::string_view(partial_).substr(start, nl - start));
    start = nl + 1;
  }
  // Erased once after the loop, which keeps start and the views valid while lines are handed on.
  partial_.erase(0, start);
}

// Hands on a last line that never got its line end; after text that ended in one there is nothing
// left to pass.
void LineCutter::finish() {
  if (!partial_.empty()) each_(partial_);
  partial_.clear();
}

void ConsoleReader::feed(std::string_view bytes) {
  seen_bytes_ = seen_bytes_ || !bytes.empty();
  lines_.feed(bytes);
  // A dying kernel may never send the line end, so the unfinished line is searched too. Once set,
  // gone_ stays set.
  gone_ = gone_ || has_mark(lines_.partial(), GONE_MARKS);
}

void ConsoleReader::finish() { lines_.finish(); }

// Sorts one line: a message goes on to the sink, a damaged frame is only counted, and anything
// else is kept as kernel text.
void ConsoleReader::line(std::string_view text) {
  std::string clean;
  // A console commonly ends lines with "\r\n"; a "\r" left in place would make the CRC nine
  // characters long and the frame damaged.
  for (char c : text)
    if (c != '\r') clean += c;
  uint32_t seq = 0;
  Message m;
  switch (decode(clean, seq, m)) {
    case Scan::none: {
      bool gone = has_mark(clean, GONE_MARKS);
      gone_ = gone_ || gone;
      // The first line with a mark opens down_lines_; after that every line of kernel text is
      // added, marked or not, until DOWN_LINES is reached. This has to come before clean is moved
      // into last_lines_.
      if (down_lines_.empty() ? gone || has_mark(clean, TROUBLE_MARKS)
                              : down_lines_.size() < DOWN_LINES)
        down_lines_.push_back(clean);
      last_lines_.push_back(std::move(clean));
      if (last_lines_.size() > LAST_LINES) last_lines_.pop_front();
      return;
    }
    case Scan::damaged:
      // next_seq_ stays as it is, so the same frame can be counted again as lost: with 5 expected,
      // a damaged 5 and then a good 6 leave both counts one higher.
      damaged_++;
      return;
    case Scan::message:
      break;
  }
  // With 5 expected, 8 means three lost. A lower number adds nothing, and counting goes on from
  // it.
  if (seq > next_seq_) lost_ += seq - next_seq_;
  next_seq_ = seq + 1;
  // The counts start afresh with each program, which also drops a gap found just before this
  // message.
  if (std::holds_alternative<Start>(m)) damaged_ = lost_ = 0;
  // Pieces gather in round_ until one comes without more, so the sink gets each round of output as
  // one message.
  if (const Output* piece = std::get_if<Output>(&m)) {
    round_.out += piece->out;
    round_.err += piece->err;
    if (piece->more) return;
    Output whole = std::move(round_);
    round_ = Output{};
    sink_(whole);
    return;
  }
  sink_(m);
}

// Gives lines such as "timeout 30" and "module /m/a.ko needs b,c". Nothing is quoted, so a module
// path must hold no space and no value a line end. Modules and programs keep their order, which is
// the order the guest loads and runs them in.
std::string format_config(const GuestConfig& config) {
  std::string text = "timeout " + std::to_string(config.limits.timeout.count()) + "\ngrace " +
                     std::to_string(config.limits.grace.count()) + "\nprograms " +
                     config.program_dir + "\n";
  for (const GuestModule& m : config.modules) {
    text += "module " + m.path;
    for (size_t i = 0; i < m.needs.size(); i++) {
      text += i ? "," : " needs ";
      text += m.needs[i];
    }
    text += "\n";
  }
  for (const std::string& p : config.programs) text += "program " + p + "\n";
  return text;
}

namespace {

// "PATH" or "PATH needs A,B", added to modules; false when value is
// neither.
bool add_module(const std::string& value, std::vector<GuestModule>& modules) {
  size_t space = value.find(' ');
  GuestModule m{value.substr(0, space), {}};
  if (m.path.empty()) return false;
  if (space != std::string::npos) {
    std::string_view needs = std::string_view(value).substr(space + 1);
    if (!needs.starts_with("needs ")) return false;
    needs.remove_prefix(strlen("needs "));
    // Every name between commas must be non-empty, so "needs A,,B" and "needs A," are refused. The
    // module is added only after all its names are read.
    while (true) {
      size_t comma = needs.find(',');
      std::string_view name = needs.substr(0, comma);
      if (name.empty() || name.find(' ') != std::string_view::npos) return false;
      m.needs.emplace_back(name);
      if (comma == std::string_view::npos) break;
      needs.remove_prefix(comma + 1);
    }
  }
  modules.push_back(std::move(m));
  return true;
}

}  // namespace

// Keys may come in any order; a repeated timeout, grace or programs line replaces the earlier
// value, and one that is absent leaves GuestConfig's own value. The first line that cannot be read
// ends the parse with error set.
std::optional<GuestConfig> parse_config(std::string_view text, std::string& error) {
  // Up to a year, as the runner's own options allow.
  constexpr unsigned long MAX_SECONDS = 366UL * 24 * 3600;
  GuestConfig config;
  unsigned line_no = 0;
  while (!text.empty()) {
    // Counted before empty lines are skipped, so that the number in an error matches the file.
    line_no++;
    size_t nl = text.find('\n');
    std::string line(text.substr(0, nl));
    // The last line may lack its line end; then all that remains is taken.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) continue;
    size_t space = line.find(' ');
    std::string key = line.substr(0, space);
    std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    unsigned long seconds = 0;
    bool read = true;
    if (key == "module") {
      read = add_module(value, config.modules);
    } else if (key == "program" && !value.empty()) {
      config.programs.push_back(value);
    } else if (key == "programs" && !value.empty()) {
      config.program_dir = value;
    } else if ((key == "timeout" || key == "grace") && number(value, seconds) && seconds > 0 &&
               seconds <= MAX_SECONDS) {
      (key == "timeout" ? config.limits.timeout : config.limits.grace) =
          std::chrono::seconds(seconds);
    } else {
      read = false;
    }
    if (!read) {
      std::string shown = line.substr(0, 80) + (line.size() > 80 ? "..." : "");
      error = "line " + std::to_string(line_no) + ": cannot read '" + shown + "'";
      return std::nullopt;
    }
  }
  return config;
}

}  // namespace zlink
