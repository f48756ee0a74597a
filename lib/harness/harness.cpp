#include "harness/harness.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

template <typename T>
T* map_shared(size_t size = sizeof(T)) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    // Without the shared record the test's outcome could not reach the
    // harness process; nothing sensible can run.
    perror("harness: mmap of shared test state");
    abort();
  }
  return static_cast<T*>(p);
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

bool r_rule_matches(const char* arg, const Fixture* f, const FixtureVariant* v, const TestEntry* t) {
  size_t fl = strlen(f->name), vl = strlen(v->name), tl = strlen(t->name), al = strlen(arg);
  size_t p = fl + vl + (vl ? 1 : 0);
  return al == p + 1 + tl && !strncmp(arg, f->name, fl) && !strncmp(arg + fl + 1, v->name, vl) &&
         !strncmp(arg + p + 1, t->name, tl);
}

bool is_failing(int32_t outcome) { return outcome == ZUTE_FAIL || outcome > ZUTE_SKIP; }

// Turns the test child's wait status into the test's outcome.
void classify(TestEntry* t, int status) {
  if ((status & 0x7f) == 0x7f) {
    t->outcome = ZUTE_FAIL;
    fprintf(stderr, "# %s: Test ended in some other way [%u]\n", t->name, static_cast<unsigned>(status));
  } else if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (sig == SIGABRT) {
      t->outcome = ZUTE_FAIL;
      fprintf(stderr, "# %s: Test terminated by assertion\n", t->name);
    } else if (sig == t->expected_signal) {
      t->outcome = ZUTE_PASS;
    } else {
      t->outcome = ZUTE_FAIL;
      fprintf(stderr, "# %s: Test terminated unexpectedly by signal %d\n", t->name, sig);
    }
  } else {
    int code = WEXITSTATUS(status);
    if (code == ZUTE_XFAIL || code == ZUTE_XPASS || code == ZUTE_SKIP) {
      t->outcome = code;
    } else if (t->expected_signal != -1) {
      t->outcome = ZUTE_FAIL;
      fprintf(stderr, "# %s: Test exited normally instead of by signal (code: %d)\n", t->name, code);
    } else if (code == 0) {
      t->outcome = ZUTE_PASS;
    } else {
      t->outcome = ZUTE_FAIL;
      fprintf(stderr, "# %s: Test failed\n", t->name);
    }
  }
}

[[noreturn]] void run_test_child(TestEntry* t, const FixtureVariant* variant) {
  setpgrp();
  zute_reset_counters();
  t->entry(t, variant);
  int code = t->outcome;
  const ResultCounters& c = zute_counters();
  if (!is_failing(code) && (c.fail || c.error)) {
    zute_print_msg("Illegal usage of low-level zute APIs in harness test\n");
    t->outcome = ZUTE_FAIL;
    code = ZUTE_FAIL;
  }
  _exit(code);
}

// Waits for the test child through a pidfd for at most its time limit and
// classifies how it ended. On expiry the child's whole process group dies.
void wait_test_child(TestEntry* t) {
  int status = W_EXITCODE(1, 0);
  pid_t pid = t->pid;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd == -1) {
    t->outcome = ZUTE_FAIL;
    fprintf(stderr, "# %s: unable to open pidfd\n", t->name);
    // Without a pidfd there is no time limit to hold the test to: end it
    // now rather than leave it running beside the next one. The group may
    // not exist yet if the child has not reached setpgrp.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return;
  }
  pollfd pfd{pidfd, POLLIN, 0};
  int ready = poll(&pfd, 1, t->time_limit * 1000);
  close(pidfd);
  if (ready == -1) {
    t->outcome = ZUTE_FAIL;
    fprintf(stderr, "# %s: unable to wait on child pidfd\n", t->name);
    return;
  }
  if (ready == 0) {
    kill(-pid, SIGKILL);
    if (waitpid(pid, &status, WNOHANG) == -1 && errno != EINTR) {
      t->outcome = ZUTE_FAIL;
      fprintf(stderr, "# %s: Failed to wait for PID %d (errno: %d)\n", t->name, pid, errno);
      return;
    }
    t->outcome = ZUTE_FAIL;
    fprintf(stderr, "# %s: Test terminated by timeout\n", t->name);
    return;
  }
  if (waitpid(pid, &status, WNOHANG) == -1 && errno != EINTR) {
    t->outcome = ZUTE_FAIL;
    fprintf(stderr, "# %s: Failed to wait for PID %d (errno: %d)\n", t->name, pid, errno);
    return;
  }
  classify(t, status);
}

