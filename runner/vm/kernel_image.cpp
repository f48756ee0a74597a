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

#include "base/file_reader.h"
#include "fd/write_all.h"
#include "vm/decompress.h"
#include "vm/elf.h"

namespace zrun {
namespace {

// Kernels are tens of MiB at most; this bounds a gzip bomb.
constexpr size_t MAX_IMAGE = size_t{512} << 20;

// The release at the start of a "6.1.0-28-amd64 (builder@host) #1 ..."
// version string.
std::string first_word(std::string_view text) {
  size_t end = text.find_first_of(std::string_view(" \0\n", 3));
  return std::string(text.substr(0, std::min(end, size_t{64})));
}

// The "Linux version 6.12.5 (builder) (compiler, linker) #1 ..." banner
// every kernel carries, up to its line end; an arm64 Image has it
// uncompressed.
std::string banner_line(std::string_view image) {
  constexpr std::string_view BANNER = "Linux version ";
  constexpr size_t BANNER_MAX = 512;
  for (size_t at = image.find(BANNER); at != std::string_view::npos;
       at = image.find(BANNER, at + 1)) {
    std::string_view rest = image.substr(at, BANNER_MAX);
    rest = rest.substr(0, rest.find_first_of(std::string_view("\n\0", 2)));
    // The banner's format string ("Linux version %s") is in there too.
    if (rest.size() > BANNER.size() && isdigit(static_cast<unsigned char>(rest[BANNER.size()])))
      return std::string(rest);
  }
  return "";
}

std::string file_banner(int fd, uint64_t size) {
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return "";
  std::string banner = banner_line(std::string_view(static_cast<const char*>(map), size));
  munmap(map, size);
  return banner;
}

std::string truncated(const std::string& path, uint64_t says, uint64_t has) {
  return path + ": truncated: its header says " + std::to_string(says) + " bytes, the file has " +
         std::to_string(has);
}

}  // namespace

UniqueFd memory_file(const char* name, const std::string& data) {
  UniqueFd fd(memfd_create(name, MFD_CLOEXEC));
  if (fd.get() < 0 || !write_all(fd.get(), data)) return UniqueFd();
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
  // Larger than any kernel: qemu would fail to load it, later and in its
  // own words.
  if (static_cast<uint64_t>(st.st_size) > MAX_IMAGE) {
    error = path + ": " + std::to_string(st.st_size) +
            " bytes, larger than any kernel image (at most " + std::to_string(MAX_IMAGE >> 20) +
            " MiB)";
    return std::nullopt;
  }
  std::string head(IMAGE_HEAD, '\0');
  ssize_t n = pread(fd.get(), head.data(), head.size(), 0);
  if (n < 0) {
    error = path + ": " + strerror(errno);
    return std::nullopt;
  }
  head.resize(static_cast<size_t>(n));
  auto size = static_cast<uint64_t>(st.st_size);
  std::optional<ImageHead> h = recognise_image(head);
  if (!h) {
    error = path +
            ": not a kernel image (no x86 boot header, arm64 or RISC-V Image header, ARM zImage, "
            "s390 image, ELF or EFI header)";
    return std::nullopt;
  }
  std::string unpacked, banner;
  if (h->gzip) {
    std::optional<std::string> data = read_open_file(fd.get(), MAX_IMAGE, why);
    if (!data) {
      error = path + ": " + why;
      return std::nullopt;
    }
    std::optional<std::string> inside = gunzip(*data, MAX_IMAGE);
    if (inside) h = recognise_image(std::string_view(*inside).substr(0, IMAGE_HEAD));
    if (!inside || !h || h->gzip) {
      error = path + (inside ? ": gzip data, but no kernel image inside"
                             : ": gzip data that cannot be decompressed");
      return std::nullopt;
    }
    unpacked = std::move(*inside);
  }
  if (std::string refused = unbootable(*h); !refused.empty()) {
    error = path + ": " + (unpacked.empty() ? "" : "gzip-compressed: ") + refused;
    return std::nullopt;
  }
  if (!unpacked.empty()) h->kind = "gzip-compressed " + h->kind;
  if (!unpacked.empty()) {
    if (h->size > unpacked.size()) {
      error = truncated(path + " (decompressed)", h->size, unpacked.size());
      return std::nullopt;
    }
    fd = memory_file("zute-kernel", unpacked);
    if (fd.get() < 0) {
      error = std::string("cannot hold the decompressed kernel in memory: ") + strerror(errno);
      return std::nullopt;
    }
    size = unpacked.size();
    banner = banner_line(unpacked);
  } else {
    if (h->size > size) {
      error = truncated(path, h->size, size);
      return std::nullopt;
    }
    banner = file_banner(fd.get(), size);
  }
  if (h->release.empty() && !banner.empty())
    h->release = first_word(std::string_view(banner).substr(strlen("Linux version ")));
  return KernelImage{*parse_arch(h->arch), h->kind, std::move(fd), size, h->release, banner};
}

std::optional<ElfInfo> read_elf_info(const std::string& path) {
  std::string why;
  UniqueFd fd = open_regular_file(AT_FDCWD, path, true, why);
  std::string header(sizeof(Elf64_Ehdr), '\0');
  ssize_t n = fd.get() < 0 ? -1 : pread(fd.get(), header.data(), header.size(), 0);
  header.resize(n < 0 ? 0 : static_cast<size_t>(n));
  std::optional<ElfHeader> eh = read_elf_header(header, why);
  std::optional<Arch> arch = eh ? elf_arch(header) : std::nullopt;
  if (!arch) return std::nullopt;
  // The program headers, in the file's own class and byte order.
  if (eh->phentsize < 4 || eh->phentsize > 256) return std::nullopt;
  ElfInfo info{*arch, true};
  std::string ph(eh->phentsize, '\0');
  for (uint64_t i = 0; i < eh->phnum; i++) {
    auto where = static_cast<off_t>(eh->phoff + i * eh->phentsize);
    if (pread(fd.get(), ph.data(), ph.size(), where) != static_cast<ssize_t>(ph.size()))
      return std::nullopt;
    if (number_at(ph, 0, 4, eh->big_endian) == PT_INTERP) info.is_static = false;
  }
  return info;
}

}  // namespace zrun
