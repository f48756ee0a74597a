// A stand-in program for the runner's tests: it acts out the case named by
// the last component of the path it was started under (the tests link one
// copy of it under many names), writing a crafted TAP stream and ending in
// a chosen way.
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

enum class End {
  status,         // exit with the case's status
  killed,         // die by SIGKILL
  hang,           // wait forever; SIGTERM ends it
  hang_stopped,   // stop itself (as after Ctrl-Z), then wait; SIGTERM ends it once continued
  hang_stubborn,  // ignore SIGTERM, with a child in a process group of its own that does too
  leave_child,    // exit, leaving a child running in a session of its own
  stop_runner,    // send SIGTERM to the runner (its parent), then wait forever
  hangup,         // say whether SIGHUP came ignored, then hang up the runner and itself
};

struct Case {
  std::string_view name;
  const char* out;
  int status = 0;
  End end = End::status;
};

constexpr Case CASES[] = {
    {.name = "good",
     .out = "TAP version 13\n1..3\nok 1 a\nok 2 b # SKIP not here\nok 3 c # XFAIL known\n"
            "# Totals: pass:1 fail:0 xfail:1 xpass:0 skip:1 error:0\n"},
    {.name = "trailing-plan", .out = "ok 1 a\nok 2 b\n1..2\n"},
    {.name = "no-final-newline", .out = "1..1\nok 1 a"},
    {.name = "yaml", .out = "1..1\nnot ok 1 a\n  ---\n  message: x\n  ...\n", .status = 1},
    {.name = "plan-mismatch", .out = "TAP version 13\n1..3\nok 1 a\nok 2 b\n"},
    {.name = "no-plan", .out = "ok 1 a\n"},
    {.name = "garbage", .out = "1..1\nhello\nok 1 a\n"},
    {.name = "late-version", .out = "1..1\nok 1 a\nTAP version 13\n"},
    {.name = "bail-out",
     .out = "1..3\nok 1 a\nBail out! no huge pages\n"
            "# Planned tests != run tests (3 != 1)\n"
            "# Totals: pass:1 fail:0 xfail:0 xpass:0 skip:0 error:0\n",
     .status = 1},
    {.name = "out-of-sequence", .out = "1..2\nok 1 a\nok 3 b\n"},
    {.name = "second-plan", .out = "1..1\nok 1 a\n1..1\n"},
    {.name = "result-after-plan", .out = "ok 1 a\n1..1\nok 2 b\n"},
    {.name = "totals-mismatch",
     .out = "1..1\nok 1 a\n# Totals: pass:0 fail:1 xfail:0 xpass:0 skip:0 error:0\n"},
    {.name = "status-0-with-failure", .out = "1..1\nnot ok 1 a\n"},
    {.name = "status-1-no-failure", .out = "1..1\nok 1 a\n", .status = 1},
    {.name = "status-3", .out = "1..1\nok 1 a\n", .status = 3},
    {.name = "skip-all", .out = "TAP version 13\n1..0 # SKIP no hugetlb support\n", .status = 4},
    {.name = "skip-counted",
     .out = "1..3\nok 1 # SKIP pool too small\n"
            "# 1 skipped test(s) detected. Consider enabling relevant config options to improve "
            "coverage.\n# Planned tests != run tests (3 != 1)\n"
            "# Totals: pass:0 fail:0 xfail:0 xpass:0 skip:1 error:0\n",
     .status = 4},
    {.name = "skip-after-failure",
     .out = "1..3\nnot ok 1 a\nok 2 # SKIP gone\n"
            "# Totals: pass:0 fail:1 xfail:0 xpass:0 skip:1 error:0\n",
     .status = 4},
    {.name = "todo", .out = "1..1\nnot ok 1 a # TODO later\n"},
    {.name = "skip-colon", .out = "1..2\nok 1 a\nok 2 b # SKIP: no device\n"},
    {.name = "long-line",
     .out = "1..1\n"
            "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234"
            "56789\nok 1 a\n"},
    {.name = "much-garbage", .out = "1..1\none\ntwo\nthree\nfour\nfive\nok 1 a\n"},
    {.name = "killed", .out = "1..2\nok 1 a\n", .end = End::killed},
    {.name = "hang", .out = "1..1\n", .end = End::hang},
    {.name = "hang-stopped", .out = "1..1\n", .end = End::hang_stopped},
    {.name = "hang-stubborn", .out = "1..1\n", .end = End::hang_stubborn},
    {.name = "leave-child", .out = "1..1\nok 1 a\n", .end = End::leave_child},
    {.name = "stop-runner", .out = "1..1\n", .end = End::stop_runner},
    {.name = "hangup", .out = "1..2\n", .end = End::hangup},
    // Names LAVA does not take as they are, twice the same name, no name,
    // and every outcome.
    {.name = "lava-names",
     .out = "1..6\nok 1 hugetlb anonymous mmap\nnot ok 2 a/b=c <d>\n"
            "ok 3 hugetlb anonymous mmap # XFAIL known\nok 4 # SKIP absent\n"
            "ok 5 fixed # XPASS\nnot ok 6 - gone # TODO later\n",
     .status = 1},
};

