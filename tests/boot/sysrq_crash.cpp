// A stand-in guest program that makes the kernel panic in the middle of
// its run: a plan of three, two results, then sysrq's crash, so that the
// runner must judge a kernel that went down under a program. Static, and
// nothing but system calls: it runs as the guest's own programs do.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace {

void say(const char* text) {
  ssize_t ignored = write(STDOUT_FILENO, text, strlen(text));
  (void)ignored;
}

}  // namespace

int main() {
  say("TAP version 13\n1..3\nok 1 before_the_crash\nok 2 still_before\n");
  // Time for the guest part to send them on: what a program writes just
  // before the kernel goes down may be lost with it.
  sleep(2);
  int fd = open("/proc/sysrq-trigger", O_WRONLY | O_CLOEXEC);
  if (fd < 0 || write(fd, "c", 1) != 1) {
    say("Bail out! cannot write /proc/sysrq-trigger\n");
    return 1;
  }
  // Only a kernel that ignored the crash gets here.
  say("not ok 3 the_kernel_went_on\n");
  return 1;
}
