#include "vm/modules.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "base/file_reader.h"
#include "vm/decompress.h"

namespace zrun {

const std::vector<std::string> GUEST_MODULES = {"vsock", "vsock_loopback",
                                                "vmw_vsock_virtio_transport"};

namespace {

namespace fs = std::filesystem;

// Module names use '_' and '-' alike; the kernel shows '_'.
std::string canonical(std::string name) {
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

constexpr const char* SUFFIXES[] = {".ko", ".ko.xz", ".ko.zst", ".ko.gz"};

// "kernel/net/vmw_vsock/vsock.ko.xz" gives "vsock".
std::optional<std::string> module_name(const std::string& file) {
  std::string base = fs::path(file).filename();
  for (const char* suffix : SUFFIXES)
    if (base.size() > strlen(suffix) && base.ends_with(suffix))
      return canonical(base.substr(0, base.size() - strlen(suffix)));
  return std::nullopt;
}

// A module is never near this; a larger output means a broken file.
constexpr size_t MAX_MODULE = size_t{1} << 30;

// A file of the modules tree: a regular file only, so that a FIFO or a
// device there is refused rather than waited on or read forever.
std::optional<std::string> read_whole(const std::string& path) {
  std::string why;
  return read_regular_file(AT_FDCWD, path, MAX_MODULE, why, true);
}

std::optional<std::string> decompress(const std::string& path, const std::string& data) {
  if (path.ends_with(".xz")) return unxz(data, MAX_MODULE);
  if (path.ends_with(".zst")) return unzstd(data, MAX_MODULE);
  if (path.ends_with(".gz")) return gunzip(data, MAX_MODULE);
  return data;
}

// An entry ("depends", "vermagic") of an ELF64 module's .modinfo section;
// nothing when the module has no such entry.
std::optional<std::string> modinfo(const std::string& module, std::string_view key) {
  if (module.size() < sizeof(Elf64_Ehdr) || module.compare(0, 4, ELFMAG) != 0 ||
      module[EI_CLASS] != ELFCLASS64)
    return std::nullopt;
  Elf64_Ehdr eh;
  memcpy(&eh, module.data(), sizeof eh);
  auto section = [&](unsigned i, Elf64_Shdr& sh) {
    size_t at = eh.e_shoff + size_t{i} * sizeof(Elf64_Shdr);
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || at + sizeof sh > module.size()) return false;
    memcpy(&sh, module.data() + at, sizeof sh);
    return sh.sh_offset <= module.size() && sh.sh_size <= module.size() - sh.sh_offset;
  };
  Elf64_Shdr names;
  if (!section(eh.e_shstrndx, names)) return std::nullopt;
  std::string prefix = std::string(key) + "=";
  for (unsigned i = 0; i < eh.e_shnum; i++) {
    Elf64_Shdr sh;
    if (!section(i, sh) || sh.sh_name >= names.sh_size) continue;
    const char* name = module.data() + names.sh_offset + sh.sh_name;
    if (strnlen(name, names.sh_size - sh.sh_name) == names.sh_size - sh.sh_name ||
        strcmp(name, ".modinfo") != 0)
      continue;
    std::string info = module.substr(sh.sh_offset, sh.sh_size);
    for (size_t at = 0; at < info.size(); at = info.find('\0', at) + 1) {
      std::string entry = info.c_str() + at;
      if (entry.starts_with(prefix)) return entry.substr(prefix.size());
      if (info.find('\0', at) == std::string::npos) break;
    }
  }
  return std::nullopt;
}

// The modules a module needs directly, from its own "depends=".
std::vector<std::string> modinfo_depends(const std::string& module) {
  std::vector<std::string> deps;
  std::stringstream list(modinfo(module, "depends").value_or(""));
  for (std::string dep; std::getline(list, dep, ',');)
    if (!dep.empty()) deps.push_back(canonical(dep));
  return deps;
}

// Every module file of the tree by name, and the names of built-in modules.
struct ModuleTree {
  std::map<std::string, std::string> files;
  std::set<std::string> builtin;
  std::map<std::string, std::vector<std::string>> dep;  // from modules.dep, when there
  bool has_dep = false;
};

ModuleTree read_tree(const std::string& dir) {
  ModuleTree tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    if (std::optional<std::string> name = module_name(it->path()))
      tree.files.emplace(*name, it->path());
  }
  std::istringstream builtin(read_whole(dir + "/modules.builtin").value_or(""));
  for (std::string line; std::getline(builtin, line);)
    if (std::optional<std::string> name = module_name(line)) tree.builtin.insert(*name);
  std::optional<std::string> dep_text = read_whole(dir + "/modules.dep");
  tree.has_dep = dep_text.has_value();
  std::istringstream dep(dep_text.value_or(""));
  for (std::string line; std::getline(dep, line);) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::optional<std::string> name = module_name(line.substr(0, colon));
    if (!name) continue;
    std::stringstream rest(line.substr(colon + 1));
    std::vector<std::string>& deps = tree.dep[*name];
    for (std::string word; rest >> word;)
      if (std::optional<std::string> d = module_name(word)) deps.push_back(*d);
  }
  return tree;
}

struct Picker {
  const std::string& dir;
  ModuleTree tree;
  ModulePick pick;
  std::set<std::string> visiting, done;

  void add(const std::string& name, const std::string& needed_by) {
    if (done.count(name) || visiting.count(name) || tree.builtin.count(name)) return;
    auto file = tree.files.find(name);
    if (file == tree.files.end()) {
      pick.problems.push_back(name + ": not in " + dir +
                              (needed_by.empty() ? "" : " (needed by " + needed_by + ")"));
      pick.missing.push_back(name);
      done.insert(name);
      return;
    }
    std::optional<std::string> raw = read_whole(file->second);
    std::optional<std::string> data = raw ? decompress(file->second, *raw) : std::nullopt;
    if (!data) {
      pick.problems.push_back(name + ": cannot " + (raw ? "decompress " : "read ") + file->second);
      done.insert(name);
      return;
    }
    // modules.dep lists every module a module needs, directly or not; the
    // module's own depends= only those it needs directly. Either way, what
    // a module needs is loaded before it.
    visiting.insert(name);
    for (const std::string& dep : tree.has_dep ? tree.dep[name] : modinfo_depends(*data))
      add(dep, name);
    visiting.erase(name);
    done.insert(name);
    // "vermagic=6.1.0-28-amd64 SMP preempt mod_unload modversions": the
    // release the module was built for.
    if (pick.release.empty()) {
      std::string vermagic = modinfo(*data, "vermagic").value_or("");
      pick.release = vermagic.substr(0, vermagic.find(' '));
    }
    pick.modules.push_back({name, file->second, std::move(*data)});
  }
};

}  // namespace

ModulePick pick_modules(const std::string& modules_dir, const std::vector<std::string>& names) {
  Picker picker{modules_dir, read_tree(modules_dir), {}, {}, {}};
  for (const std::string& name : names) picker.add(canonical(name), "");
  return std::move(picker.pick);
}

}  // namespace zrun
