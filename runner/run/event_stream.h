// A run's events sent from one process to another, in the framing of the
// guest's messages (guestlink.h): the run of one kernel of several, in a
// process of its own, writes them; the zute-run above it reads them into
// that kernel's Run, exactly as if the run were its own. Every field of
// every event goes across, so the two sides judge and report alike.
//
// Kinds and fields (numbers in decimal, seconds as exact decimals):
//
//   run      RunInfo, field by field
//   note     TEXT
//   start    PROGRAM
//   io       OUT ERR
//   end      ProgramEnd, field by field
//   console  BYTES
//   done     HOW STOP_SIGNAL MESSAGE LAST_LINES   (lines joined by '\n')
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "guestlink/guestlink.h"
#include "run/events.h"

namespace zrun {

// Writes each event as one frame to fd, as it comes. A reader that went
// away makes the writes fail, and the run goes on to its end.
class EventWriter : public RunEvents {
 public:
  explicit EventWriter(int fd) : fd_(fd) {}
  void run_started(const RunInfo& info) override;
  void note(const std::string& text) override;
  void program_started(const std::string& name) override;
  void program_output(std::string_view out, std::string_view err) override;
  void program_ended(const ProgramEnd& end) override;
  void console(std::string_view bytes) override;
  void run_ended(const RunEnd& end) override;

 private:
  void send(std::string_view kind, const std::vector<std::string>& fields);
  int fd_;
  uint32_t seq_ = 0;
};

// Reads what an EventWriter wrote, as it comes, and hands each event on. A
// line that is not a sound frame of a known kind, or a frame missing from
// the sequence, is passed on as a note saying so.
class EventReader {
 public:
  explicit EventReader(RunEvents& events) : events_(events) {}
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;
  void feed(std::string_view bytes);
  // The end of the stream: a last line without its line end is read too.
  void finish();
  // run_ended came.
  bool ended() const { return ended_; }

 private:
  void line(std::string_view text);
  // Hands on one frame's event; false when its fields do not fit its kind.
  bool deliver(const std::string& kind, const std::vector<std::string>& fields);
  RunEvents& events_;
  zlink::LineCutter lines_{[this](std::string_view text) { line(text); }};
  uint32_t next_seq_ = 0;
  bool ended_ = false;
};

}  // namespace zrun
