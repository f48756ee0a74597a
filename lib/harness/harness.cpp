#include "harness/harness.h"

#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <new>
#include <string>
#include <vector>

namespace zute {
namespace detail {
namespace {

constinit Fixture global_fixture{"global", nullptr, nullptr, &global_fixture, nullptr};
constinit Fixture* fixture_list = &global_fixture;
bool registration_appends;

// Inserts rec into the list headed by head. The head's prev refers to the
// last record, so appending needs no walk.
template <typename Rec>
void insert_record(Rec*& head, Rec* rec) {
  if (!head) {
    head = rec;
    rec->prev = rec;
    rec->next = nullptr;
  } else if (registration_appends) {
    rec->next = nullptr;
    rec->prev = head->prev;
    head->prev->next = rec;
    head->prev = rec;
  } else {
    rec->next = head;
    rec->prev = head->prev;
    head->prev = rec;
    head = rec;
  }
}

constexpr const char* OPTIONS_PASS = "dhlF:f:V:v:t:T:r:";
constexpr const char* OPTIONS_FILTER = "dF:f:V:v:t:T:r:";

const char* const OP_TEXT[] = {"==", "!=", "<", "<=", ">", ">="};

// "lenprobe" from ".../programs/lenprobe/lenprobe.cpp": the name without
// directory, and the length without the extension.
const char* source_name(const char* path) {
  const char* base = strrchr(path, '/');
  return base ? base + 1 : path;
}

int source_name_length(const char* path) {
  const char* base = source_name(path);
  const char* dot = strrchr(base, '.');
  return static_cast<int>(dot ? dot - base : strlen(base));
}

void format_value(char* buf, size_t size, CheckValue v) {
  if (v.is_signed)
    snprintf(buf, size, "%jd", v.s);
  else
    snprintf(buf, size, "%ju", v.u);
}

// Command line ----------------------------------------------------------------

void print_usage(const char* program) {
  fprintf(stderr,
          "Usage: %s [-h|-l|-d] [-t|-T|-v|-V|-f|-F|-r name]\n"
          "\t-h       print help\n"
          "\t-l       list all tests\n"
          "\t-d       enable debug prints\n"
          "\n"
          "\t-t name  include test\n"
          "\t-T name  exclude test\n"
          "\t-v name  include variant\n"
          "\t-V name  exclude variant\n"
          "\t-f name  include fixture\n"
          "\t-F name  exclude fixture\n"
          "\t-r name  run specified test\n"
          "\n"
          "Test filter options can be specified multiple times. The filtering stops\n"
          "at the first match. For example to include all tests from variant 'bla'\n"
          "but not test 'foo' specify '-T foo -v bla'.\n",
          program);
}

void list_all_tests() {
  for (const Fixture* f = fixture_list; f; f = f->next) {
    if (f == fixture_list)
      fprintf(stderr, "%-20s %-25s %s\n", "# FIXTURE", "VARIANT", "TEST");
    else
      fprintf(stderr, "%.80s\n",
              "----------------------------------------------------------------------------------"
              "------");
    const FixtureVariant* v = f->variants;
    const TestRecord* t = f->tests;
    do {
      fprintf(stderr, "%-20s %-25s %s\n", (!f->tests || t == f->tests) ? f->name : "",
              v ? v->name : "", t ? t->name : "");
      if (v) v = v->next;
      if (t) t = t->next;
    } while (v || t);
  }
}

// One filter option: -f/-F fixture, -v/-V variant, -t/-T test, -r full
// name. Lower case includes, upper case excludes.
struct FilterRule {
  char option;
  const char* name;
};

// The filter options in command-line order, read once before the run.
std::vector<FilterRule> filter_rules(int argc, char** argv) {
  std::vector<FilterRule> rules;
  // 0 makes glibc's getopt start afresh at the first argument.
  optind = 0;
  int opt;
  while ((opt = getopt(argc, argv, OPTIONS_FILTER)) != -1) {
    if (opt == 'd' || opt == '?' || opt == ':') continue;
    rules.push_back({static_cast<char>(opt), optarg});
  }
  return rules;
}

bool r_rule_matches(const char* arg, const Fixture* f, const FixtureVariant* v,
                    const TestRecord* t) {
  size_t fl = strlen(f->name), vl = strlen(v->name), tl = strlen(t->name), al = strlen(arg);
  size_t p = fl + vl + (vl ? 1 : 0);
  return al == p + 1 + tl && !strncmp(arg, f->name, fl) && !strncmp(arg + fl + 1, v->name, vl) &&
         !strncmp(arg + p + 1, t->name, tl);
}

// The first rule that names the test decides; without one, the test runs
// unless some rule includes.
bool filter_selects(const std::vector<FilterRule>& rules, const Fixture* fixture,
                    const FixtureVariant* variant, const TestRecord* test) {
  bool include_present = false;
  for (const FilterRule& rule : rules) {
    bool include = rule.option >= 'a' && rule.option <= 'z';
    if (include) include_present = true;
    const char* name = nullptr;
    switch (rule.option | 0x20) {
      case 'f':
        name = fixture->name;
        break;
      case 'v':
        name = variant->name;
        break;
      case 't':
        name = test->name;
        break;
      case 'r':
        if (r_rule_matches(rule.name, fixture, variant, test)) return true;
        continue;
    }
    if (name && !strcmp(name, rule.name)) return include;
  }
  return !include_present;
}

// Run loop --------------------------------------------------------------------

bool is_failing(int32_t outcome) { return outcome == ZUTE_FAIL || outcome > ZUTE_SKIP; }

// Turns the test child's wait status into the test's outcome.
void classify(Test* t, int status) {
  const char* name = t->record->name;
  if ((status & 0x7f) == 0x7f) {
    t->outcome = ZUTE_FAIL;
    fprintf(stderr, "# %s: Test ended in some other way [%u]\n", name,
            static_cast<unsigned>(status));
  } else if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (sig == SIGABRT) {
      t->outcome = ZUTE_FAIL;
      fprintf(stderr, "# %s: Test terminated by assertion\n", name);
    } else if (sig == t->record->expected_signal) {
      t->outcome = ZUTE_PASS;
    } else {
      t->outcome = ZUTE_FAIL;
      fprintf(stderr, "# %s: Test terminated unexpectedly by signal %d\n", name, sig);
    }
  } else {
    int code = WEXITSTATUS(status);
    if (code == ZUTE_XFAIL || code == ZUTE_XPASS || code == ZUTE_SKIP) {
      t->outcome = code;
    } else if (t->record->expected_signal != -1) {
      t->outcome = ZUTE_FAIL;
      fprintf(stderr, "# %s: Test exited normally instead of by signal (code: %d)\n", name, code);
    } else if (code == 0) {
      t->outcome = ZUTE_PASS;
    } else {
      t->outcome = ZUTE_FAIL;
      fprintf(stderr, "# %s: Test failed\n", name);
    }
  }
}

[[noreturn]] void run_test_child(Test* t, const TestRecord* record, const FixtureVariant* variant) {
  setpgrp();
  zute_reset_counters();
  int code = record->entry(t, variant);
  const ResultCounters& c = zute_counters();
  if (!is_failing(code) && (c.fail || c.error)) {
    zute_print_msg("Illegal usage of low-level zute APIs in harness test\n");
    code = ZUTE_FAIL;
  }
  _exit(code);
}

// Ends every process of the test child's process group and reaps the
// child. The child is not reaped before the kill, so its process group
// cannot have been reused. Called whichever way the test ended: nothing of
// the test may outlive it and write the shared record of the next one.
void end_test_group(pid_t pid, int* status) {
  kill(-pid, SIGKILL);
  while (waitpid(pid, status, 0) == -1 && errno == EINTR) {
  }
}

// Waits for the test child through a pidfd for at most its time limit and
// classifies how it ended.
void wait_test_child(Test* t, pid_t pid) {
  const char* name = t->record->name;
  int status = W_EXITCODE(1, 0);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd == -1) {
    t->outcome = ZUTE_FAIL;
    fprintf(stderr, "# %s: unable to open pidfd\n", name);
    // Without a pidfd there is no time limit to hold the test to: end it
    // now rather than leave it running beside the next one. The child may
    // not have reached its setpgrp yet; making its group here first means
    // that nothing it forks can escape the kill.
    setpgid(pid, pid);
    kill(pid, SIGKILL);
    end_test_group(pid, &status);
    return;
  }
  pollfd pfd{pidfd, POLLIN, 0};
  int ready = poll(&pfd, 1, t->record->time_limit * 1000);
  close(pidfd);
  if (ready == -1) {
    t->outcome = ZUTE_FAIL;
    fprintf(stderr, "# %s: unable to wait on child pidfd\n", name);
    end_test_group(pid, &status);
    return;
  }
  // The child has ended (or is out of time): whatever it left running in
  // its process group dies with it. A timed-out child is not waited for: a
  // test stuck in the kernel must not hang the run, and a killed process
  // never runs its own code again, so it cannot write the shared record.
  kill(-pid, SIGKILL);
  int reaped;
  while ((reaped = waitpid(pid, &status, WNOHANG)) == -1 && errno == EINTR) {
  }
  if (reaped == -1) {
    t->outcome = ZUTE_FAIL;
    fprintf(stderr, "# %s: Failed to wait for PID %d (errno: %d)\n", name, pid, errno);
    return;
  }
  if (ready == 0) {
    t->outcome = ZUTE_FAIL;
    fprintf(stderr, "# %s: Test terminated by timeout\n", name);
    return;
  }
  classify(t, status);
}

bool expected_to_fail(const FixtureVariant* v, const TestRecord* t) {
  for (const XfailEntry* x = v->xfail_list; x; x = x->next)
    if (x->test == t) return true;
  return false;
}

// A selected test, in run order.
struct Selected {
  const FixtureVariant* variant;
  const TestRecord* test;
  std::string full_name;  // fixture[.variant].test
};

// Runs one test and reports it. Every page of private memory the harness
// writes between two forks costs it a copy-on-write fault: so the test's
// state goes to the shared record, the names are made before the run, and
// what is written besides is the report (stdio and the reporter's
// counters) and the stack.
void run_one_test(Test* test, const Selected& s) {
  const TestRecord* record = s.test;
  const FixtureVariant* variant = s.variant;
  const char* full_name = s.full_name.c_str();
  test->record = record;
  test->outcome = ZUTE_PASS;
  test->failure_trigger = 0;
  test->teardown_blocked.store(1, std::memory_order_relaxed);
  test->teardown = nullptr;
  test->self = nullptr;
  test->reason[0] = '\0';

  zute_print_msg(" RUN           %s ...\n", full_name);
  // Flushed only when something waits: fflush locks the stream, a write
  // to a page the last fork shared.
  if (__fpending(stdout)) fflush(stdout);
  if (__fpending(stderr)) fflush(stderr);

  pid_t pid = fork();
  if (pid == 0) run_test_child(test, record, variant);
  if (pid < 0) {
    zute_print_msg("ERROR SPAWNING TEST CHILD\n");
    test->outcome = ZUTE_FAIL;
  } else {
    wait_test_child(test, pid);
  }

  bool ok = !is_failing(test->outcome);
  zute_print_msg("         %4s  %s\n", ok ? "OK" : "FAIL", full_name);

  const char* reason = test->reason;
  const char* diagnostic = nullptr;
  if (expected_to_fail(variant, record)) {
    test->outcome = ok ? ZUTE_XPASS : ZUTE_XFAIL;
    diagnostic = *reason ? reason : "unknown";
  } else if (*reason) {
    diagnostic = reason;
  } else if (test->outcome != ZUTE_PASS && test->outcome != ZUTE_FAIL) {
    diagnostic = "unknown";
  }
  if (diagnostic)
    zute_test_result(test->outcome, full_name, "%s", diagnostic);
  else
    zute_test_result(test->outcome, full_name, nullptr);
}

}  // namespace