bool expected_to_fail(const FixtureVariant* v, const TestEntry* t) {
  for (const XfailEntry* x = v->xfail_list; x; x = x->next)
    if (x->test == t) return true;
  return false;
}

}  // namespace

// Registry ------------------------------------------------------------------

Fixture* fixture_list_head() { return fixture_list; }

bool mark_registration_order() {
  registration_appends = true;
  return true;
}

void add_fixture_record(Fixture* fixture) { insert_record(fixture_list, fixture); }

void add_test_record(TestEntry* test) { insert_record(test->fixture->tests, test); }

void add_variant_record(Fixture* fixture, FixtureVariant* variant) {
  insert_record(fixture->variants, variant);
}

// Test records live in anonymous shared mappings, so every process of a
// test sees the one record. They are carved from shared chunks rather than
// given a mapping each: a thousand mappings would make every fork of the
// harness copy a thousand areas.
TestEntry* allocate_test_record() {
  constexpr size_t CHUNK = 128;
  static TestEntry* chunk;
  static size_t used = CHUNK;
  if (used == CHUNK) {
    chunk = map_shared<TestEntry>(CHUNK * sizeof(TestEntry));
    used = 0;
  }
  return &chunk[used++];
}

TestEntry* register_test(Fixture* fixture, const char* name, TestEntryFn entry, TeardownGateFn gate) {
  TestEntry* t = allocate_test_record();
  t->name = name;
  t->entry = entry;
  t->fixture = fixture;
  t->teardown_gate = gate;
  t->expected_signal = -1;
  t->time_limit = DEFAULT_TIME_LIMIT;
  add_test_record(t);
  return t;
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
    const TestEntry* t = f->tests;
    do {
      fprintf(stderr, "%-20s %-25s %s\n", (!f->tests || t == f->tests) ? f->name : "",
              v ? v->name : "", t ? t->name : "");
      if (v) v = v->next;
      if (t) t = t->next;
    } while (v || t);
  }
}

bool filter_selects(int argc, char** argv, const Fixture* fixture, const FixtureVariant* variant,
                    const TestEntry* test) {
  // 0 makes glibc's getopt start afresh at the first argument.
  optind = 0;
  bool include_present = false;
  int opt;
  while ((opt = getopt(argc, argv, OPTIONS_FILTER)) != -1) {
    if (opt == 'd' || opt == '?' || opt == ':') continue;
    bool include = opt >= 'a' && opt <= 'z';
    if (include) include_present = true;
    const char* name = nullptr;
    switch (opt | 0x20) {
      case 'f': name = fixture->name; break;
      case 'v': name = variant->name; break;
      case 't': name = test->name; break;
      case 'r':
        if (r_rule_matches(optarg, fixture, variant, test)) return true;
        continue;
    }
    if (name && !strcmp(name, optarg)) return include;
  }
  return !include_present;
}

// Run loop --------------------------------------------------------------------

