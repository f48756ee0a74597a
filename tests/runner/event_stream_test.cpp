// A run's events sent from a kernel's process to the zute-run above it:
// every field of every event arrives as it was sent, whatever the bytes,
// and what is not a sound event is said, not taken.
#include "run/event_stream.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include "fd/unique_fd.h"

namespace {

using zrun::ProgramEnd;
using zrun::RunEnd;
using zrun::RunInfo;

struct Note {
  std::string text;
  bool operator==(const Note&) const = default;
};
struct Started {
  std::string name;
  bool operator==(const Started&) const = default;
};
struct Output {
  std::string out, err;
  bool operator==(const Output&) const = default;
};
struct Console {
  std::string bytes;
  bool operator==(const Console&) const = default;
};
using Event = std::variant<RunInfo, Note, Started, Output, ProgramEnd, Console, RunEnd>;

// Keeps every event it is given.
struct Recorder : zrun::RunEvents {
  std::vector<Event> events;
  void run_started(const RunInfo& info) override { events.emplace_back(info); }
  void note(const std::string& text) override { events.emplace_back(Note{text}); }
  void program_started(const std::string& name) override { events.emplace_back(Started{name}); }
  void program_output(std::string_view out, std::string_view err) override {
    events.emplace_back(Output{std::string(out), std::string(err)});
  }
  void program_ended(const ProgramEnd& end) override { events.emplace_back(end); }
  void console(std::string_view bytes) override {
    events.emplace_back(Console{std::string(bytes)});
  }
  void run_ended(const RunEnd& end) override { events.emplace_back(end); }
};

void send(const Event& e, zrun::RunEvents& to) {
  struct Visit {
    zrun::RunEvents& to;
    void operator()(const RunInfo& i) { to.run_started(i); }
    void operator()(const Note& n) { to.note(n.text); }
    void operator()(const Started& s) { to.program_started(s.name); }
    void operator()(const Output& o) { to.program_output(o.out, o.err); }
    void operator()(const ProgramEnd& p) { to.program_ended(p); }
    void operator()(const Console& c) { to.console(c.bytes); }
    void operator()(const RunEnd& r) { to.run_ended(r); }
  };
  std::visit(Visit{to}, e);
}

// What an EventWriter writes for events.
std::string written(const std::vector<Event>& events) {
  UniqueFd fd(memfd_create("events", MFD_CLOEXEC));
  zrun::EventWriter writer(fd.get());
  for (const Event& e : events) send(e, writer);
  std::string bytes(static_cast<size_t>(lseek(fd.get(), 0, SEEK_END)), '\0');
  EXPECT_EQ(static_cast<ssize_t>(bytes.size()), pread(fd.get(), bytes.data(), bytes.size(), 0));
  return bytes;
}

TEST(EventStream, EveryFieldOfEveryEventGoesAcross) {
  // Every field set, none to its default, with bytes a line or a frame
  // could trip on.
  RunInfo info{.kernel = "6.1.0-58-arm64",
               .hostname = "lab 7",
               .start = std::chrono::system_clock::time_point(
                   std::chrono::nanoseconds(1'800'000'000'123'456'789LL)),
               .programs_from = "/guest dir",
               .machine = "aarch64",
               .banner = "Linux version 6.1.0 (a@b) (gcc-12 (Debian 12.2.0-14) 12.2.0) #1",
               .source = {"stable", std::string(40, 'a'), "https://git.example/linux", "x-6.1"},
               .image = "/k/vmlinuz 6.1",
               .arch = "arm64",
               .programs_arch = "armhf",
               .qemu = "/usr/bin/qemu-system-aarch64",
               .kvm = true,
               .cpus = 3,
               .memory_mib = 1536,
               .config = "/k/config-6.1.0-58-arm64",
               .boot_seconds = 5.678901234567};
  ProgramEnd end{.started = false,
                 .start_error = "cannot start: \x01\n@ZUTE 0 run - 00000000",
                 .exit_code = -3,
                 .signal = 9,
                 .timed_out = true,
                 .time_limit = std::chrono::seconds(300),
                 .stop_signal = 15,
                 .seconds = 0.1 + 0.2,
                 .leftovers = 4,
                 .unkillable = {17, 4242},
                 .kernel_down = {"[    9.0] Kernel panic - not syncing: sysrq", "", "CPU: 1"}};
  std::string every_byte;
  for (int b = 0; b < 256; b++) every_byte += static_cast<char>(b);
  const std::vector<Event> events = {
      Console{""}, Console{"[    0.000000] Linux version 6.1.0\r\n" + every_byte}, info,
      Note{"guest: module vsock.ko: No such file or directory"}, Started{"lenprobe"},
      Output{"TAP version 13\n1..2\nok 1 a\n", every_byte}, Output{"", ""}, end,
      ProgramEnd{.exit_code = 0},
      // Killed: no exit status at all, not 0.
      ProgramEnd{.signal = 9},
      RunEnd{RunEnd::How::not_booted,
             2,
             "went down\twith a tab",
             {"Kernel panic", "", "---"},
             {"Oops: 0000", "Kernel panic - not syncing"}}};
  Recorder got;
  zrun::EventReader reader(got);
  // Split anywhere, as a pipe may.
  const std::string bytes = written(events);
  for (size_t at = 0; at < bytes.size(); at += 7)
    reader.feed(std::string_view(bytes).substr(at, 7));
  reader.finish();
  EXPECT_TRUE(reader.ended());
  ASSERT_EQ(events.size(), got.events.size());
  for (size_t i = 0; i < events.size(); i++) EXPECT_TRUE(events[i] == got.events[i]) << i;
}

// Lines of a stream, with their line ends.
std::vector<std::string> lines_of(const std::string& bytes) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < bytes.size();) {
    size_t nl = bytes.find('\n', at);
    lines.push_back(bytes.substr(at, nl + 1 - at));
    at = nl + 1;
  }
  return lines;
}

// A line that is not a sound frame of a known kind, a frame missing from
// the sequence, or anything after the end is said as a note, not taken.
TEST(EventStream, WhatIsNotAnEventIsSaid) {
  std::string damaged = written({Started{"p"}});
  damaged[damaged.size() - 3] ^= 1;  // its checksum no longer fits
  const std::vector<std::string> three = lines_of(written({Started{"p"}, Note{"x"}, RunEnd{}}));
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<Event> events;
  };
  const std::vector<Case> cases = {
      {"not a frame", "hello\x1b\n", {Note{"unreadable line from its run: hello\\x1B"}}},
      {"a damaged frame",
       damaged,
       {Note{"unreadable line from its run: " + damaged.substr(0, damaged.size() - 1)}}},
      {"a frame of no kind",
       "@ZUTE 0 what 00000000\n",
       {Note{"unreadable line from its run: @ZUTE 0 what 00000000"}}},
      {"a frame gone missing",
       three[0] + three[2],
       {Started{"p"}, Note{"1 events of its run went missing"}, RunEnd{}}},
      {"a line after the end",
       three[0] + three[1] + three[2] + "more\n",
       {Started{"p"}, Note{"x"}, RunEnd{}, Note{"unreadable line from its run: more"}}},
  };
  for (const Case& c : cases) {
    Recorder got;
    zrun::EventReader reader(got);
    reader.feed(c.bytes);
    reader.finish();
    EXPECT_TRUE(c.events == got.events) << c.what;
  }
}

}  // namespace
