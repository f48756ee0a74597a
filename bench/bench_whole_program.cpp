// Wall time of whole runs of bigpage-basic and bigpage-sysv against a
// reference program doing the same kernel work the plainest way: the pool
// grown for 256 MiB, the same mappings (hugetlb anonymous and memfd, or a
// SysV SHM_HUGETLB segment), a block-copy fill (memcpy of a 16 KiB block),
// a memcmp verify, the unmap, and the pool put back. The reference is this
// program run again with --reference basic|sysv. Runs alternate, each
// process started afresh, and the medians and the median paired ratio are
// reported.
//
//   bench_whole_program [PROGRAM_DIR]   (default: this build's bin/)
//
// Needs root, and changes the machine only as the programs do (the memory
// library puts the pools and limits back at exit).
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mm/mm.h"

namespace {

constexpr int ROUNDS = 31;
constexpr size_t LENGTH = size_t{256} << 20;
constexpr size_t BLOCK = 16384;

// The reference fill and verify: the offset-modulo-256 bytes, copied a
// block at a time, then compared a block at a time.
bool fill_and_verify(unsigned char* p, size_t length) {
  static unsigned char block[BLOCK];
  for (size_t i = 0; i < BLOCK; i++) block[i] = static_cast<unsigned char>(i);
  for (size_t off = 0; off < length; off += BLOCK) memcpy(p + off, block, BLOCK);
  int differ = 0;
  for (size_t off = 0; off < length; off += BLOCK) differ |= memcmp(p + off, block, BLOCK);
  return differ == 0;
}

int reference_basic() {
  uint64_t size = hugetlb_default_size();
  if (!size || !hugetlb_reserve_default(LENGTH / size)) return 4;
  UniqueFd memfd(memfd_create("reference", MFD_HUGETLB | MFD_CLOEXEC));
  for (int fd : {-1, memfd.get()}) {
    int flags = fd < 0 ? MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB : MAP_SHARED;
    void* addr = mmap(nullptr, LENGTH, PROT_READ | PROT_WRITE, flags, fd, 0);
    if (addr == MAP_FAILED || !fill_and_verify(static_cast<unsigned char*>(addr), LENGTH)) return 1;
    munmap(addr, LENGTH);
  }
  return 0;
}

int reference_sysv() {
  uint64_t size = hugetlb_default_size();
  if (!size || !hugetlb_reserve_default(LENGTH / size)) return 4;
  shm_limits_raise(LENGTH);
  int id = shmget(IPC_PRIVATE, LENGTH, SHM_HUGETLB | IPC_CREAT | 0600);
  if (id < 0) return 1;
  void* addr = shmat(id, nullptr, 0);
  shmctl(id, IPC_RMID, nullptr);
  if (addr == reinterpret_cast<void*>(-1)) return 1;
  bool same = fill_and_verify(static_cast<unsigned char*>(addr), LENGTH);
  shmdt(addr);
  return same ? 0 : 1;
}

// Seconds of one run, from its start to its end, and of processor time
// (user and system) it took.
struct RunTime {
  double wall;
  double cpu;
};

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; }

// One run of argv[0] with argv, its output to /dev/null; ends the
// benchmark when the run does not pass.
RunTime timed_run(const std::vector<std::string>& argv) {
  auto start = std::chrono::steady_clock::now();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status;
  rusage usage;
  wait4(pid, &status, 0, &usage);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s: the run did not pass (status %d)\n", argv[0].c_str(), status);
    exit(1);
  }
  return {wall, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Medians of the program's and the reference's times and of the paired
// ratios, of the wall time and of the processor time: on a busy machine
// the processor time leaves out the waits for a processor.
void compare(const std::string& self, const std::string& dir, const char* program,
             const char* reference) {
  std::vector<double> prog_wall, ref_wall, wall_ratios, prog_cpu, ref_cpu, cpu_ratios;
  for (int round = 0; round < ROUNDS; round++) {
    RunTime r = timed_run({self, "--reference", reference});
    RunTime p = timed_run({dir + "/" + program});
    ref_wall.push_back(r.wall);
    prog_wall.push_back(p.wall);
    wall_ratios.push_back(p.wall / r.wall);
    ref_cpu.push_back(r.cpu);
    prog_cpu.push_back(p.cpu);
    cpu_ratios.push_back(p.cpu / r.cpu);
  }
  printf("  %-14s wall %.3f s, reference %.3f s: ratio %.3f\n", program, median(prog_wall),
         median(ref_wall), median(wall_ratios));
  printf("  %-14s cpu  %.3f s, reference %.3f s: ratio %.3f\n", "", median(prog_cpu),
         median(ref_cpu), median(cpu_ratios));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && !strcmp(argv[1], "--reference")) {
    mm_state_setup(false, true);
    return !strcmp(argv[2], "sysv") ? reference_sysv() : reference_basic();
  }
  std::string dir = argc > 1 ? argv[1] : ZUTE_BIN_DIR;
  std::string self = "/proc/self/exe";
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) self.assign(path, static_cast<size_t>(n));
  printf(
      "bench_whole_program: %s against the block-copy + memcmp reference, medians of %d "
      "paired runs (target: at most 1.10x)\n",
      dir.c_str(), ROUNDS);
  compare(self, dir, "bigpage-basic", "basic");
  compare(self, dir, "bigpage-sysv", "sysv");
  return 0;
}
