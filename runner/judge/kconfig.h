// What a kernel's configuration says about the features the programs use:
// a skip for a missing feature names the option that turns it on, and a
// module that is not there is told apart from one that was never built.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "judge/run_record.h"

namespace zrun {

// A .config's options that are on: "CONFIG_X" to 'y' or 'm'; an option not
// there is off.
struct KernelConfig {
  std::string source;  // where it was read
  std::map<std::string, char> on;
  // 'y', 'm', or 0 when off.
  char value(const std::string& option) const;
};

// Reads a .config (or /proc/config.gz's text); nothing when it has no
// CONFIG_ line at all.
std::optional<KernelConfig> parse_kernel_config(std::string_view text, std::string source);

// The option behind a feature a program reports missing, by the start of
// its skip reason.
struct FeatureOption {
  const char* program;  // nullptr: any program
  const char* reason;   // the skip reason starts with this
  const char* option;
};
extern const std::vector<FeatureOption> FEATURE_OPTIONS;

// The option behind a feature a program found missing and said so on a
// diagnostic line of its own before its skip ("# This kernel has no huge
// pages: ..."), whatever the skip's own text.
struct CauseOption {
  const char* line;  // the diagnostic line starts with this
  const char* option;
};
extern const std::vector<CauseOption> CAUSE_OPTIONS;

// The line a huge-page program writes just before a skip for want of free
// huge pages, naming why the pool could not supply them: "# Huge page
// shortage: not enough free memory: ..." or "...: pid N (NAME) holds ...".
inline constexpr const char* SHORTAGE_LINE = "# Huge page shortage: ";
// What such a cause line says after its prefix, or "" for another line.
std::string shortage_cause(const std::string& cause);

// The program's diagnostic line, in its output, that says which feature
// its kernel lacks (a line CAUSE_OPTIONS knows) or why huge pages were
// short (SHORTAGE_LINE), or "".
std::string skip_cause(const RunRecord& record);

// The option behind a kernel module the programs load.
struct ModuleOption {
  const char* module;
  const char* option;
};
extern const std::vector<ModuleOption> MODULE_OPTIONS;
const char* module_option(const std::string& module);

// What to add to a program's skip reason, or "": the option that turns the
// feature on, and what the kernel's configuration (when known) says of it;
// else the shortage cause. The option comes from the skip's reason, or from
// cause, the program's own line saying what its kernel lacks (skip_cause). modules_given: the
// kernel's modules were packed (--modules).
std::string skip_hint(const std::string& program, const std::string& reason,
                      const std::string& cause, const KernelConfig* config, bool modules_given);

}  // namespace zrun
