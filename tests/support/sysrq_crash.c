/* Stands in for a program that kills the kernel it tests, in a booted
 * kernel's initramfs and in a LAVA ramdisk: it writes two results that
 * pass, waits for the runner to report them (what a program writes just
 * before the kernel goes down may go down with it), and crashes the kernel
 * through sysrq "c" (a panic) before the third result its plan promises.
 * Static: neither image has a C library. */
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
    perror("sysrq-crash: /proc/sysrq-trigger");
    return 1;
  }
  /* Not reached: the kernel is gone. */
  return 1;
}
