// The run in KernelCI's common report format (KCIDB, schema version 5.3),
// as kcidb-submit takes it: for each kernel tested a checkout (what the user
// told of its source) and a build (its architecture and release), then the
// tests of that build:
//
//   boot                 a kernel booted under qemu: did it reach the suite
//   zute.PROGRAM         each chosen program, from its verdict
//   zute.PROGRAM.TEST    each of its TAP results (TEST without a leading
//                        "PROGRAM.", one path part), and each result its
//                        plan promised but it never reported (result_N)
//
// Statuses (the schema's words; a table in the tests holds every case):
//   a result that passed, and one the program itself marked xfail or xpass
//     (its verdict counts them as passes)                        PASS
//   a result that failed                                         FAIL
//   a skipped result, a program that skipped itself              SKIP
//   a program with a failed result, and one the kernel went
//     down under (its panic or oops lines head the excerpt)      FAIL
//   a program that failed otherwise (killed, past its time
//     limit, bailed out, broken TAP, an exit status its results
//     contradict, could not be started or watched)               ERROR
//   a program stopped because zute-run was asked to stop, a
//     program the run did not reach (stopped, the machine died or
//     never booted), a planned result never reported             MISS
//   boot: the kernel reached the suite                           PASS
//   boot: it did not (it went down, said it halted, or ran out
//     of time silent; the kernel's own lines head the excerpt)   FAIL
//   boot: the harness lost the run once qemu ran (qemu failed,
//     the host too slow to boot it in time)                      ERROR
//   boot: zute-run was stopped while the kernel booted, or could
//     not set the run up (qemu could not start the machine): the
//     harness, not the kernel                                    MISS
// Starts are taken on the host's clock; a program's duration is its own
// (measured inside a booted kernel), and its results' (each from the line
// before it to its own) are shrunk alike where they add up to more, so
// that results lie within their program.
// Expectations (--expect) change no status: what the kernel did is what the
// database keeps; each test's misc says how the expectations classed it
// ("as expected", "regression", ...) and by which line.
//
// Identifiers are "ORIGIN:ID" for the checkout and the build, "ORIGIN:ID.boot",
// "ORIGIN:ID.PROGRAM" and "ORIGIN:ID.PROGRAM.N" (N: the result's place in
// the program's stream) for tests: unique within a run, and the same each
// time the same run is written. ID is --kcidb-id, else the run's start time
// and host name.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "report/output_file.h"
#include "report/reporter.h"

namespace zrun {

// Each object is one line of JSON text.
struct KcidbObjects {
  std::vector<std::string> checkouts, builds, tests;
};

// The objects of one run, for the CI system origin, with the run's
// identifier id: everything else is in the report (its info says where
// the run happened).
KcidbObjects kcidb_objects(const RunReport& report, const std::string& origin,
                           const std::string& id);

// A whole report: version 5.3 and every object of the runs given.
std::string kcidb_document(const std::vector<KcidbObjects>& runs);

// The statuses above.
const char* kcidb_result_status(Outcome outcome);
const char* kcidb_program_status(const ProgramReport& program);
const char* kcidb_boot_status(const RunReport& report);

// A name as one part of a test path: letters, digits, '_' and '-' are
// kept and any other byte becomes '_' ("hugetlb anonymous mmap" gives
// "hugetlb_anonymous_mmap", "ns.pidns_fd" "ns_pidns_fd"); "_" for "".
std::string kcidb_path_part(std::string_view name);

// The compiler a kernel's banner names ("Linux version 6.1.0-58-amd64
// (debian-kernel@lists.debian.org) (gcc-12 (Debian 12.2.0-14) 12.2.0, GNU ld
// ...) #1 ..." gives "gcc-12 (Debian 12.2.0-14) 12.2.0"), or "".
std::string kcidb_compiler(std::string_view banner);

// The default run identifier: the UTC start time to the microsecond and the
// host name ("20261217T191252.123456Z-host").
std::string kcidb_default_id(std::chrono::system_clock::time_point start,
                             const std::string& hostname);

// Why a value cannot go into the report as given, or "": an origin must be
// lower-case letters, digits and '_', a commit 40 lower-case hex digits, a
// repository an https:// URL.
std::string kcidb_origin_problem(std::string_view origin);
std::string kcidb_source_problem(const KernelSource& source);

// Writes the report of runs runs (several kernels: each its own checkout,
// build and tests, with the identifier id-LABEL) into the file checked
// before the run (--kcidb FILE, open_output_file), once the last has
// ended.
class KcidbReport : public Reporter {
 public:
  KcidbReport(OutputFile file, std::string origin, std::string id, size_t runs = 1)
      : file_(std::move(file)), origin_(std::move(origin)), id_(std::move(id)), runs_(runs) {}
  void run_ended(const RunReport& report) override;
  std::vector<std::string> errors() const override { return errors_; }

 private:
  OutputFile file_;
  std::string origin_, id_;
  size_t runs_;
  std::map<unsigned long, KcidbObjects> ended_;  // by label
  std::vector<std::string> errors_;
};

}  // namespace zrun
