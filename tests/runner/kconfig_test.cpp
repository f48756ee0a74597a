// A kernel's configuration in the runner's words: the suite's configuration
// fragment against the options the runner names, and skips that name the
// option their feature needs.
#include "judge/kconfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/run.h"
#include "support/support.h"

namespace {

// The fragment turns on every option a skip or a module note can name.
TEST(KernelConfig, TheFragmentHasEveryOptionTheRunnerNames) {
  std::string fragment = zt::read_file(std::string(ZUTE_SOURCE_DIR) + "/kconfig/zute.config");
  std::optional<zrun::KernelConfig> config = zrun::parse_kernel_config(fragment, "zute.config");
  ASSERT_TRUE(config);
  for (const zrun::FeatureOption& f : zrun::FEATURE_OPTIONS) {
    if (std::string(f.option) == "CONFIG_NET") continue;  // every defconfig has networking
    EXPECT_NE(0, config->value(f.option)) << f.option;
  }
  for (const zrun::CauseOption& c : zrun::CAUSE_OPTIONS)
    EXPECT_NE(0, config->value(c.option)) << c.option;
  for (const zrun::ModuleOption& m : zrun::MODULE_OPTIONS) {
    if (std::string(m.option) == "CONFIG_VIRTIO_VSOCKETS_COMMON") continue;  // its transport's
    EXPECT_NE(0, config->value(m.option)) << m.option;
  }
}

TEST(KernelConfig, ReadsOnModuleAndOffOptions) {
  std::optional<zrun::KernelConfig> c = zrun::parse_kernel_config(
      "# comment\nCONFIG_A=y\nCONFIG_B=m\n# CONFIG_C is not set\nCONFIG_D=\"text\"\n", "x");
  ASSERT_TRUE(c);
  EXPECT_EQ('y', c->value("CONFIG_A"));
  EXPECT_EQ('m', c->value("CONFIG_B"));
  EXPECT_EQ(0, c->value("CONFIG_C"));
  EXPECT_EQ(0, c->value("CONFIG_D"));
  EXPECT_FALSE(zrun::parse_kernel_config("not a configuration\n", "x"));
}

TEST(KernelConfig, SkipHintsNameTheOptionAndWhatTheConfigurationSays) {
  zrun::KernelConfig off =
      *zrun::parse_kernel_config("CONFIG_NET=y\n# CONFIG_USERFAULTFD is not set\n", "c");
  zrun::KernelConfig as_module = *zrun::parse_kernel_config("CONFIG_VSOCKETS=m\n", "c");
  zrun::KernelConfig built_in = *zrun::parse_kernel_config("CONFIG_VSOCKETS=y\n", "c");
  struct Case {
    const char* program;
    const char* reason;
    const zrun::KernelConfig* config;
    bool modules;
    const char* hint;
  };
  const Case cases[] = {
      {"bigpage-move", "userfaultfd is not supported/not enabled.", &off, false,
       "CONFIG_USERFAULTFD is off in this kernel's configuration"},
      {"bigpage-move", "userfaultfd is not supported/not enabled.", nullptr, false,
       "needs CONFIG_USERFAULTFD"},
      {"lenprobe", "AF_VSOCK socket: Address family not supported by protocol", &as_module, false,
       "CONFIG_VSOCKETS=m: the feature is a module, and no --modules DIR was given"},
      {"lenprobe", "AF_VSOCK socket: Address family not supported by protocol", &as_module, true,
       "CONFIG_VSOCKETS=m: its module was not loaded"},
      {"lenprobe", "AF_VSOCK socket: Address family not supported by protocol", &built_in, false,
       ""},
      {"ownershift", "user namespaces not supported (CONFIG_USER_NS)", &off, false,
       "it is off in this kernel's configuration"},
      {"ownershift", "user namespaces not supported (CONFIG_USER_NS)", nullptr, false, ""},
      {"ownershift", "idmapped mounts not supported", &off, false, ""},
      {"viewmount", "AF_VSOCK socket: something", &off, false, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.hint, zrun::skip_hint(c.program, c.reason, "", c.config, c.modules))
        << c.program << ": " << c.reason;
}

// A program's own line saying its kernel has no huge pages names the option
// whatever its skip's text; without the line a shortage names nothing.
TEST(KernelConfig, ACauseLineNamesTheOptionWhateverTheSkipSays) {
  const std::string cause =
      "# This kernel has no huge pages: /sys/kernel/mm/hugepages does not exist "
      "(CONFIG_HUGETLBFS is off, or the processor has none)";
  zrun::KernelConfig off = *zrun::parse_kernel_config("# CONFIG_HUGETLBFS is not set\n", "c");
  zrun::KernelConfig built_in = *zrun::parse_kernel_config("CONFIG_HUGETLBFS=y\n", "c");
  struct Case {
    std::string cause;
    const zrun::KernelConfig* config;
    const char* hint;
  };
  const Case cases[] = {
      {cause, &off, "CONFIG_HUGETLBFS is off in this kernel's configuration"},
      {cause, nullptr, "needs CONFIG_HUGETLBFS"},
      {cause, &built_in, ""},  // built in: the processor has none
      {"", &off, ""},
      {"# something else", nullptr, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.hint, zrun::skip_hint("bigpage-flags", "Not enough free huge pages", c.cause,
                                      c.config, false))
        << c.cause;
}

// Through a run: the summary's skip lines carry the hint.
TEST(KernelConfig, ASkipOnAKernelWithoutTheOptionNamesIt) {
  zrun::KernelConfig config =
      *zrun::parse_kernel_config("# CONFIG_USERFAULTFD is not set\nCONFIG_VSOCKETS=m\n", "c");
  std::vector<zrun::Program> programs = {{"bigpage-move", "", true}, {"lenprobe", "", false}};
  zrun::RunSetup setup{programs, true, std::nullopt, {}, false, {}};
  setup.skip_hint = [&](const std::string& program, const std::string& reason,
                        const std::string& cause) {
    return zrun::skip_hint(program, reason, cause, &config, false);
  };
  zrun::Run run(std::move(setup), {});
  run.run_started({});
  run.program_started("bigpage-move");
  run.program_output("1..0 # SKIP userfaultfd is not supported/not enabled.\n", "");
  run.program_ended({.exit_code = 4});
  run.program_started("lenprobe");
  run.program_output("1..2\nok 1 a\nok 2 b # SKIP AF_VSOCK socket: not supported\n", "");
  run.program_ended({.exit_code = 0});
  run.run_ended({});
  const std::vector<zrun::ProgramReport>& p = run.report().programs;
  ASSERT_EQ(2u, p.size());
  EXPECT_EQ(
      "userfaultfd is not supported/not enabled. (CONFIG_USERFAULTFD is off in this kernel's "
      "configuration)",
      p[0].verdict.skip_reason);
  EXPECT_EQ((std::vector<std::string>{
                "1 test skipped: AF_VSOCK socket: not supported (CONFIG_VSOCKETS=m: the feature "
                "is a module, and no --modules DIR was given)"}),
            p[1].verdict.notes);
}

// A huge-page program's line before its skip says why the pool was short;
// the skip reason, the program's own text, gains it in a run here.
TEST(KernelConfig, AShortageLineBeforeTheSkipIsItsCause) {
  struct Case {
    const char* program;
    const char* out;
    const char* reason;
  };
  const Case cases[] = {
      {"bigpage-basic",
       "# Huge page shortage: not enough free memory: the 2048 kB pool grew to 3 of the 128 "
       "pages asked for\n1..0 # SKIP Not enough 2048 Kb pages\n",
       "Not enough 2048 Kb pages (not enough free memory: the 2048 kB pool grew to 3 of the 128 "
       "pages asked for)"},
      {"bigpage-sysv",
       "1..1\n# Huge page shortage: pid 812 (postgres) holds 2048 kB huge pages\n"
       "ok 1 # SKIP Not enough free huge pages\n",
       "Not enough free huge pages (pid 812 (postgres) holds 2048 kB huge pages)"},
      {"bigpage-move", "# Huge pages: none free\n1..0 # SKIP Not enough huge pages\n",
       "Not enough huge pages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    std::vector<zrun::Program> programs = {{c.program, "", true}};
    zrun::Run run(zrun::RunSetup{programs, true, std::nullopt, {}, false, {}}, {});
    run.run_started({});
    run.program_started(c.program);
    run.program_output(c.out, "");
    run.program_ended({.exit_code = 4});
    run.run_ended({});
    ASSERT_EQ(1u, run.report().programs.size());
    EXPECT_EQ(zrun::Outcome::skip, run.report().programs[0].verdict.result);
    EXPECT_EQ(c.reason, run.report().programs[0].verdict.skip_reason);
  }
}

}  // namespace
