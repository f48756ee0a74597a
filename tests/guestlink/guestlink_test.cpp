// The guest/host protocol: every message through the one encoder and back
// through the one decoder, the console reader on what a serial console
// really carries, and the guest's configuration written and read back.
#include "guestlink/guestlink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using zlink::Message;

std::string all_bytes() {
  std::string bytes;
  for (int i = 0; i < 256; i++) bytes += static_cast<char>(i);
  return bytes;
}

zrun::ProcessEnd full_end() {
  zrun::ProcessEnd e;
  e.started = true;
  e.collected = true;
  e.status = 9;
  e.timed_out = true;
  e.stop_signal = 15;
  e.seconds = 12.5;
  e.leftovers = 3;
  e.start_error = "could not \xff watch";
  e.unkillable = {101, 202};
  return e;
}

const std::vector<Message> MESSAGES = {
    zlink::Hello{"6.1.0-28-amd64", "x86_64"},
    zlink::Note{"module vsock.ko: Exec format error"},
    zlink::Fail{""},
    zlink::Start{"bigpage-basic"},
    zlink::Output{all_bytes(), "err\n", false},
    zlink::Output{"", "", true},
    zlink::End{full_end()},
    zlink::End{zrun::ProcessEnd{}},
    zlink::Alive{},
    zlink::Done{},
};

std::string line_of(uint32_t seq, const Message& m) {
  std::string line = zlink::encode(seq, m);
  EXPECT_EQ('\n', line.back());
  line.pop_back();
  return line;
}

TEST(GuestLink, EveryMessageRoundTripsAfterAnyConsoleText) {
  for (size_t i = 0; i < MESSAGES.size(); i++) {
    std::string line = line_of(static_cast<uint32_t>(i), MESSAGES[i]);
    for (const std::string prefix : {"", "[    2.5] random: crng init done"}) {
      uint32_t seq = 0;
      Message m;
      ASSERT_EQ(zlink::Scan::message, zlink::decode(prefix + line, seq, m)) << i << prefix;
      EXPECT_EQ(i, seq);
      EXPECT_TRUE(MESSAGES[i] == m) << "message " << i;
    }
  }
}

TEST(GuestLink, DamagedFramesAndOtherLines) {
  std::string good = line_of(3, zlink::Note{"module vsock: No such file"});
  size_t middle = good.size() / 2;
  std::string flipped = good;
  flipped[middle] = flipped[middle] == 'a' ? 'b' : 'a';
  // A frame whose checksum is right but whose kind or fields do not fit.
  auto forged = [](const std::string& body) {
    char crc[16];
    snprintf(crc, sizeof crc, " %08x", zlink::crc32(body));
    return "@ZUTE " + body + crc;
  };
  struct Case {
    const char* what;
    std::string line;
    zlink::Scan scan;
  };
  const std::vector<Case> cases = {
      {"kernel text inside", good.substr(0, middle) + "[ 9.1] oops" + good.substr(middle),
       zlink::Scan::damaged},
      {"cut in the middle", good.substr(0, middle), zlink::Scan::damaged},
      {"a changed digit", flipped, zlink::Scan::damaged},
      {"no checksum", good.substr(0, good.rfind(' ')), zlink::Scan::damaged},
      {"an unknown kind", forged("4 reboot"), zlink::Scan::damaged},
      {"a field too few", forged("4 start"), zlink::Scan::damaged},
      {"a field too many", forged("4 done 61"), zlink::Scan::damaged},
      {"a status that is no number", forged("4 end 31 31 78 30 30 31 30 - -"),
       zlink::Scan::damaged},
      // The same frame with its fields whole, then with bytes after a
      // number: "1x" as the status, "12x" as a process.
      {"an end that fits", forged("4 end 31 31 31 30 30 31 30 - -"), zlink::Scan::message},
      {"a status with trailing bytes", forged("4 end 31 31 3178 30 30 31 30 - -"),
       zlink::Scan::damaged},
      {"a process with trailing bytes", forged("4 end 31 31 31 30 30 31 30 - 313278"),
       zlink::Scan::damaged},
      {"a kernel line", "[    0.000000] Linux version 6.1.0", zlink::Scan::none},
  };
  for (const Case& c : cases) {
    uint32_t seq;
    Message m;
    EXPECT_EQ(c.scan, zlink::decode(c.line, seq, m)) << c.what;
  }
}

