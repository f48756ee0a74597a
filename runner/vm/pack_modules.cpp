// zute-pack-modules MODULES_DIR OUTDIR [NAME...]
//
// Picks the kernel modules the programs need from MODULES_DIR (a kernel's
// lib/modules/VERSION tree) as zute-run --kernel does (ramdisk.h): the
// suite's modules (GUEST_MODULES), then each NAME, with everything they
// depend on, dependencies first. Writes each one decompressed as
// OUTDIR/NAME.ko and their order as OUTDIR/load-order, one "NAME.ko" a
// line, for a ramdisk's /init to load with insmod. OUTDIR is made when it
// is missing.
//
// A module that is neither in the tree nor built into the kernel, or that
// cannot be read or decompressed, is one line on standard error and is
// left out: the programs that need it then skip or fail as on any kernel
// without the feature. Exits 0 then too; 1 when the output cannot be
// written or MODULES_DIR is no directory; 2 on a wrong command line.
// Runs on the host that makes the ramdisk, as any user who can read the
// tree and write OUTDIR.
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vm/modules.h"

namespace {

__attribute__((format(printf, 1, 2))) void complain(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = "zute-pack-modules: ";
  char buffer[4096];
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  text += buffer;
  text += '\n';
  fputs(text.c_str(), stderr);
}

bool write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  if (out) return true;
  complain("cannot write %s: %s", path.c_str(), strerror(errno));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argv[1][0] == '-' || argv[2][0] == '-') {
    fputs("usage: zute-pack-modules MODULES_DIR OUTDIR [NAME...]\n", stderr);
    return 2;
  }
  std::string modules_dir = argv[1], outdir = argv[2];
  struct stat st;
  if (stat(modules_dir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) {
    complain("%s: not a directory", modules_dir.c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(outdir, ec);
  if (ec) {
    complain("cannot make %s: %s", outdir.c_str(), ec.message().c_str());
    return 1;
  }

  std::vector<std::string> names = zrun::GUEST_MODULES;
  names.insert(names.end(), argv + 3, argv + argc);
  zrun::ModulePick pick = zrun::pick_modules(modules_dir, names);
  for (const std::string& problem : pick.problems) complain("module %s", problem.c_str());

  std::string order;
  for (const zrun::KernelModule& m : pick.modules) {
    if (!write_file(outdir + "/" + m.name + ".ko", m.data)) return 1;
    order += m.name + ".ko\n";
  }
  // Written last: its presence says every module it lists is there.
  return write_file(outdir + "/load-order", order) ? 0 : 1;
}
