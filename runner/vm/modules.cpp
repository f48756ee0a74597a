#include "vm/modules.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "base/file_reader.h"
#include "base/text.h"
#include "vm/decompress.h"
#include "vm/elf.h"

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

// Module names are C identifiers (with '-' for '_'); a file or a
// dependency named otherwise is no module, and could not be named in the
// guest's configuration.
bool module_like(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return c == '_' || c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z');
  });
}

// "kernel/net/vmw_vsock/vsock.ko.xz" gives "vsock".
std::optional<std::string> module_name(const std::string& file) {
  std::string base = fs::path(file).filename();
  for (const char* suffix : SUFFIXES) {
    std::string name = base.substr(0, base.size() - strlen(suffix));
    if (base.size() > strlen(suffix) && base.ends_with(suffix) && module_like(name))
      return canonical(name);
  }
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

// Every module file of the tree by name, and the names of built-in modules.
struct ModuleTree {
  std::map<std::string, std::string> files;
  std::set<std::string> builtin;
  std::map<std::string, std::vector<std::string>> dep;  // from modules.dep, when there
  bool has_dep = false;
};

// The module files a list names, one a line before any ':' (modules.dep,
// modules.order), relative to dir.
void add_listed_files(ModuleTree& tree, const std::string& dir, const std::string& list) {
  std::istringstream lines(list);
  for (std::string line; std::getline(lines, line);) {
    std::string file = line.substr(0, line.find(':'));
    if (std::optional<std::string> name = module_name(file))
      tree.files.emplace(*name, dir + "/" + file);
  }
}

// The tree's modules come from its lists, so that only the files picked
// are ever looked at: modules.dep where depmod has run, else modules.order
// (as in a kernel package unpacked but not installed, whose files may be
// compressed where the list says .ko). Only a tree with neither is walked.
ModuleTree read_tree(const std::string& dir) {
  ModuleTree tree;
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
  if (dep_text) {
    add_listed_files(tree, dir, *dep_text);
  } else if (std::optional<std::string> order = read_whole(dir + "/modules.order")) {
    add_listed_files(tree, dir, *order);
  } else {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      if (std::optional<std::string> name = module_name(it->path()))
        tree.files.emplace(*name, it->path());
    }
  }
  return tree;
}

// A listed module file, read whole; a ".ko" the list names may be there
// compressed. The path read is left in path.
std::optional<std::string> read_module_file(std::string& path) {
  if (std::optional<std::string> data = read_whole(path)) return data;
  if (errno != ENOENT || !path.ends_with(".ko")) return std::nullopt;
  for (const char* compressed : {".xz", ".zst", ".gz"}) {
    std::string other = path + compressed;
    if (std::optional<std::string> data = read_whole(other)) {
      path = other;
      return data;
    }
    if (errno != ENOENT) return std::nullopt;
  }
  return std::nullopt;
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
    std::optional<std::string> raw = read_module_file(file->second);
    std::optional<std::string> data = raw ? decompress(file->second, *raw) : std::nullopt;
    if (!data) {
      pick.problems.push_back(name + ": cannot " + (raw ? "decompress " : "read ") + file->second);
      done.insert(name);
      return;
    }
    std::string why;
    std::optional<ModuleInfo> info = read_module_info(*data, why);
    if (!info) {
      pick.problems.push_back(name + ": " + file->second + " is no kernel module: " + why);
      done.insert(name);
      return;
    }
    // modules.dep lists every module a module needs, directly or not; the
    // module's own depends= only those it needs directly. Either way, what
    // a module needs is loaded before it.
    std::vector<std::string> needs = tree.has_dep ? tree.dep[name] : info->depends;
    // Built-in ones are always there: the guest is told of the others only.
    std::erase_if(needs, [&](const std::string& dep) { return tree.builtin.count(dep) > 0; });
    visiting.insert(name);
    for (const std::string& dep : needs) add(dep, name);
    visiting.erase(name);
    done.insert(name);
    if (pick.release.empty()) pick.release = info->release;
    pick.modules.push_back({name, file->second, std::move(*data), std::move(needs)});
  }
};

}  // namespace

std::optional<ModuleInfo> read_module_info(std::string_view module, std::string& why) {
  std::optional<std::string_view> section = elf_section(module, ".modinfo", why);
  if (!section) return std::nullopt;
  // NUL-separated "key=value" entries, padded with NULs.
  ModuleInfo info;
  for (std::string_view entry : words(*section, '\0')) {
    if (entry.starts_with("depends=")) {
      for (std::string_view dep : words(entry.substr(strlen("depends=")), ',')) {
        if (!module_like(dep)) {
          why = "a dependency named '" + printable(dep) + "'";
          return std::nullopt;
        }
        info.depends.push_back(canonical(std::string(dep)));
      }
    } else if (entry.starts_with("vermagic=")) {
      // "vermagic=6.1.0-28-amd64 SMP preempt mod_unload modversions": the
      // release the module was built for.
      entry.remove_prefix(strlen("vermagic="));
      info.release = entry.substr(0, entry.find(' '));
    }
  }
  return info;
}

ModulePick pick_modules(const std::string& modules_dir, const std::vector<std::string>& names) {
  Picker picker{modules_dir, read_tree(modules_dir), {}, {}, {}};
  for (const std::string& name : names) picker.add(canonical(name), "");
  return std::move(picker.pick);
}

}  // namespace zrun
