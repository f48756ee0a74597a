#include "vm/kernel_image.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vm/modules.h"

namespace zrun {
namespace {

// Kernels are tens of MiB at most; this bounds a gzip bomb.
constexpr size_t MAX_IMAGE = size_t{512} << 20;

bool at(const std::string& data, size_t offset, std::string_view magic) {
  return data.size() >= offset + magic.size() && data.compare(offset, magic.size(), magic) == 0;
}

bool is_bzimage(const std::string& data) {
  return at(data, 0x1fe, "\x55\xaa") && at(data, 0x202, "HdrS");
}
bool is_arm64_image(const std::string& data) { return at(data, 0x38, "ARM\x64"); }
bool is_gzip(const std::string& data) { return at(data, 0, "\x1f\x8b"); }

}  // namespace

const char* arch_name(Arch arch) { return arch == Arch::x86_64 ? "x86_64" : "arm64"; }

std::optional<Arch> parse_arch(const std::string& name) {
  if (name == "x86_64" || name == "amd64") return Arch::x86_64;
  if (name == "arm64" || name == "aarch64") return Arch::arm64;
  return std::nullopt;
}

namespace {

// The first bytes of the file, enough for every header looked at.
constexpr size_t HEAD = 4096;

bool read_all(int fd, std::string& data, size_t limit) {
  char buffer[1 << 16];
  while (data.size() < limit) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// A memory file holding data, for qemu to read as /proc/self/fd/N.
UniqueFd memory_file(const char* name, const std::string& data) {
  UniqueFd fd(memfd_create(name, MFD_CLOEXEC));
  std::string_view rest = data;
  while (fd.get() >= 0 && !rest.empty()) {
    ssize_t n = write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return UniqueFd();
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return fd;
}

}  // namespace

std::optional<KernelImage> read_kernel_image(const std::string& path, std::string& error) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) < 0) {
    error = path + ": " + strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
    return std::nullopt;
  }
  std::string head(HEAD, '\0');
  ssize_t n = pread(fd.get(), head.data(), head.size(), 0);
  if (n < 0) {
    error = path + ": " + strerror(errno);
    return std::nullopt;
  }
  head.resize(static_cast<size_t>(n));
  auto size = static_cast<uint64_t>(st.st_size);
  if (is_bzimage(head)) return KernelImage{Arch::x86_64, "bzImage", std::move(fd), size};
  if (is_arm64_image(head)) return KernelImage{Arch::arm64, "Image", std::move(fd), size};
  if (is_gzip(head)) {
    std::string data;
    if (!read_all(fd.get(), data, MAX_IMAGE)) {
      error = path + ": " + strerror(errno);
      return std::nullopt;
    }
    std::optional<std::string> unpacked = gunzip(data, MAX_IMAGE);
    if (!unpacked || !is_arm64_image(*unpacked)) {
      error = path + (unpacked ? ": gzip data, but no arm64 kernel Image inside"
                               : ": gzip data that cannot be decompressed");
      return std::nullopt;
    }
    UniqueFd memory = memory_file("zute-kernel", *unpacked);
    if (memory.get() < 0) {
      error = std::string("cannot hold the decompressed kernel in memory: ") + strerror(errno);
      return std::nullopt;
    }
    return KernelImage{Arch::arm64, "gzip-compressed Image", std::move(memory), unpacked->size()};
  }
  error = path + ": not a kernel image (neither an x86 bzImage nor an arm64 Image)";
  return std::nullopt;
}

std::optional<ElfInfo> read_elf_info(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  Elf64_Ehdr eh;
  if (fd.get() < 0 || pread(fd.get(), &eh, sizeof eh, 0) != sizeof eh ||
      memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
    return std::nullopt;
  ElfInfo info{};
  if (eh.e_machine == EM_X86_64)
    info.arch = Arch::x86_64;
  else if (eh.e_machine == EM_AARCH64)
    info.arch = Arch::arm64;
  else
    return std::nullopt;
  info.is_static = true;
  for (unsigned i = 0; i < eh.e_phnum; i++) {
    Elf64_Phdr ph;
    off_t where = static_cast<off_t>(eh.e_phoff + i * sizeof ph);
    if (pread(fd.get(), &ph, sizeof ph, where) != sizeof ph) return std::nullopt;
    if (ph.p_type == PT_INTERP) info.is_static = false;
  }
  return info;
}

}  // namespace zrun