// What the host reads from a console: messages between kernel lines, with
// carriage returns, output in pieces, and a message broken by a kernel
// message printed in its middle.
TEST(GuestLink, ConsoleReaderJoinsOutputAndCountsDamage) {
  std::vector<Message> got;
  zlink::ConsoleReader reader([&](const Message& m) { got.push_back(m); });
  std::string console = "[    0.1] Linux version 6.1.0\r\n";
  uint32_t seq = 0;
  auto frame = [&](const Message& m) { return zlink::encode(seq++, m); };
  console += frame(zlink::Hello{"6.1.0", "x86_64"});
  console += frame(zlink::Start{"p"});
  std::vector<zlink::Output> pieces = zlink::split_output(std::string(1200, 'o'), "e");
  ASSERT_EQ(3u, pieces.size());
  for (const zlink::Output& piece : pieces) console += frame(piece);
  // A kernel message interleaved inside the next frame, with a line end of
  // its own: the frame is damaged and the rest of it is console text.
  std::string broken = frame(zlink::Output{"lost", "", false});
  console += broken.substr(0, 20) + "\r\n[   3.2] kernel says hello\r\n" + broken.substr(20);
  console += frame(zlink::End{zrun::ProcessEnd{}});
  console += "tail without a line end";
  // Fed a byte at a time, as a slow console delivers it.
  for (char c : console) reader.feed(std::string_view(&c, 1));
  reader.finish();

  ASSERT_EQ(4u, got.size());
  EXPECT_TRUE(got[0] == Message(zlink::Hello{"6.1.0", "x86_64"}));
  EXPECT_TRUE(got[1] == Message(zlink::Start{"p"}));
  EXPECT_TRUE(got[2] == Message(zlink::Output{std::string(1200, 'o'), "e", false}));
  EXPECT_TRUE(std::holds_alternative<zlink::End>(got[3]));
  // The broken frame is damaged once and missing from the sequence once.
  EXPECT_EQ(1u, reader.damaged());
  EXPECT_EQ(1u, reader.lost());
  ASSERT_FALSE(reader.last_lines().empty());
  EXPECT_EQ("tail without a line end", reader.last_lines().back());
  EXPECT_EQ("[    0.1] Linux version 6.1.0", reader.last_lines().front());
  EXPECT_EQ("", reader.cause());
}

// The line that says why a kernel went down is kept when many lines follow
// it, the first of several, with the kernel's account after it (at most
// DOWN_LINES lines); a panic, a halt or a restart says the kernel is gone,
// an oops alone does not (it may end only the process).
TEST(GuestLink, ConsoleReaderKeepsWhyTheKernelWentDown) {
  struct Case {
    std::vector<std::string> lines;
    std::string cause;
    bool gone;
  };
  const std::string panic = "[    1.5] Kernel panic - not syncing: VFS: Unable to mount root fs";
  const std::vector<Case> cases = {
      {{"[    0.0] Linux version 6.1.0 (b@h) (gcc 12) #1", "[    1.0] BUG: kernel NULL pointer",
        panic},
       "[    1.0] BUG: kernel NULL pointer",
       true},
      {{panic, "[    1.6] Kernel Offset: disabled"}, panic, true},
      {{"ZSTD-compressed data is corrupt", "", "-- System halted"},
       "ZSTD-compressed data is corrupt",
       true},
      {{"Decompressing Linux... ", "-- System halted"}, "-- System halted", true},
      {{"[    2.0] Oops: 0000 [#1] PREEMPT SMP"}, "[    2.0] Oops: 0000 [#1] PREEMPT SMP", false},
      {{"[    2.0] reboot: Restarting system"}, "[    2.0] reboot: Restarting system", true},
      {{"[    0.0] Linux version 6.1.0", "[    3.0] reboot: Power down"}, "", false},
  };
  for (const Case& c : cases) {
    zlink::ConsoleReader reader([](const Message&) {});
    for (const std::string& line : c.lines) reader.feed(line + "\r\n");
    EXPECT_EQ(c.gone, reader.gone()) << c.lines[0];
    // The same lines, the last without its line end, as the decompressor
    // leaves its "-- System halted".
    zlink::ConsoleReader unended([](const Message&) {});
    for (size_t i = 0; i < c.lines.size(); i++)
      unended.feed(c.lines[i] + (i + 1 < c.lines.size() ? "\r\n" : ""));
    EXPECT_EQ(c.gone, unended.gone()) << c.lines[0];
    for (size_t i = 0; i < 2 * zlink::ConsoleReader::DOWN_LINES; i++)
      reader.feed("[    4.0] more\n");
    reader.finish();
    EXPECT_EQ(c.cause, reader.cause()) << c.lines[0];
    EXPECT_EQ("[    4.0] more", reader.last_lines().front());
    if (c.cause.empty()) {
      EXPECT_TRUE(reader.down_lines().empty());
      continue;
    }
    ASSERT_EQ(zlink::ConsoleReader::DOWN_LINES, reader.down_lines().size()) << c.lines[0];
    EXPECT_EQ(c.cause, reader.down_lines().front());
    // The lines after the cause follow it in order.
    auto after = std::find(c.lines.begin(), c.lines.end(), c.cause) + 1;
    for (size_t i = 1; after != c.lines.end(); i++, after++)
      EXPECT_EQ(*after, reader.down_lines()[i]);
    EXPECT_EQ("[    4.0] more", reader.down_lines().back());
  }
}

