/* Stands in for a program that kills the kernel it tests: it writes two
 * results that pass, waits for the runner to report them, and crashes the
 * kernel through sysrq "c" (a panic) before the third result its plan
 * promises. Static, for the ramdisk, which has no C library. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(void) {
  printf("TAP version 13\n1..3\nok 1 before the crash\nok 2 just before the crash\n");
  fflush(stdout);
  /* The runner reports each result as it reads it; under TCG a report
   * takes a fraction of a second. */
  sleep(3);
  int fd = open("/proc/sysrq-trigger", O_WRONLY);
  if (fd < 0 || write(fd, "c", 1) != 1) {
    perror("panicker: /proc/sysrq-trigger");
    return 1;
  }
  /* Not reached: the kernel is gone. */
  return 1;
}