// Registry ------------------------------------------------------------------

bool mark_registration_order() {
  registration_appends = true;
  return true;
}

void add_fixture_record(Fixture* fixture) { insert_record(fixture_list, fixture); }

void add_test_record(TestRecord* test) { insert_record(test->fixture->tests, test); }

void add_variant_record(Fixture* fixture, FixtureVariant* variant) {
  insert_record(fixture->variants, variant);
}

// Fixture protocol -------------------------------------------------------------

int run_fixture_test(Test* test, void* self, StepFn setup, StepFn body, StepFn teardown) {
  pid_t pid = fork();
  if (pid == 0) {
    test->teardown = teardown;
    test->self = self;
    if (setup) setup(test, self);
    if (test->outcome != ZUTE_PASS) _exit(test->outcome);
    if (teardown) test->teardown_blocked.store(0);
    body(test, self);
    run_teardown(test);
    _exit(test->outcome);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    zute_print_msg("ERROR SPAWNING TEST GRANDCHILD\n");
    return ZUTE_FAIL;
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (sig >= 1 && sig <= 126) kill(getpid(), sig);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : ZUTE_PASS;
}

void run_teardown(Test* test) {
  if (!test->teardown || test->teardown_blocked.exchange(1) != 0) return;
  test->teardown(test, test->self);
}

void abort_test(Test* test) {
  run_teardown(test);
  abort();
}

// Checks -----------------------------------------------------------------------

void settle_check(Test* test, bool fatal, bool ok, CompareOp op, const CheckSite& site,
                  CheckValue expected, CheckValue seen) {
  if (ok) {
    if (fatal && test->failure_trigger) abort_test(test);
    if (!fatal) test->failure_trigger = 0;
    return;
  }
  // One write, so a report never interleaves with another process's output.
  char e[24], v[24];
  format_value(e, sizeof e, expected);
  format_value(v, sizeof v, seen);
  fprintf(stderr, "# %.*s:%d:%s:Expected %s (%s) %s %s (%s)\n", source_name_length(site.file),
          source_name(site.file), site.line, test->record->name, site.expected_text, e,
          OP_TEXT[static_cast<int>(op)], site.seen_text, v);
  test->outcome = ZUTE_FAIL;
  test->failure_trigger = 1;
  if (fatal) abort_test(test);
  test->failure_trigger = 0;
}

}  // namespace detail