TEST(GuestLink, ConfigurationRoundTripsAndBadLinesAreRefused) {
  zlink::GuestConfig config;
  config.limits = {std::chrono::seconds(30), std::chrono::seconds(5)};
  config.modules = {
      {"/zute/modules/vsock.ko", {}},
      {"/zute/modules/vsock_loopback.ko", {"vsock", "vmw_vsock_virtio_transport_common"}}};
  config.programs = {"lenprobe", "viewmount"};
  config.program_dir = "/elsewhere";
  std::string error;
  std::optional<zlink::GuestConfig> back = zlink::parse_config(zlink::format_config(config), error);
  ASSERT_TRUE(back) << error;
  EXPECT_TRUE(config == *back);
  EXPECT_NE(std::string::npos,
            zlink::format_config(config).find(
                "\nmodule /zute/modules/vsock.ko\nmodule /zute/modules/vsock_loopback.ko needs "
                "vsock,vmw_vsock_virtio_transport_common\n"));

  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad bad[] = {
      {"timeout 0\n", "line 1: cannot read 'timeout 0'"},
      {"program a\ngrace -1\n", "line 2: cannot read 'grace -1'"},
      {"timeout 99999999999999999999\n", "line 1: cannot read 'timeout 99999999999999999999'"},
      // A whole number of seconds, up to a year (366 days) and no further.
      {"timeout 30s\n", "line 1: cannot read 'timeout 30s'"},
      {"grace 5 \n", "line 1: cannot read 'grace 5 '"},
      {"timeout 31622401\n", "line 1: cannot read 'timeout 31622401'"},
      {"grace 31622401\n", "line 1: cannot read 'grace 31622401'"},
      {"program\n", "line 1: cannot read 'program'"},
      {"shell /bin/sh\n", "line 1: cannot read 'shell /bin/sh'"},
      {"module\n", "line 1: cannot read 'module'"},
      {"module /m.ko vsock\n", "line 1: cannot read 'module /m.ko vsock'"},
      {"module /m.ko needs \n", "line 1: cannot read 'module /m.ko needs '"},
      {"module /m.ko needs a,,b\n", "line 1: cannot read 'module /m.ko needs a,,b'"},
      {"module /m.ko needs a b\n", "line 1: cannot read 'module /m.ko needs a b'"},
  };
  for (const Bad& b : bad) {
    EXPECT_FALSE(zlink::parse_config(b.text, error)) << b.text;
    EXPECT_EQ(b.error, error);
  }
  back = zlink::parse_config("timeout 31622400\ngrace 31622400\n", error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(std::chrono::seconds(31622400), back->limits.timeout);
  EXPECT_EQ(std::chrono::seconds(31622400), back->limits.grace);
}

}  // namespace