void put(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n <= 0) _exit(99);
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Waits until the reader has taken everything out of the pipe on fd.
// Bounded: gives up after many turns of the scheduler.
void wait_drained(int fd) {
  for (long turn = 0; turn < 10000000; turn++) {
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) < 0 || queued == 0) return;
    sched_yield();
  }
}

// Makes sure the runner has finished with everything written so far, so
// that standard error written next cannot reach it together with standard
// output written before: the runner reads standard error right after each
// read of standard output, so once it has read a further line of standard
// output it is done with the earlier one.
void settle() {
  wait_drained(1);
  put(1, "# settled\n");
  wait_drained(1);
}

[[noreturn]] void wait_forever() {
  for (;;) pause();
}

// Standard error written during each test goes with that test's result.
[[noreturn]] void interleave() {
  put(1, "1..3\n");
  const char* steps[][2] = {
      {"# report one\n", "not ok 1 first\n"},
      {"# report two\n", "ok 2 second\n"},
      {"# report three\n", "ok 3 third # SKIP absent\n"},
  };
  for (const auto& step : steps) {
    settle();
    put(2, step[0]);
    put(1, step[1]);
  }
  settle();
  put(2, "# after the last result\n");
  _exit(1);
}

// A check report and a test name holding every byte value but the line
// end, and sequences that are not valid UTF-8 or not allowed in XML.
[[noreturn]] void bytes() {
  std::string all;
  for (int b = 1; b < 256; b++)
    if (b != '\n') all += static_cast<char>(b);
  all += "|\xC3\xA9|\xF0\x9F\x98\x80|\xC0\xAF|\xED\xA0\x80|\xEF\xBF\xBE|\xE2\x82|]]>|";
  all += '\0';
  put(2, "# report:" + all + "\n");
  put(1, "1..1\nnot ok 1 name<&\"'>\t\x01\xC3\xA9\xFF\n");
  _exit(1);
}

// Whether the file names in $ZUTE_LAVA_CALLS comes to hold text, within
// about a minute (a bound, not a measure: it is there at once when the
// runner reports results as it reads them).
bool comes_to_hold(std::string_view text) {
  const char* path = getenv("ZUTE_LAVA_CALLS");
  for (int turn = 0; path && turn < 6000; turn++) {
    std::stringstream calls;
    calls << std::ifstream(path).rdbuf();
    if (calls.str().find(text) != std::string::npos) return true;
    const timespec pause{.tv_sec = 0, .tv_nsec = 10000000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

// A result line and part of the next in one write; the rest of that line
// only once LAVA's stand-in helper has been called for the first result,
// while the program still runs. Status 3 when it was not.
[[noreturn]] void lava_live() {
  put(1, "1..2\nok 1 first\nok 2 sec");
  bool told = comes_to_hold("lava-live.first ");
  put(1, "ond\n");
  _exit(told ? 0 : 3);
}

}  // namespace

int main(int, char** argv) {
  std::string_view name = argv[0];
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  if (name == "interleave") interleave();
  if (name == "bytes") bytes();
  if (name == "lava-live") lava_live();
  for (const Case& c : CASES) {
    if (c.name != name) continue;
    put(1, c.out);
    switch (c.end) {
      case End::status:
        return c.status;
      case End::killed:
        raise(SIGKILL);
        break;
      case End::hang:
        wait_forever();
      case End::hang_stopped:
        raise(SIGSTOP);
        wait_forever();
      case End::hang_stubborn: {
        signal(SIGTERM, SIG_IGN);
        fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
          setpgid(0, 0);
          wait_forever();
        }
        put(1, "# child " + std::to_string(child) + "\n");
        wait_forever();
      }
      case End::leave_child: {
        fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
          setsid();
          wait_forever();
        }
        put(1, "# child " + std::to_string(child) + "\n");
        return 0;
      }
      case End::stop_runner:
        kill(getppid(), SIGTERM);
        wait_forever();
      case End::hangup: {
        // As a terminal's hangup reaches a run under nohup: the signal is
        // queued for the runner before this program ends, so a runner that
        // took it as a stop request would say so.
        struct sigaction action;
        sigaction(SIGHUP, nullptr, &action);
        bool ignored = action.sa_handler == SIG_IGN;
        put(1, ignored ? "ok 1 SIGHUP ignored\n" : "not ok 1 SIGHUP ignored\n");
        kill(getppid(), SIGHUP);
        raise(SIGHUP);
        put(1, "ok 2 still running after SIGHUP\n");
        return ignored ? 0 : 1;
      }
    }
  }
  fprintf(stderr, "tap_fixture: no case named %.*s\n", static_cast<int>(name.size()), name.data());
  return 98;
}
