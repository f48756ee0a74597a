/*
 * Explains skipped tests by the kernel's build configuration. parse_kernel_config keeps the
 * options that are built in or modules, and skip_cause finds a telling line in a program's output.
 * skip_hint brings the two together: the tables lead from the skip's reason, or else from the
 * cause line, to an option, and the option's value decides the wording. An empty string means
 * there is nothing to add.
 */
#include "judge/kconfig.h"

namespace zrun {

// Rows are tried in order and the reason is matched as a prefix, so text after it does not matter.
// A null program makes the row apply to every program.
const std::vector<FeatureOption> FEATURE_OPTIONS = {
    {"lenprobe", "AF_VSOCK socket", "CONFIG_VSOCKETS"},
    {"lenprobe", "AF_NETLINK socket", "CONFIG_NET"},
    {"bigpage-move", "userfaultfd is not supported", "CONFIG_USERFAULTFD"},
    {nullptr, "Could not detect default hugetlb page size", "CONFIG_HUGETLBFS"},
    {nullptr, "Unable to determine huge page size", "CONFIG_HUGETLBFS"},
    {"ownershift", "user namespaces not supported", "CONFIG_USER_NS"},
};

const std::vector<CauseOption> CAUSE_OPTIONS = {
    {"# This kernel has no huge pages: ", "CONFIG_HUGETLBFS"},
};

const std::vector<ModuleOption> MODULE_OPTIONS = {
    {"vsock", "CONFIG_VSOCKETS"},
    {"vsock_loopback", "CONFIG_VSOCKETS_LOOPBACK"},
    {"vmw_vsock_virtio_transport", "CONFIG_VIRTIO_VSOCKETS"},
    {"vmw_vsock_virtio_transport_common", "CONFIG_VIRTIO_VSOCKETS_COMMON"},
};

// 0 covers an option that is off, one the text does not mention, and one whose value is neither y
// nor m, since parse_kernel_config stores only those two.
char KernelConfig::value(const std::string& option) const {
  auto it = on.find(option);
  return it == on.end() ? 0 : it->second;
}

std::optional<KernelConfig> parse_kernel_config(std::string_view text, std::string source) {
  KernelConfig config{std::move(source), {}};
  // Tells a configuration from other text: one with every option off still counts and gives an
  // empty map, while text without a single CONFIG_ line gives nullopt.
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
    // Only one-character values pass: "CONFIG_HZ=250" has its '=' at 9 and length 13, and 11 is
    // not 13.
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

namespace {

// The cause line among a stretch of the program's output, or "".
std::string cause_in(std::string_view out) {
  // The earliest line that matches either kind of cause wins, and it is returned whole, so callers
  // strip the prefix themselves.
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    for (const CauseOption& c : CAUSE_OPTIONS)
      if (line.starts_with(c.line)) return std::string(line);
    if (line.starts_with(SHORTAGE_LINE)) return std::string(line);
  }
  return "";
}

// The option behind a skip: by its reason, else by the program's cause
// line; nullptr when neither names one.
const char* missing_option(const std::string& program, const std::string& reason,
                           const std::string& cause) {
  // The reason is tried first because it belongs to this one skip, while the cause is found once
  // for the whole record.
  for (const FeatureOption& f : FEATURE_OPTIONS)
    if ((!f.program || program == f.program) && reason.starts_with(f.reason)) return f.option;
  for (const CauseOption& c : CAUSE_OPTIONS)
    if (cause.starts_with(c.line)) return c.option;
  return nullptr;
}

}  // namespace

std::string shortage_cause(const std::string& cause) {
  std::string_view prefix = SHORTAGE_LINE;
  return cause.starts_with(prefix) ? cause.substr(prefix.size()) : "";
}

// Case output is searched in order and the trailing output last; the first cause found stands for
// the whole record.
std::string skip_cause(const RunRecord& record) {
  for (const CaseRecord& c : record.cases())
    if (std::string cause = cause_in(c.out); !cause.empty()) return cause;
  return cause_in(record.trailing_out());
}

std::string skip_hint(const std::string& program, const std::string& reason,
                      const std::string& cause, const KernelConfig* config, bool modules_given) {
  const char* found = missing_option(program, reason, cause);
  // With no option to name, a shortage line can still explain the skip; any other cause gives "".
  if (!found) return shortage_cause(cause);
  std::string option = found;
  // A reason that names the option already is not told it again.
  bool named = reason.find(option) != std::string::npos;
  // Without a configuration the option's state is unknown, so the hint can only name it, and is
  // empty when the reason already does.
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
