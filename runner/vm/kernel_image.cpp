#include "vm/kernel_image.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "judge/file_reader.h"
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

uint32_t le(std::string_view data, size_t offset, size_t bytes) {
  uint32_t value = 0;
  for (size_t i = bytes; i-- > 0;)
    value =
        value << 8 | (offset + i < data.size() ? static_cast<unsigned char>(data[offset + i]) : 0);
  return value;
}

// The size an x86 bzImage says it has: the setup sectors after the boot
// sector, then the protected-mode kernel (syssize, in 16-byte units).
uint64_t bzimage_size(std::string_view head) {
  uint32_t setup_sects = le(head, 0x1f1, 1);
  if (setup_sects == 0) setup_sects = 4;
  return (uint64_t{setup_sects} + 1) * 512 + uint64_t{le(head, 0x1f4, 4)} * 16;
}

// The size an arm64 Image with an EFI stub says it has: the end of its last
// PE section's data. 0 when it has no PE header to say.
uint64_t pe_size(std::string_view head) {
  if (head.substr(0, 2) != "MZ") return 0;
  uint32_t pe = le(head, 0x3c, 4);
  if (pe + 24 > head.size() || head.substr(pe, 4) != std::string_view("PE\0\0", 4)) return 0;
  uint32_t sections = le(head, pe + 6, 2), optional = le(head, pe + 20, 2);
  uint64_t end = 0;
  for (uint32_t i = 0; i < sections; i++) {
    size_t at = pe + 24 + optional + size_t{i} * 40;
    if (at + 40 > head.size()) return 0;
    end = std::max(end, uint64_t{le(head, at + 20, 4)} + le(head, at + 16, 4));
  }
  return end;
}

// The release at the start of a "6.1.0-28-amd64 (builder@host) #1 ..."
// version string.
std::string first_word(std::string_view text) {
  size_t end = text.find_first_of(std::string_view(" \0\n", 3));
  return std::string(text.substr(0, std::min(end, size_t{64})));
}

// The x86 boot header points at the kernel's version string.
std::string bzimage_release(int fd, std::string_view head) {
  uint32_t pointer = le(head, 0x20e, 2);
  if (pointer == 0) return "";
  char text[128];
  ssize_t n = pread(fd, text, sizeof text, pointer + 0x200);
  return n > 0 ? first_word(std::string_view(text, static_cast<size_t>(n))) : "";
}

// The release in the "Linux version 6.12.5 (...)" banner every kernel
// carries; an arm64 Image has it uncompressed.
std::string banner_release(std::string_view image) {
  constexpr std::string_view BANNER = "Linux version ";
  for (size_t at = image.find(BANNER); at != std::string_view::npos;
       at = image.find(BANNER, at + 1)) {
    std::string release = first_word(image.substr(at + BANNER.size()));
    // The banner's format string ("Linux version %s") is in there too.
    if (!release.empty() && isdigit(static_cast<unsigned char>(release[0]))) return release;
  }
  return "";
}

std::string file_release(int fd, uint64_t size) {
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return "";
  std::string release = banner_release(std::string_view(static_cast<const char*>(map), size));
  munmap(map, size);
  return release;
}

std::string truncated(const std::string& path, uint64_t says, uint64_t has) {
  return path + ": truncated: its header says " + std::to_string(says) + " bytes, the file has " +
         std::to_string(has);
}

}  // namespace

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

std::optional<KernelImage> read_kernel_image(const std::string& path, std::string& error) {
  // A FIFO or a device is refused at once (a FIFO would otherwise hold
  // the runner, whose stop signals are blocked by now, until a writer came).
  std::string why;
  UniqueFd fd = open_regular_file(AT_FDCWD, path, true, why);
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) < 0) {
    error = path + ": " + (fd.get() < 0 ? why : strerror(errno));
    return std::nullopt;
  }
  // The PE section table of an arm64 Image follows its header closely.
  std::string head(HEAD, '\0');
  ssize_t n = pread(fd.get(), head.data(), head.size(), 0);
  if (n < 0) {
    error = path + ": " + strerror(errno);
    return std::nullopt;
  }
  head.resize(static_cast<size_t>(n));
  auto size = static_cast<uint64_t>(st.st_size);
  if (is_bzimage(head)) {
    if (uint64_t says = bzimage_size(head); says > size) {
      error = truncated(path, says, size);
      return std::nullopt;
    }
    std::string release = bzimage_release(fd.get(), head);
    return KernelImage{Arch::x86_64, "bzImage", std::move(fd), size, release};
  }
  if (is_arm64_image(head)) {
    if (uint64_t says = pe_size(head); says > size) {
      error = truncated(path, says, size);
      return std::nullopt;
    }
    std::string release = file_release(fd.get(), size);
    return KernelImage{Arch::arm64, "Image", std::move(fd), size, release};
  }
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
    if (uint64_t says = pe_size(*unpacked); says > unpacked->size()) {
      error = truncated(path + " (decompressed)", says, unpacked->size());
      return std::nullopt;
    }
    UniqueFd memory = memory_file("zute-kernel", *unpacked);
    if (memory.get() < 0) {
      error = std::string("cannot hold the decompressed kernel in memory: ") + strerror(errno);
      return std::nullopt;
    }
    return KernelImage{Arch::arm64, "gzip-compressed Image", std::move(memory), unpacked->size(),
                       banner_release(*unpacked)};
  }
  error = path + ": not a kernel image (neither an x86 bzImage nor an arm64 Image)";
  return std::nullopt;
}

std::optional<ElfInfo> read_elf_info(const std::string& path) {
  std::string why;
  UniqueFd fd = open_regular_file(AT_FDCWD, path, true, why);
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