void run_one_test(Fixture* fixture, const FixtureVariant* variant, TestEntry* test) {
  test->outcome = ZUTE_PASS;
  test->failure_trigger = 0;
  test->teardown_blocked = nullptr;
  memset(test->reason_area->text, 0, sizeof test->reason_area->text);

  char full_name[1024];
  snprintf(full_name, sizeof full_name, "%s%s%s.%s", fixture->name, *variant->name ? "." : "",
           variant->name, test->name);
  zute_print_msg(" RUN           %s ...\n", full_name);
  fflush(stdout);
  fflush(stderr);

  pid_t pid = fork();
  if (pid == 0) run_test_child(test, variant);
  if (pid < 0) {
    zute_print_msg("ERROR SPAWNING TEST CHILD\n");
    test->outcome = ZUTE_FAIL;
  } else {
    test->pid = pid;
    wait_test_child(test);
  }

  bool ok = !is_failing(test->outcome);
  zute_print_msg("         %4s  %s\n", ok ? "OK" : "FAIL", full_name);

  const char* reason = test->reason_area->text;
  const char* diagnostic = nullptr;
  if (expected_to_fail(variant, test)) {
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

int run_all_tests(int argc, char** argv) {
  FixtureVariant default_variant{"", nullptr, nullptr, nullptr, nullptr};

  int opt;
  while ((opt = getopt(argc, argv, OPTIONS_PASS)) != -1) {
    switch (opt) {
      case 'l': list_all_tests(); return ZUTE_SKIP;
      case 'h': print_usage(argv[0]); return ZUTE_SKIP;
      case 'd': case 'f': case 'F': case 'v': case 'V': case 't': case 'T': case 'r': break;
      default: print_usage(argv[0]); return ZUTE_FAIL;
    }
  }

  // Calls fn(fixture, variant, test) for every selected test in run order
  // and returns the number of (fixture, variant) cases that had one.
  auto for_each_selected = [&](auto&& fn) {
    unsigned cases = 0;
    for (Fixture* f = fixture_list; f; f = f->next) {
      for (const FixtureVariant* v = f->variants ? f->variants : &default_variant; v;
           v = f->variants ? v->next : nullptr) {
        bool any = false;
        for (TestEntry* t = f->tests; t; t = t->next) {
          if (!filter_selects(argc, argv, f, v, t)) continue;
          any = true;
          fn(f, v, t);
        }
        cases += any;
      }
    }
    return cases;
  };

  unsigned selected = 0;
  unsigned cases = for_each_selected([&](Fixture*, const FixtureVariant*, TestEntry*) { selected++; });

  TestReason* reason = map_shared<TestReason>();
  zute_print_header();
  zute_set_plan(selected);
  zute_print_msg("Starting %u tests from %u test cases.\n", selected, cases);

  unsigned ran = 0, passed = 0;
  bool failed = false;
  for_each_selected([&](Fixture* f, const FixtureVariant* v, TestEntry* t) {
    ran++;
    t->reason_area = reason;
    run_one_test(f, v, t);
    t->reason_area = nullptr;
    if (is_failing(t->outcome))
      failed = true;
    else
      passed++;
  });
  munmap(reason, sizeof *reason);

  zute_print_msg("%s: %u / %u tests passed.\n", failed ? "FAILED" : "PASSED", passed, ran);
  if (failed) zute_exit_fail();
  zute_exit_pass();
}

// Fixture protocol -------------------------------------------------------------

void run_fixture_test(TestEntry* test, const FixtureVariant* variant, void* self,
                      FixtureStepFn setup, FixtureStepFn body) {
  unsigned char* blocked = map_shared<unsigned char>(1);
  *blocked = 1;
  test->teardown_blocked = blocked;
  test->self = self;
  test->variant_data = variant->data;

  int status = 0;
  pid_t pid = fork();
  if (pid == 0) {
    setup(test, self);
    if (test->outcome != 0) _exit(0);
    std::atomic_ref<unsigned char>(*blocked).store(0);
    body(test, self);
    test->teardown_gate(false, test, self, test->variant_data);
    _exit(0);
  }
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    zute_print_msg("ERROR SPAWNING TEST GRANDCHILD\n");
    test->outcome = ZUTE_FAIL;
  }
  test->teardown_gate(true, test, self, test->variant_data);
  munmap(blocked, 1);
  test->teardown_blocked = nullptr;

  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (sig >= 1 && sig <= 126) kill(getpid(), sig);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    test->outcome = WEXITSTATUS(status);
  }
}

void teardown_gate(bool in_parent, TestEntry* test, void* self, FixtureStepFn teardown) {
  if (in_parent) return;
  if (std::atomic_ref<unsigned char>(*test->teardown_blocked).exchange(1) != 0) return;
  teardown(test, self);
}

void abort_test(TestEntry* test) {
  if (test->teardown_gate) test->teardown_gate(false, test, test->self, test->variant_data);
  abort();
}

void skip_test(TestEntry* test, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(test->reason_area->text, sizeof test->reason_area->text, fmt, ap);
  va_end(ap);
  fprintf(stderr, "#      SKIP      %s\n", test->reason_area->text);
  test->outcome = ZUTE_SKIP;
  test->failure_trigger = 0;
}

void fail_test(TestEntry* test, const char* fmt, ...) {
  char reason[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(reason, sizeof reason, fmt, ap);
  va_end(ap);
  // One write, so the report never interleaves with another process's.
  fprintf(stderr, "# %s: %s\n", test->name, reason);
  test->outcome = ZUTE_FAIL;
  test->failure_trigger = 0;
}

// Checks -----------------------------------------------------------------------

void harness_detail::settle_check(TestEntry* test, bool fatal, bool ok, CompareOp op,
                                  const CheckSite& site, CheckValue expected, CheckValue seen) {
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
          source_name(site.file), site.line, test->name, site.expected_text, e,
          OP_TEXT[static_cast<int>(op)], site.seen_text, v);
  test->outcome = ZUTE_FAIL;
  test->failure_trigger = 1;
  if (fatal) abort_test(test);
  test->failure_trigger = 0;
}
