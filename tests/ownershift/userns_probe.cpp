// Runs one user-namespace utility, so that the tests can run it under the
// fault shim and compare everything it writes:
//
//   userns_probe write_text_file PATH TEXT
//   userns_probe read_unique_mount_id PATH
//   userns_probe unshare_as_root_with_private_mounts
//   userns_probe open_userns_with_mapping
//
// Each writes a TAP stream with an empty plan: "1..0", the utility's
// diagnostics, then "# <name>: <result>" (a mount id shows as "nonzero" or
// "0", a descriptor as "descriptor"); it exits 0, or 2 on a bad command line.
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "userns.h"

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1) printf("1..0\n");
  if (argc == 4 && !strcmp(argv[1], "write_text_file")) {
    int ret = write_text_file(argv[2], argv[3]);
    printf("# write_text_file: %d\n", ret);
    return 0;
  }
  if (argc == 3 && !strcmp(argv[1], "read_unique_mount_id")) {
    uint64_t id = read_unique_mount_id(argv[2]);
    printf("# read_unique_mount_id: %s\n", id ? "nonzero" : "0");
    return 0;
  }
  if (argc == 2 && !strcmp(argv[1], "unshare_as_root_with_private_mounts")) {
    int ret = unshare_as_root_with_private_mounts();
    printf("# unshare_as_root_with_private_mounts: %d\n", ret);
    return 0;
  }
  if (argc == 2 && !strcmp(argv[1], "open_userns_with_mapping")) {
    int fd = open_userns_with_mapping(IDMAP_INSIDE_ID, IDMAP_OUTSIDE_ID, IDMAP_COUNT);
    if (fd >= 0) {
      printf("# open_userns_with_mapping: descriptor\n");
      close(fd);
    } else {
      printf("# open_userns_with_mapping: %d\n", fd);
    }
    return 0;
  }
  fprintf(stderr,
          "usage: %s write_text_file PATH TEXT | read_unique_mount_id PATH | "
          "unshare_as_root_with_private_mounts | open_userns_with_mapping\n",
          argv[0]);
  return 2;
}
