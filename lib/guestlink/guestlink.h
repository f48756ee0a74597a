// The link between the guest part inside a kernel booted by `zute-run
// --kernel` (zute-init) and the runner on the host: the messages the guest
// sends over the serial console it shares with the kernel's own messages,
// and the configuration the host packs for the guest. Both sides use this
// one encoder and decoder.
//
// A message is one line of printable ASCII, a frame:
//
//   @ZUTE SEQ KIND FIELD... CRC
//
// SEQ counts frames from 0 (hex), KIND names the message, each FIELD is its
// bytes in lowercase hex ("-" when empty), CRC is the CRC-32 of the text
// from SEQ up to the space before it (8 hex digits). A frame may start
// anywhere in a console line (after kernel text that lacked a line end);
// one that a kernel message broke up fails its CRC and counts as damaged,
// and the sequence numbers show that a frame went missing.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "process/process.h"

namespace zlink {

// The kernel reached the suite.
struct Hello {
  std::string release;  // uname -r
  std::string machine;  // uname -m
  bool operator==(const Hello&) const = default;
};
// Something could not be set up (a mount, a module); the run goes on.
struct Note {
  std::string text;
  bool operator==(const Note&) const = default;
};
// The suite cannot run at all (its configuration cannot be read).
struct Fail {
  std::string text;
  bool operator==(const Fail&) const = default;
};
struct Start {
  std::string program;
  bool operator==(const Start&) const = default;
};
// A piece of one round of a program's output; more: another piece of the
// same round follows.
struct Output {
  std::string out, err;
  bool more = false;
  bool operator==(const Output&) const = default;
};
struct End {
  zrun::ProcessEnd end;
  bool operator==(const End&) const = default;
};
// The guest is still running while a program is quiet.
struct Alive {
  bool operator==(const Alive&) const = default;
};
// Every program ran; the machine powers off next.
struct Done {
  bool operator==(const Done&) const = default;
};

using Message = std::variant<Hello, Note, Fail, Start, Output, End, Alive, Done>;

// Output is cut into pieces of at most this many bytes of each stream, so
// that a damaged frame loses little and console lines stay short.
constexpr size_t MAX_CHUNK = 512;

// The frame of a message, with its line end.
std::string encode(uint32_t seq, const Message& message);

// The framing alone, for other messages on the same kind of line (the
// events of a kernel's run sent to the zute-run that runs several): a frame
// of any kind and fields, with its line end.
std::string encode_frame(uint32_t seq, std::string_view kind,
                         const std::vector<std::string>& fields);

// One round of output as the pieces to send: at least one, more set on all
// but the last.
std::vector<Output> split_output(std::string_view out, std::string_view err);

enum class Scan { none, damaged, message };

// Looks for a frame in one console line (without its line end). A frame
// with a bad checksum, an unknown kind or fields that do not fit its kind
// is damaged.
Scan decode(std::string_view line, uint32_t& seq, Message& message);

// Looks for a frame of any kind in one line: its sequence number, kind and
// fields. A frame with a bad checksum or badly written fields is damaged.
Scan decode_frame(std::string_view line, uint32_t& seq, std::string& kind,
                  std::vector<std::string>& fields);

// Cuts bytes, as they come, into lines: each whole line (without its line
// end) goes to each, and at finish() a last line that lacked its end.
class LineCutter {
 public:
  explicit LineCutter(std::function<void(std::string_view)> each) : each_(std::move(each)) {}
  void feed(std::string_view bytes);
  void finish();
  // What came after the last line end.
  std::string_view partial() const { return partial_; }

 private:
  std::function<void(std::string_view)> each_;
  std::string partial_;
};

// The host's side: reads the console as it comes and hands on each message,
// with the pieces of an output round joined into one Output. Other lines
// are kept (the last few) for the report of a failure.
class ConsoleReader {
 public:
  using Sink = std::function<void(const Message&)>;
  static constexpr size_t LAST_LINES = 20;

  explicit ConsoleReader(Sink sink) : sink_(std::move(sink)) {}
  ConsoleReader(const ConsoleReader&) = delete;
  ConsoleReader& operator=(const ConsoleReader&) = delete;
  void feed(std::string_view bytes);
  // The end of the console: a last line without its line end is read too.
  void finish();

  // Frames damaged, and frames missing from the sequence, since the last
  // Start.
  unsigned damaged() const { return damaged_; }
  unsigned lost() const { return lost_; }
  const std::deque<std::string>& last_lines() const { return last_lines_; }
  bool seen_bytes() const { return seen_bytes_; }
  // The first line that says why the kernel went down ("Kernel panic - not
  // syncing: ...", "BUG: ...", an oops, the decompressor's "-- System
  // halted"), which can be far above the last lines; "" when none came.
  const std::string& cause() const {
    static const std::string none;
    return down_lines_.empty() ? none : down_lines_.front();
  }
  // The kernel's own account of its end: the cause and the lines after it
  // (the oops, the stack, the panic), at most DOWN_LINES.
  static constexpr size_t DOWN_LINES = 40;
  const std::vector<std::string>& down_lines() const { return down_lines_; }
  // A line said the kernel is gone for good (a panic, the decompressor's
  // halt, a restart or halt): nothing more will come from the guest. Also
  // said by a last line that has no line end yet (the decompressor's
  // "-- System halted" never gets one).
  bool gone() const { return gone_; }

 private:
  void line(std::string_view text);

  Sink sink_;
  LineCutter lines_{[this](std::string_view text) { line(text); }};
  Output round_;
  uint32_t next_seq_ = 0;
  unsigned damaged_ = 0, lost_ = 0;
  std::deque<std::string> last_lines_;
  bool seen_bytes_ = false;
  std::vector<std::string> down_lines_;
  bool gone_ = false;
};

// What the guest runs, written by the host into the initramfs as
// /zute/guest.conf, one setting per line:
//
//   timeout S   grace S   module PATH [needs NAME,...]   program NAME   programs DIR
//
// A module's path has no spaces (the host names it).
struct GuestModule {
  std::string path;
  // The modules it needs (loaded before it), named when it cannot be
  // loaded for want of their symbols.
  std::vector<std::string> needs;
  bool operator==(const GuestModule&) const = default;
};
struct GuestConfig {
  zrun::Limits limits;
  std::vector<GuestModule> modules;   // in load order
  std::vector<std::string> programs;  // in run order
  std::string program_dir = "/zute/bin";
  bool operator==(const GuestConfig&) const = default;
};

std::string format_config(const GuestConfig& config);
// Nothing, with "line N: why" in error, when a line cannot be read. Time
// limits are whole seconds from 1 to a year, as on the runner's command
// line.
std::optional<GuestConfig> parse_config(std::string_view text, std::string& error);

uint32_t crc32(std::string_view bytes);

}  // namespace zlink
