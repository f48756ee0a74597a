// The kernel modules to put in a booted kernel's initramfs, picked from
// the kernel's lib/modules/VERSION tree with everything they depend on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zrun {

struct KernelModule {
  std::string name;                // as the kernel names it: "vmw_vsock_virtio_transport"
  std::string path;                // where it was found
  std::string data;                // the module itself, decompressed
  std::vector<std::string> needs;  // the modules it needs (not built in), picked before it
};

struct ModulePick {
  std::vector<KernelModule> modules;  // in load order: dependencies first
  // What could not be packed, one line each ("vsock: not in DIR").
  std::vector<std::string> problems;
  std::vector<std::string> missing;  // the modules that are not in the tree
  std::string release;  // the kernel release the modules were built for, when one was read
};

// What a module says of itself in its .modinfo section.
struct ModuleInfo {
  std::vector<std::string> depends;  // "depends=": the modules it needs directly
  std::string release;               // "vermagic=": the kernel release it was built for
};

// The .modinfo of a module (an ELF relocatable file of either class and byte
// order, decompressed). Nothing, with why, when module is no sound ELF file
// or has no .modinfo.
std::optional<ModuleInfo> read_module_info(std::string_view module, std::string& why);

// Finds the named modules in modules_dir (a lib/modules/VERSION tree) as
// .ko, .ko.xz, .ko.zst or .ko.gz, adds what each depends on (from
// modules.dep, or from the module's own .modinfo where the tree has no
// modules.dep, as in a kernel package that was unpacked but not installed),
// and decompresses them. A module the kernel has built in (modules.builtin)
// is left out without a word.
ModulePick pick_modules(const std::string& modules_dir, const std::vector<std::string>& names);

// The modules the programs use where the kernel has them as modules, in
// load order: vsock with its loopback and virtio transports (lenprobe).
// Both zute-run --kernel and zute-pack-modules (the LAVA ramdisk) pack them.
extern const std::vector<std::string> GUEST_MODULES;

}  // namespace zrun
