// Drives the reporter through one named scenario, so the tests can compare
// the exact stream and exit status it produces.
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "tap/tap.h"

namespace {

// A stdout whose every write succeeds but leaves errno changed, as a real
// write may: proves that messages see the caller's errno, not the one the
// reporter's own prefix write left behind.
ssize_t clobbering_write(void*, const char* buf, size_t size) {
  ssize_t n = write(1, buf, size);
  errno = EXDEV;
  return n;
}

void use_clobbering_stdout() {
  cookie_io_functions_t io = {nullptr, clobbering_write, nullptr, nullptr};
  stdout = fopencookie(nullptr, "w", io);
  setvbuf(stdout, nullptr, _IONBF, 0);
}

// From here on the stream goes into a pipe whose reader is gone: every
// write of it fails with EPIPE (SIGPIPE is ignored from the header on).
void lose_stdout() {
  int p[2];
  if (pipe(p) != 0 || close(p[0]) != 0 || dup2(p[1], 1) != 1 || close(p[1]) != 0) _exit(98);
}

// Stands for the restore a program's exit handlers make: it must run
// however the program ends through the reporter.
void announce_exit_handlers() {
  atexit([] { fputs("exit handlers ran\n", stderr); });
}

}  // namespace

int main(int argc, char** argv) {
  const char* s = argc > 1 ? argv[1] : "";
  if (!strcmp(s, "header")) {
    zute_print_header();
    zute_set_plan(1);
    zute_test_result_pass("first\n");
    zute_finish();
  }
  if (!strcmp(s, "codes")) {
    zute_print_header();
    zute_set_plan(9);
    zute_test_result(ZUTE_PASS, "fix.case", nullptr);
    zute_test_result(ZUTE_PASS, "fix.case", "%s", "slow");
    zute_test_result(ZUTE_FAIL, "fix.case", nullptr);
    zute_test_result(ZUTE_SKIP, "fix.case", "%s", "no device");
    zute_test_result(ZUTE_XFAIL, "fix.case", "%s", "unknown");
    zute_test_result(ZUTE_XPASS, "fix.case", "%s", "lucky");
    zute_test_result(7, "fix.case", nullptr);
    zute_test_result(-1, "fix.case", "%s", "negative");
    zute_test_result_fail("plain %d\n", 9);
    zute_exit_fail();
  }
  if (!strcmp(s, "long_lines")) {
    // Lines longer than the reporter's buffers: a name of 600 bytes, and a
    // message of 3000.
    std::string name(600, 'n'), message(3000, 'm');
    zute_print_header();
    zute_set_plan(3);
    zute_test_result(ZUTE_PASS, name.c_str(), nullptr);
    zute_test_result(ZUTE_SKIP, name.c_str(), "%s", "why");
    zute_test_result(ZUTE_FAIL, "short", "%s", message.c_str());
    zute_exit_fail();
  }
  if (!strcmp(s, "skip_unplanned")) {
    zute_print_header();
    zute_exit_skip("no %s\n", "hugetlb");
  }
  if (!strcmp(s, "skip_plan0")) {
    zute_print_header();
    zute_set_plan(0);
    zute_exit_skip("nothing\n");
  }
  if (!strcmp(s, "skip_after_plan")) {
    zute_print_header();
    zute_set_plan(3);
    zute_exit_skip("later\n");
  }
  if (!strcmp(s, "skip_after_fail")) {
    zute_print_header();
    zute_set_plan(2);
    zute_test_result_fail("broken\n");
    zute_exit_skip("rest\n");
  }
  if (!strcmp(s, "finish_xfail")) {
    zute_print_header();
    zute_set_plan(2);
    zute_test_result_pass("a\n");
    zute_test_result(ZUTE_XFAIL, "b", nullptr);
    zute_finish();
  }
  if (!strcmp(s, "finish_skip")) {
    zute_print_header();
    zute_set_plan(2);
    zute_test_result_pass("a\n");
    zute_test_result(ZUTE_SKIP, "b", "%s", "absent");
    zute_finish();
  }
  if (!strcmp(s, "finish_fail")) {
    zute_print_header();
    zute_set_plan(2);
    zute_test_result_pass("a\n");
    zute_test_result_fail("b\n");
    zute_finish();
  }
  if (!strcmp(s, "finish_over")) {
    zute_print_header();
    zute_set_plan(1);
    zute_test_result_pass("a\n");
    zute_test_result_pass("b\n");
    zute_finish();
  }
  if (!strcmp(s, "bail")) {
    zute_print_header();
    zute_set_plan(3);
    zute_test_result_pass("a\n");
    zute_test_result_pass("b\n");
    zute_exit_fail_msg("helper gave up: %d\n", 42);
  }
  if (!strcmp(s, "perror")) {
    zute_print_header();
    zute_set_plan(1);
    errno = ENOENT;
    zute_perror("open");
    errno = EACCES;
    zute_exit_fail_perror("write");
  }
  if (!strcmp(s, "lost_mid_run")) {
    announce_exit_handlers();
    zute_print_header();
    zute_set_plan(2);
    zute_test_result_pass("a\n");
    lose_stdout();
    zute_test_result_pass("b\n");
    // Reached only when the failed write let the program go on.
    fputs("went on after the failed write\n", stderr);
    return 0;
  }
  if (!strcmp(s, "lost_at_end")) {
    announce_exit_handlers();
    zute_print_header();
    zute_set_plan(1);
    zute_test_result_pass("a\n");
    lose_stdout();
    zute_finish();
  }
  if (!strcmp(s, "stopped_in_result")) {
    // A stop handler as a program that changes the machine has one; the
    // test sends the signal the moment the first result's write returns.
    announce_exit_handlers();
    signal(SIGINT, [](int sig) { zute_note_stop(sig); });
    zute_print_header();
    zute_set_plan(2);
    zute_test_result_pass("a\n");
    zute_test_result_pass("b\n");
    zute_finish();
  }
  if (!strcmp(s, "errno_kept")) {
    use_clobbering_stdout();
    errno = ENOENT;
    zute_print_msg("msg %m\n");
    errno = ENOENT;
    zute_test_result_pass("pass %m\n");
    errno = ENOENT;
    zute_test_result_fail("fail %m\n");
    errno = ENOENT;
    zute_test_result(ZUTE_SKIP, "t", "code %m");
    errno = ENOENT;
    zute_exit_fail_msg("bail %m\n");
  }
  fprintf(stderr, "unknown scenario %s\n", s);
  return 99;
}
