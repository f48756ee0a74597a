/*
 * Turns the command line into Options, driven by one table, ROWS, from which the getopt_long
 * array, the usage text and the complaints about missing partner options are also built.
 * parse_options finds the row of each option and calls its setter, which writes either to the
 * whole run's options or to one kernel's. After the last option it fills each kernel's gaps from
 * the defaults, copies a single kernel's choices into the machine options, and lets
 * check_combination judge the whole. An empty result means go on; a number is the exit status to
 * end with, its message already printed. A new option needs a row here, and a check of its own
 * only if it conflicts with others.
 */
#include "options.h"

#include <getopt.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/output.h"
#include "report/kcidb.h"

namespace zrun {
namespace {

// An option's argument (nullptr for an option that takes none), and the
// option's name without its dashes for complaints about it.
struct Arg {
  const char* option;
  const char* text;
};

// An option that others only go with: how the complaint names it, and
// whether the command line gave it.
struct Partner {
  const char* name;
  // A plain function pointer, which a lambda without captures converts to, so that partners and
  // rows can be constants.
  bool (*given)(const Options&);
};
// Rows refer to a partner by its address, and the address is what only_with and missing compare. A
// copy with the same name would match no row.
constexpr Partner WITH_KERNEL = {"--kernel", [](const Options& o) { return !o.kernels.empty(); }};
constexpr Partner WITH_KCIDB = {"--kcidb FILE",
                                [](const Options& o) { return !o.kcidb_file.empty(); }};

// One option of the command line. It sets either a field of the whole
// run's options (set) or one of the kernel it belongs to (own: the last
// --kernel's, or before the first the defaults for every kernel). A setter
// returns false for a bad value, said on standard error.
struct Row {
  // A row needs one of set and own, since parse_options calls set whenever own is null. The help
  // row has neither and is handled before any setter is called.
  const char* name;
  const char* arg = nullptr;      // its argument as the usage names it; nullptr: none
  const Partner* only = nullptr;  // the option it only goes with; nullptr: any
  bool (*set)(Options&, Arg) = nullptr;
  bool (*own)(KernelChoice&, Arg) = nullptr;
  const char* help = "";
};

// Reads a decimal number from 1 to high, and nothing else: "10s" fails because text is left over,
// "0" and "" are refused as well.
std::optional<unsigned long> parse_number(const char* text, unsigned long high) {
  char* end;
  // strtoul sets errno on overflow but does not clear it on success, so an old value would make a
  // good number look bad.
  errno = 0;
  // strtoul itself would skip leading blanks and take a sign, turning "-1" into a huge value;
  // asking for a digit first rules out both.
  if (!isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
  unsigned long value = strtoul(text, &end, 10);
  if (errno || *end || value == 0 || value > high) return std::nullopt;
  return value;
}

// The field at the end of path from to: (to.*a).*b for path a, b.
template <auto... path>
auto& field(auto& to) {
  // clang-format off
  return (to .* ... .* path);
  // clang-format on
}

// The target's type is deduced, so the same setter serves as set on Options and as own on
// KernelChoice. Giving the option again overwrites the earlier value.
template <auto... path>
bool text(auto& to, Arg a) {
  field<path...>(to) = a.text;
  return true;
}

// For repeatable options: each use appends, so the arguments keep their order on the command line.
template <auto... path>
bool add(Options& to, Arg a) {
  field<path...>(to).emplace_back(a.text);
  return true;
}

template <auto... path>
bool flag(Options& to, Arg) {
  field<path...>(to) = true;
  return true;
}

template <auto... path>
bool seconds(Options& to, Arg a) {
  // Up to a year: a bound no run needs to pass, and far from overflow.
  std::optional<unsigned long> n = parse_number(a.text, 366UL * 24 * 3600);
  if (!n) {
    complain("--%s wants a whole number of seconds from 1 up, not '%s'", a.option, a.text);
    return false;
  }
  // The path may lead through a nested struct: for --timeout it is limits, then timeout. The field
  // is written only after the number was accepted.
  field<path...>(to) = std::chrono::seconds(*n);
  return true;
}

// The bound is a template argument so that each row gets a function of its own that fits the plain
// pointer in Row, and the complaint can name the same bound. As high is unsigned, the cast below
// cannot cut the value.
template <unsigned high, auto... path>
bool count(Options& to, Arg a) {
  std::optional<unsigned long> n = parse_number(a.text, high);
  if (!n) {
    complain("--%s wants a whole number from 1 up to %u, not '%s'", a.option, high, a.text);
    return false;
  }
  field<path...>(to) = static_cast<unsigned>(*n);
  return true;
}

// Says what is wrong itself, so callers only have to pass on that the result is empty.
std::optional<Arch> arch_of(Arg a) {
  std::optional<Arch> arch = parse_arch(a.text);
  if (!arch) complain("--%s wants one of %s, not '%s'", a.option, arch_names().c_str(), a.text);
  return arch;
}

// Every option, in the order the usage lists them; those that go only with
// the same option stay together in the order their complaint names them.
constexpr Row ROWS[] = {
    {.name = "programs",
     .arg = "DIR",
     .set = text<&Options::programs_dir>,
     .help = "the programs and their programs.list (default: beside zute-run, else its "
             "installed program directory)"},
    {.name = "timeout",
     .arg = "S",
     .set = seconds<&Options::limits, &Limits::timeout>,
     .help = "seconds a program may run before it is stopped (default 300)"},
    {.name = "grace",
     .arg = "S",
     .set = seconds<&Options::limits, &Limits::grace>,
     .help = "seconds a stopped program gets after SIGTERM to put the machine back before "
             "SIGKILL (default 10)"},
    {.name = "results",
     .arg = "DIR",
     .set = text<&Options::results_dir>,
     .help = "keep NAME.tap, NAME.log and junit.xml in DIR (and with --kernel the whole serial "
             "console in console.log); with several kernels, one subdirectory N-IMAGENAME per "
             "kernel"},
    {.name = "expect",
     .arg = "FILE",
     .set = add<&Options::expect_files>,
     .help = "known results (repeatable), a line each: PROGRAM [TEST-GLOB] "
             "pass|fail|skip|flaky [kernel OP VERSION] [# reason]; then only a regression (an "
             "unexpected failure) fails the run"},
    {.name = "strict",
     .set = flag<&Options::strict>,
     .help = "with --expect, an expected failure that passed fails it too"},
    {.name = "lava",
     .set = flag<&Options::lava>,
     .help = "inside a LAVA test definition: also report through lava-test-case, as they "
             "come, every result as a case PROGRAM.TEST (its seconds as the measurement) in a "
             "test set PROGRAM; a case PROGRAM only for a program that came to more than its "
             "results (fail: it crashed or broke its TAP, unknown: cut off or not run, skip: it "
             "skipped itself) and PROGRAM.result_N (unknown) for each result its plan promised "
             "and it never wrote; at the end the case zute-run (pass, fail, unknown: exit "
             "status 0, 1, 2; the run's seconds as the measurement), then exit 0 so that "
             "LAVA's test shell goes on"},
    {.name = "bisect",
     .set = flag<&Options::bisect>,
     .help = "with --kernel, exit statuses for `git bisect run`: 0 good, 1 bad (a failure; "
             "with --expect a regression), 125 this kernel cannot be tested (it does not boot "
             "or reach the suite, or the harness lost its run: qemu failed, the host was too "
             "slow), 128 a set-up error that stops the bisection"},
    {.name = "list", .set = flag<&Options::list>, .help = "list the programs, one line each"},
    {.name = "compare",
     .arg = "OLD NEW",
     .set = text<&Options::compare_old>,
     .help = "the differences between two --results directories"},
    {.name = "format",
     .arg = "F",
     .set = text<&Options::format>,
     .help = "of --compare: text (default) or json"},
    {.name = "restore",
     .set = flag<&Options::restore>,
     .help = "put back what programs that were killed (SIGKILL) left changed in the machine, "
             "and say what (as root)"},
    {.name = "arches",
     .set = flag<&Options::arches>,
     .help = "the architectures whose kernels it boots, a line each: name, Debian's name, cross "
             "compiler triplet, qemu and its Debian package, KCIDB's and LAVA's names, the "
             "compat one"},
    {.name = "image-arch",
     .arg = "IMAGE",
     .set = text<&Options::image_arch>,
     .help = "the architecture of a kernel image (or why it has none)"},
    {.name = "help", .help = "this text (also -h)"},
    {.name = "kernel",
     .arg = "IMAGE",
     .set =
         [](Options& o, Arg a) {
           // Starts a new kernel with only its image set. Options with an own setter that follow
           // go to this last entry, until the next --kernel adds another; fields left empty are
           // filled from the defaults at the end.
           return o.kernels.push_back({a.text, "", "", "", {}}), true;
         },
     .help = "a kernel image of an architecture in --arches (also gzip-compressed); "
             "repeatable"},
    {.name = "modules",
     .arg = "DIR",
     .only = &WITH_KERNEL,
     .own = text<&KernelChoice::modules_dir>,
     .help = "its lib/modules/VERSION tree: the modules the programs need are packed with their "
             "dependencies and loaded first"},
    {.name = "jobs",
     .arg = "N",
     .only = &WITH_KERNEL,
     .set = count<256, &Options::jobs>,
     .help = "guests at a time with several kernels (default: what the cores and the free "
             "memory hold, at most one per kernel)"},
    {.name = "arch",
     .arg = "ARCH",
     .only = &WITH_KERNEL,
     .set = [](Options& o, Arg a) { return (o.vm.arch = arch_of(a)).has_value(); },
     .help = "an architecture in --arches, instead of what the images say"},
    {.name = "memory",
     .arg = "MiB",
     .only = &WITH_KERNEL,
     .set = count<1u << 20, &Options::vm, &VmOptions::memory_mib>,
     .help = "each machine's memory (default 1024)"},
    {.name = "cpus",
     .arg = "N",
     .only = &WITH_KERNEL,
     .set = count<256, &Options::vm, &VmOptions::cpus>,
     .help = "its processors (default 2)"},
    {.name = "boot-timeout",
     .arg = "S",
     .only = &WITH_KERNEL,
     .set = seconds<&Options::vm, &VmOptions::boot_timeout>,
     .help = "seconds the kernel may take to reach the suite on an idle host (default 120; "
             "stretched by the host's load average per CPU, at most 8 times)"},
    {.name = "accel",
     .arg = "A",
     .only = &WITH_KERNEL,
     .set =
         [](Options& o, Arg a) {
           using enum VmOptions::Accel;
           std::string_view v = a.text;
           if (v != "auto" && v != "kvm" && v != "tcg") {
             complain("--accel wants auto, kvm or tcg, not '%s'", a.text);
             return false;
           }
           // Only the three accepted words get here, so whatever is neither kvm nor tcg is auto.
           o.vm.accel = v == "kvm" ? kvm : v == "tcg" ? tcg : automatic;
           return true;
         },
     .help = "auto (default: KVM where it works, else TCG), kvm or tcg"},
    {.name = "qemu",
     .arg = "ARG",
     .only = &WITH_KERNEL,
     .set = add<&Options::vm, &VmOptions::qemu_args>,
     .help = "one more argument for qemu (repeatable)"},
    {.name = "guest",
     .arg = "DIR",
     .only = &WITH_KERNEL,
     .own = text<&KernelChoice::guest_dir>,
     .help = "the static zute-init, programs.list and programs for the image's architecture "
             "(default: guest-ARCH in the program directory, or the program directory itself)"},
    {.name = "guest-arch",
     .arg = "ARCH",
     .only = &WITH_KERNEL,
     .own =
         [](KernelChoice& k, Arg a) {
           // The name is checked here but stored as text, so that an empty string can mean "not
           // given" when the defaults are filled in, as with the directories. parse_options turns
           // it back into an Arch for a single kernel.
           std::optional<Arch> programs = arch_of(a);
           if (programs) k.guest_arch = arch_name(*programs);
           return programs.has_value();
         },
     .help = "the programs' architecture when it is not the kernel's own: one the kernel runs "
             "through its compat layer (i386 on x86_64, armhf on arm64)"},
    {.name = "kcidb",
     .arg = "FILE",
     .set = text<&Options::kcidb_file>,
     .help = "write the run's checkouts, builds and tests to FILE in KCIDB, KernelCI's common "
             "report format (schema 5.3)"},
    {.name = "kcidb-origin",
     .arg = "NAME",
     .only = &WITH_KCIDB,
     .set = text<&Options::kcidb_origin>,
     .help = "the CI system's name in the report (default zute)"},
    {.name = "kcidb-id",
     .arg = "ID",
     .only = &WITH_KCIDB,
     .set =
         [](Options& o, Arg a) {
           // An explicitly empty identifier is refused here, because afterwards an empty kcidb_id
           // could not be told from one that was not given.
           o.kcidb_id = a.text;
           if (o.kcidb_id.empty()) complain("--kcidb-id wants a name");
           return !o.kcidb_id.empty();
         },
     .help = "the run's identifier (default: its start time and host)"},
    {.name = "kcidb-tree",
     .arg = "NAME",
     .only = &WITH_KCIDB,
     .own = text<&KernelChoice::source, &KernelSource::tree>,
     .help = "the kernel's source tree (mainline, stable, ...)"},
    {.name = "kcidb-commit",
     .arg = "HASH",
     .only = &WITH_KCIDB,
     .own = text<&KernelChoice::source, &KernelSource::commit>,
     .help = "its full git commit hash"},
    {.name = "kcidb-repo",
     .arg = "URL",
     .only = &WITH_KCIDB,
     .own = text<&KernelChoice::source, &KernelSource::repo>,
     .help = "its https:// repository"},
    {.name = "kcidb-branch",
     .arg = "NAME",
     .only = &WITH_KCIDB,
     .own = text<&KernelChoice::source, &KernelSource::branch>,
     .help = "its branch"},
};
constexpr size_t ROW_COUNT = std::size(ROWS);

// getopt_long's options: each returns 256 plus its row's index.
constexpr int FIRST_ROW = 256;
// Counting from 256 keeps the rows apart from the characters getopt_long returns, 'h' and '?':
// --programs, row 0, returns 256 and --timeout 257. The null flag pointer makes it return that
// value instead of storing it. The array has one element more than there are rows, left all zero,
// which getopt_long needs as the end mark.
constexpr auto LONG_OPTIONS = [] {
  std::array<option, ROW_COUNT + 1> longs{};
  for (size_t i = 0; i < ROW_COUNT; i++)
    longs[i] = {ROWS[i].name, ROWS[i].arg ? required_argument : no_argument, nullptr,
                FIRST_ROW + static_cast<int>(i)};
  return longs;
}();

// The options whose rows pass the test, "--a, --b and --c".
template <typename Test>
std::string names_of(Test test) {
  std::vector<std::string> names;
  for (const Row& row : ROWS)
    if (test(row)) names.push_back(std::string("--") + row.name);
  std::string list;
  // The joiner goes before each name: none before the first, " and " before the last, a comma
  // before the others. Two names give "--a and --b", and a single one stands alone.
  for (size_t i = 0; i < names.size(); i++)
    list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return list;
}

// "--a, --b and --c go with --kernel": the options that only go with partner.
std::string only_with(const Partner& partner) {
  return names_of([&](const Row& row) { return row.only == &partner; }) + " go with " +
         partner.name;
}

// Appends text's words to out, broken into lines of at most 79 columns;
// the first line goes on from out's last, the others start at column
// indent.
void wrap(std::string& out, std::string_view text, size_t indent) {
  // The length of out's last line. Without a newline rfind gives npos, and npos + 1 wraps to 0, so
  // the whole string counts.
  size_t column = out.size() - (out.rfind('\n') + 1);
  for (bool first = true; !text.empty(); first = false) {
    size_t end = text.find(' ');
    std::string_view word = text.substr(0, end);
    text = end == text.npos ? "" : text.substr(end + 1);
    // The 1 is the space before the word. At column 70 a word of 8 letters ends at 79 and stays;
    // one of 9 would reach 80 and starts a new line. A word is not split, so one too long for a
    // line runs past the edge.
    if (!first && column + 1 + word.size() > 79) {
      out += '\n' + std::string(indent, ' ');
      column = indent;
    } else if (!first) {
      out += ' ';
      column++;
    }
    out += word;
    column += word.size();
  }
  out += '\n';
}

// The synopsis at the top is written by hand and must be kept in step with ROWS; the option list
// and the sentences on what goes with what follow from the table.
std::string usage() {
  std::string out =
      "Usage: zute-run [--programs DIR] [--timeout S] [--grace S] [--results DIR] [--lava]\n"
      "                [--expect FILE]... [--strict] [KCIDB OPTIONS] [PROGRAM...]\n"
      "       zute-run --kernel IMAGE [--modules DIR] [--kernel IMAGE [--modules DIR]]...\n"
      "                [--jobs N] [--arch ARCH] [--memory MiB] [--cpus N] [--boot-timeout S]\n"
      "                [--accel A] [--qemu ARG]... [--guest DIR] [--guest-arch ARCH]\n"
      "                [--timeout S] [--grace S] [--results DIR] [--expect FILE]... [--strict]\n"
      "                [--bisect] [KCIDB OPTIONS] [PROGRAM...]\n"
      "       zute-run [--programs DIR] --list\n"
      "       zute-run --compare OLD NEW [--format text|json]\n"
      "       zute-run --restore\n"
      "       zute-run --arches | --image-arch IMAGE\n"
      "KCIDB OPTIONS: --kcidb FILE [--kcidb-origin NAME] [--kcidb-id ID] [--kcidb-tree NAME]\n"
      "               [--kcidb-commit HASH] [--kcidb-repo URL] [--kcidb-branch NAME]\n"
      "Runs the suite's programs one after another (all of them by default, in\n"
      "the order of DIR/programs.list), shows their TAP output and sums them up.\n"
      "With --kernel it boots IMAGE under qemu and runs them in there instead;\n"
      "with several, it boots them side by side and ends with a matrix.\n";
  // Each option's help starts at column 18, or two spaces after a longer
  // name.
  for (const Row& row : ROWS) {
    std::string head = std::string("  --") + row.name + (row.arg ? std::string(" ") + row.arg : "");
    // "  --list" is 8 characters and gets 10 spaces, which ends at column 18. "  --programs DIR"
    // is 16 and gets 2, also 18. "  --boot-timeout S" is 18, so its help starts at 20 while its
    // further lines still start at 18.
    out += head + std::string(head.size() < 16 ? 18 - head.size() : 2, ' ');
    wrap(out, row.help, 18);
  }
  for (const Partner* partner : {&WITH_KERNEL, &WITH_KCIDB})
    wrap(out, only_with(*partner) + ".", 0);
  wrap(out,
       names_of([](const Row& row) { return row.own != nullptr; }) +
           " after a --kernel are that kernel's; given before the first --kernel they hold for "
           "every kernel that does not name its own. Every other option holds for every kernel.",
       0);
  return out +
         "Exit status: 0 no program failed (with --expect: no regression), 1 a\n"
         "program failed or the run was stopped (--compare: a regression), 2 bad\n"
         "usage or the run could not be set up or recorded; with several kernels the\n"
         "highest of the kernels' statuses.\n";
}

// Says so and returns true when an option that only goes with partner was
// given without it.
bool missing(const Partner& partner, const Options& options,
             const std::array<bool, ROW_COUNT>& seen) {
  // Stops at the first such option, because the complaint already names the whole group that goes
  // with this partner.
  for (size_t i = 0; i < ROW_COUNT; i++) {
    if (seen[i] && ROWS[i].only == &partner && !partner.given(options)) {
      complain("%s", only_with(partner).c_str());
      return true;
    }
  }
  return false;
}

// Options that only make sense with others, and --compare's two
// directories without the options of a run.
std::optional<int> check_combination(Options& options, const std::array<bool, ROW_COUNT>& seen,
                                     int option_count) {
  // option_count includes --restore itself, so more than 1 means that something else was given, or
  // --restore twice. The checks run in order and the first that fails is the only one reported.
  if (options.restore && (option_count > 1 || !options.names.empty())) {
    complain("--restore takes no other option and no program");
    return EXIT_USAGE;
  }
  if ((options.arches || !options.image_arch.empty()) &&
      (option_count > 1 || !options.names.empty())) {
    complain("--arches and --image-arch take no other option and no program");
    return EXIT_USAGE;
  }
  if (missing(WITH_KERNEL, options, seen)) return EXIT_USAGE;
  if (!options.kernels.empty() &&
      (options.list || !options.programs_dir.empty() || !options.compare_old.empty())) {
    complain("--kernel does not go with --list, --programs (use --guest) or --compare");
    return EXIT_USAGE;
  }
  if (missing(WITH_KCIDB, options, seen)) return EXIT_USAGE;
  // Checked whether or not --kcidb-origin was given, so the default value has to pass too.
  if (std::string problem = kcidb_origin_problem(options.kcidb_origin); !problem.empty()) {
    complain("--kcidb-origin %s, not '%s'", problem.c_str(), options.kcidb_origin.c_str());
    return EXIT_USAGE;
  }
  // options.source is checked beside the kernels' own sources. With several kernels it holds the
  // values given before the first --kernel, so a bad one is refused even if each kernel overrides
  // it.
  std::vector<const KernelSource*> sources = {&options.source};
  for (const KernelChoice& k : options.kernels) sources.push_back(&k.source);
  for (const KernelSource* source : sources) {
    if (std::string problem = kcidb_source_problem(*source); !problem.empty()) {
      complain("%s", problem.c_str());
      return EXIT_USAGE;
    }
  }
  if (options.list && !options.kcidb_file.empty()) {
    complain("--kcidb does not go with --list");
    return EXIT_USAGE;
  }
  if (options.lava && (!options.kernels.empty() || !options.compare_old.empty() || options.list)) {
    // Inside LAVA the runner already runs on the kernel under test.
    complain("--lava does not go with --kernel, --compare or --list");
    return EXIT_USAGE;
  }
  // No kernel is refused as well as several: the exit status can speak for one kernel only.
  if (options.bisect && options.kernels.size() != 1) {
    complain("--bisect goes with one --kernel");
    return EXIT_USAGE;
  }
  if (options.strict && options.expect_files.empty()) {
    complain("--strict needs --expect FILE");
    return EXIT_USAGE;
  }
  // From here on only --compare is left to check; a run or another action ends here with nothing
  // to complain about. format is an optional, so --format without --compare is noticed even with
  // an empty argument.
  if (options.compare_old.empty()) {
    if (!options.format) return std::nullopt;
    complain("--format is for --compare");
    return EXIT_USAGE;
  }
  // getopt_long takes only OLD as the option's argument. NEW arrives among the program names,
  // which is why there must be exactly one.
  if (options.names.size() != 1 || !options.expect_files.empty() || !options.results_dir.empty() ||
      options.list || !options.kcidb_file.empty()) {
    complain("--compare takes two results directories and no option but --format");
    return EXIT_USAGE;
  }
  const std::string f = options.format.value_or("text");
  if (f != "text" && f != "json") {
    // format has a value here, since the fallback "text" passes the test above.
    complain("--format wants text or json, not '%s'", options.format->c_str());
    return EXIT_USAGE;
  }
  options.json = f == "json";
  return std::nullopt;
}

}  // namespace

// Returns nothing when the run should go on, EXIT_PASSED after printing the help, and EXIT_USAGE
// after a complaint. On a usage error options may be partly filled.
std::optional<int> parse_options(int argc, char** argv, Options& options) {
  // The options that belong to one kernel, given before the first --kernel:
  // the defaults for every kernel.
  KernelChoice defaults;
  // seen records which rows were used, for the partner checks; option_count counts each use,
  // repeats included.
  std::array<bool, ROW_COUNT> seen{};
  int option_count = 0;
  int c;
  while ((c = getopt_long(argc, argv, "h", LONG_OPTIONS.data(), nullptr)) != -1) {
    // An unknown option or a missing argument comes back as '?', below FIRST_ROW, and leaves row
    // null. So does -h, which is therefore tested before the null check.
    const Row* row = c >= FIRST_ROW ? &ROWS[c - FIRST_ROW] : nullptr;
    if (c == 'h' || (row && std::string_view(row->name) == "help")) {
      fputs(usage().c_str(), stdout);
      return EXIT_PASSED;
    }
    if (!row) {  // getopt_long has said what is wrong
      fputs(usage().c_str(), stderr);
      return EXIT_USAGE;
    }
    seen[c - FIRST_ROW] = true;
    option_count++;
    // The name comes from the row, so complaints show it in full even when the user typed an
    // abbreviation such as --time, which getopt_long accepts. optarg is null for an option without
    // an argument.
    Arg arg = {row->name, optarg};
    // In "--modules A --kernel x --kernel y --modules B", A goes to defaults and B to y; x gets A
    // in the merge below.
    bool good = row->own
                    ? row->own(options.kernels.empty() ? defaults : options.kernels.back(), arg)
                    : row->set(options, arg);
    if (!good) return EXIT_USAGE;
  }
  // Starts at optind, where getopt_long leaves the arguments that are not options. For --compare
  // this includes the second directory.
  for (int i = optind; i < argc; i++) options.names.emplace_back(argv[i]);
  // What a kernel does not name itself comes from before the first --kernel.
  options.source = defaults.source;
  // Runs after the last option, so the order of options within one kernel does not matter. Empty
  // means not named: an empty argument after --kernel also falls back to the default.
  for (KernelChoice& k : options.kernels) {
    if (k.modules_dir.empty()) k.modules_dir = defaults.modules_dir;
    if (k.guest_dir.empty()) k.guest_dir = defaults.guest_dir;
    if (k.guest_arch.empty()) k.guest_arch = defaults.guest_arch;
    // Each source field is merged by itself, so a kernel can name its own commit and still take
    // the tree and repository from the defaults.
    for (auto field :
         {&KernelSource::tree, &KernelSource::commit, &KernelSource::repo, &KernelSource::branch})
      if ((k.source.*field).empty()) k.source.*field = defaults.source.*field;
  }
  // A single kernel's choices are copied to vm and source, over the defaults put there above. With
  // several kernels they stay in options.kernels, one entry each.
  if (options.kernels.size() == 1) {
    options.vm.image = options.kernels[0].image;
    options.vm.modules_dir = options.kernels[0].modules_dir;
    options.vm.guest_dir = options.kernels[0].guest_dir;
    options.vm.guest_arch = parse_arch(options.kernels[0].guest_arch);
    options.source = options.kernels[0].source;
    options.vm.source = options.source;
  }
  // Must come last: the checks read the program names and the sources as they stand after the
  // merge.
  return check_combination(options, seen, option_count);
}

}  // namespace zrun