// Run loop ----------------------------------------------------------------------

int run_all_tests(int argc, char** argv) {
  using namespace detail;
  int opt;
  while ((opt = getopt(argc, argv, OPTIONS_PASS)) != -1) {
    switch (opt) {
      case 'l':
        list_all_tests();
        return ZUTE_SKIP;
      case 'h':
        print_usage(argv[0]);
        return ZUTE_SKIP;
      case 'd':
      case 'f':
      case 'F':
      case 'v':
      case 'V':
      case 't':
      case 'T':
      case 'r':
        break;
      default:
        print_usage(argv[0]);
        return ZUTE_FAIL;
    }
  }

  // The selection is made before the first test: the run loop itself
  // writes as little private memory as it can, since every page it writes
  // after a fork is a copy-on-write fault.
  static FixtureVariant default_variant{"", nullptr, nullptr, nullptr};
  std::vector<FilterRule> rules = filter_rules(argc, argv);
  std::vector<Selected> selected;
  unsigned cases = 0;
  for (const Fixture* f = fixture_list; f; f = f->next) {
    for (const FixtureVariant* v = f->variants ? f->variants : &default_variant; v;
         v = f->variants ? v->next : nullptr) {
      bool any = false;
      for (const TestRecord* t = f->tests; t; t = t->next) {
        if (!filter_selects(rules, f, v, t)) continue;
        any = true;
        std::string name = std::string(f->name) + (*v->name ? "." : "") + v->name + "." + t->name;
        selected.push_back({v, t, std::move(name)});
      }
      cases += any;
    }
  }

  void* shared =
      mmap(nullptr, sizeof(Test), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    // Without the shared record the test's outcome could not reach the
    // harness process; nothing sensible can run.
    perror("harness: mmap of shared test state");
    abort();
  }
  Test* test = new (shared) Test{};

  zute_print_header();
  zute_set_plan(static_cast<uint32_t>(selected.size()));
  zute_print_msg("Starting %zu tests from %u test cases.\n", selected.size(), cases);

  unsigned passed = 0;
  bool failed = false;
  for (const Selected& s : selected) {
    run_one_test(test, s);
    if (is_failing(test->outcome))
      failed = true;
    else
      passed++;
  }
  munmap(shared, sizeof(Test));

  zute_print_msg("%s: %u / %zu tests passed.\n", failed ? "FAILED" : "PASSED", passed,
                 selected.size());
  if (failed) zute_exit_fail();
  zute_exit_pass();
}

void skip_test(Test* test, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(test->reason, sizeof test->reason, fmt, ap);
  va_end(ap);
  fprintf(stderr, "#      SKIP      %s\n", test->reason);
  test->outcome = ZUTE_SKIP;
  test->failure_trigger = 0;
  detail::run_teardown(test);
  // The exit status carries the skip too, for a test child that runs an
  // entry of its own without a grandchild.
  _exit(ZUTE_SKIP);
}

void fail_test(Test* test, const char* fmt, ...) {
  char reason[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(reason, sizeof reason, fmt, ap);
  va_end(ap);
  // One write, so the report never interleaves with another process's.
  fprintf(stderr, "# %s: %s\n", test->record->name, reason);
  test->outcome = ZUTE_FAIL;
  test->failure_trigger = 0;
  detail::run_teardown(test);
  _exit(ZUTE_FAIL);
}

}  // namespace zute
