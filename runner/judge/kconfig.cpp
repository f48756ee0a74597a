#include "judge/kconfig.h"

#include <algorithm>

namespace zrun {

const std::vector<FeatureOption> FEATURE_OPTIONS = {
    {"lenprobe", "AF_VSOCK socket", "CONFIG_VSOCKETS"},
    {"lenprobe", "AF_NETLINK socket", "CONFIG_NET"},
    {"bigpage-move", "userfaultfd is not supported", "CONFIG_USERFAULTFD"},
    {nullptr, "Could not detect default hugetlb page size", "CONFIG_HUGETLBFS"},
    {nullptr, "Unable to determine huge page size", "CONFIG_HUGETLBFS"},
    {"ownershift", "user namespaces not supported", "CONFIG_USER_NS"},
};

const std::vector<ModuleOption> MODULE_OPTIONS = {
    {"vsock", "CONFIG_VSOCKETS"},
    {"vsock_loopback", "CONFIG_VSOCKETS_LOOPBACK"},
    {"vmw_vsock_virtio_transport", "CONFIG_VIRTIO_VSOCKETS"},
    {"vmw_vsock_virtio_transport_common", "CONFIG_VIRTIO_VSOCKETS_COMMON"},
};

char KernelConfig::value(const std::string& option) const {
  auto it = on.find(option);
  return it == on.end() ? 0 : it->second;
}

std::optional<KernelConfig> parse_kernel_config(std::string_view text, std::string source) {
  KernelConfig config{std::move(source), {}};
  bool any = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // "CONFIG_X=y", "CONFIG_X=m", "CONFIG_X=..." or "# CONFIG_X is not set".
    if (line.starts_with("# CONFIG_") && line.ends_with(" is not set")) any = true;
    if (!line.starts_with("CONFIG_")) continue;
    any = true;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq + 2 != line.size()) continue;
    char v = line[eq + 1];
    if (v == 'y' || v == 'm') config.on[std::string(line.substr(0, eq))] = v;
  }
  if (!any) return std::nullopt;
  return config;
}

const char* module_option(const std::string& module) {
  for (const ModuleOption& m : MODULE_OPTIONS)
    if (module == m.module) return m.option;
  return nullptr;
}

std::string skip_hint(const std::string& program, const std::string& reason,
                      const KernelConfig* config, bool modules_given) {
  auto row = std::find_if(FEATURE_OPTIONS.begin(), FEATURE_OPTIONS.end(), [&](const auto& f) {
    return (!f.program || program == f.program) && reason.starts_with(f.reason);
  });
  if (row == FEATURE_OPTIONS.end()) return "";
  std::string option = row->option;
  // A reason that names the option already is not told it again.
  bool named = reason.find(option) != std::string::npos;
  if (!config) return named ? "" : "needs " + option;
  switch (config->value(option)) {
    case 0:
      return (named ? "it" : option) + " is off in this kernel's configuration";
    case 'm':
      return modules_given ? option + "=m: its module was not loaded"
                           : option + "=m: the feature is a module, and no --modules DIR was given";
    default:
      return "";  // built in: the skip has another cause
  }
}

}  // namespace zrun
