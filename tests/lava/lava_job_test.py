#!/usr/bin/python3
"""lava_job_test.py SOURCE_DIR WORK_DIR [TEST...]

Real LAVA jobs: lava-run (Debian's lava-dispatcher, no server) boots
Debian's 6.1 kernel under qemu with the suite's ramdisk, made from the job
templates of lava/jobs as lava/README.md says, and runs the test definition
lava/zute.yaml. The tests check what LAVA recorded (the "results" entries of
its log) against the TAP the suite wrote on the console.

- x86_64: the definition comes from a git repository that keeps it as a
  lab's own tree would, elsewhere than lava/, with its run script beside it
  and without any other file of this project. Every result present once,
  named PROGRAM.TEST, with its outcome and its seconds as the measurement, in
  a test set per program; as many cases as TAP results, and no case named
  after a program where the program came to no more than its results; the
  runner's end with the run's seconds; the job complete.
- arm64: the same with the definition pasted inline into the job (the run
  script is then the one installed with the suite).
- expectations and a hang: an x86_64 job whose suite has a stand-in program
  "stuck" second in its list that writes a pass and a failure and hangs,
  with an expectations file of the lab's tree that knows the viewmount
  failures of 6.1 and a TIMEOUT that stops "stuck": the known failures are
  skips, the failure nobody expected a fail, "stuck" and the result it never
  wrote unknown, the programs after it all there, and the job complete.
- a kernel that dies: an x86_64 job whose suite has a stand-in program
  "panicker" second in its list that writes two results and crashes the
  kernel: the job ends within seconds of the panic (qemu exits), LAVA
  records the case "panic" with the kernel's line, the results before it
  are there and no program after it has a case.

tests/lava/prepare has made the kernels, ramdisks and device-type templates
in WORK_DIR. Whatever a job leaves, it ends: qemu and every other process
that names the job's directories, and LAVA's directories of the job under
/var/lib/lava, also when the job fails or times out.
"""
import datetime
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

import yaml

SOURCE, WORK = (os.path.abspath(p) for p in sys.argv[1:3]) if len(sys.argv) >= 3 else (None, None)
LAVA_TMP = "/var/lib/lava/dispatcher/tmp"
JOB_ID = "1"
JOB_TIMEOUT_S = 900

# Debian bookworm's 6.1 kernel: the verdicts of the programs that do not
# pass on it; every other program passes.
NOT_PASSING_ON_6_1 = {
    "ownershift": "skip",  # no id-mapped tmpfs before 6.3
    "viewmount": "fail",  # no procfs pidns option
}
# Where a lab's own test-definitions tree keeps the definition.
LAB_PATH = "automated/linux/zute/zute.yaml"
# The programs' time limit (TIMEOUT) of the job with the stand-in that hangs.
STUCK_TIMEOUT_S = 15
STUCK = "stuck"
STUCK_RESULTS = [("before the hang", "pass"), ("a regression before the hang", "fail")]
# Where the expectations job finds lava/known-6.1 (what is known of Debian's
# 6.1 kernel) in the lab's tree.
KNOWN_PATH = "automated/linux/zute/known-6.1"

# The stand-in program that crashes the kernel, and what the kernel says.
PANICKER = "panicker"
PANIC_LINE = "Kernel panic - not syncing: "
# From the panic to the end of the job: qemu exits at once, LAVA sees it.
PANIC_END_S = 30

TAP_RESULT = re.compile(r"^(ok|not ok) (\d+)(?: - | |$)([^#]*?)\s*(?:#\s*(\S+)?.*)?$")
PROGRAM_START = re.compile(r"^# ---- ([^:\s]+): ")
PROGRAM_END = re.compile(r"^# ---- ([^:\s]+): (PASS|FAIL|SKIP|NOTRUN), exit status ")


# TAP directives and the LAVA result of an "ok" and a "not ok" line with
# each: a result the program marked itself (an expected failure, an
# unexpected pass) is a pass, as in its verdict.
DIRECTIVES = {
    None: ("pass", "fail"),
    "skip": ("skip", "fail"),
    "todo": ("pass", "pass"),
    "xfail": ("pass", "fail"),
    "xpass": ("pass", "fail"),
}


def lava_outcome(ok, directive):
    word = (directive or "").lower()
    # SKIP and TODO may be longer words ("skipped"); XFAIL and XPASS may not.
    key = next((d for d in ("skip", "todo") if word.startswith(d)), None)
    if key is None and word in ("xfail", "xpass"):
        key = word
    return DIRECTIVES[key][0 if ok else 1]


def lava_name(text):
    name = re.sub(r"[^-_.A-Za-z0-9]+", "_", text).strip("_")[:100]
    return name or "result"


def read_prepared():
    values = {}
    with open(os.path.join(WORK, "prepared")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            values[key] = value
    return values


def read_program_list(path):
    with open(path) as f:
        return [line.split("\t")[0] for line in f if line.strip()]


def run_quiet(argv, **kwargs):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, **kwargs)


def processes_naming(needles):
    """Pids of processes whose command line names any of needles."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().decode(errors="replace")
        except OSError:
            continue
        if any(n in cmdline for n in needles):
            pids.append(int(entry))
    return pids


def lab_repository(path):
    """A git repository at path that holds only lava/zute.yaml and its run
    script, side by side at LAB_PATH, and lava/known-6.1 at KNOWN_PATH."""
    lab_dir = os.path.join(path, os.path.dirname(LAB_PATH))
    os.makedirs(lab_dir)
    shutil.copy(os.path.join(SOURCE, "lava/zute.yaml"), os.path.join(path, LAB_PATH))
    shutil.copy(os.path.join(SOURCE, "lava/zute-lava-run"), lab_dir)
    shutil.copy(os.path.join(SOURCE, "lava/known-6.1"), os.path.join(path, KNOWN_PATH))
    git = ["git", "-C", path, "-c", "user.name=zute", "-c", "user.email=zute@localhost"]
    run_quiet(git[:3] + ["init", "-q"])
    run_quiet(git + ["add", "."])
    run_quiet(git + ["commit", "-q", "-m", "test definitions"])
    return path


class LavaJob:
    """One lava-run job in a directory of its own; end() leaves nothing."""

    def __init__(self, name, template, arch, ramdisk):
        self.name = name
        self.template = template
        self.arch = arch
        self.ramdisk = ramdisk
        self.dir = os.path.join(WORK, "job-" + name)
        # LAVA's directory for the job: /var/lib/lava/dispatcher/tmp/PREFIX+ID.
        self.prefix = "zute-test-%d-%s-" % (os.getpid(), name)
        self.lava_dir = os.path.join(LAVA_TMP, self.prefix + JOB_ID)
        self.process = None
        self.log = os.path.join(self.dir, "lava.log")

    def write_files(self, adapt):
        """The job from its template with the @...@ values filled in, as
        lava/README.md says, then changed by adapt(job, definition)."""
        prepared = read_prepared()
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(os.path.join(self.dir, "tmp"))
        repo = lab_repository(os.path.join(self.dir, "definitions"))
        with open(os.path.join(SOURCE, "lava/jobs", self.template)) as f:
            text = f.read()
        for key, value in (
            ("@KERNEL_URL@", "file://" + prepared["kernel_" + self.arch]),
            ("@RAMDISK_URL@", "file://" + prepared[self.ramdisk]),
            ("@REPOSITORY@", repo),
        ):
            if key not in text:
                raise AssertionError("the job template %s has no %s" % (self.template, key))
            text = text.replace(key, value)
        job = yaml.safe_load(text)
        test = next(a["test"] for a in job["actions"] if "test" in a)
        (definition,) = test["definitions"]
        definition["path"] = LAB_PATH
        adapt(job, test)
        self.job = os.path.join(self.dir, "job.yaml")
        with open(self.job, "w") as f:
            yaml.safe_dump(job, f, sort_keys=False)

        self.device = os.path.join(self.dir, "device.yaml")
        with open(self.device, "w") as f:
            subprocess.run(
                [os.path.join(SOURCE, "lava/render-device"),
                 os.path.join(SOURCE, "lava/device/qemu-zute.jinja2"), self.job,
                 prepared["templates"]],
                check=True, stdout=f)
        self.dispatcher = os.path.join(self.dir, "dispatcher.yaml")
        with open(self.dispatcher, "w") as f:
            f.write("dispatcher_ip: 127.0.0.1\nprefix: %s\n" % self.prefix)

    def run(self):
        env = dict(os.environ, TMPDIR=os.path.join(self.dir, "tmp"))
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(
                ["lava-run", "--job-id", JOB_ID, "--output-dir", os.path.join(self.dir, "output"),
                 "--device", self.device, "--dispatcher", self.dispatcher, self.job],
                stdout=log, stderr=subprocess.STDOUT, env=env, start_new_session=True)
            try:
                return self.process.wait(timeout=JOB_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                return None

    def end(self):
        """Ends lava-run's session and every process that names the job."""
        if self.process and self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        # qemu runs in a session of its own: find it by the job's paths.
        for _ in range(50):
            pids = processes_naming([self.lava_dir, self.dir])
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
        for path in os.listdir(LAVA_TMP) if os.path.isdir(LAVA_TMP) else []:
            if path.startswith(self.prefix):
                shutil.rmtree(os.path.join(LAVA_TMP, path), ignore_errors=True)
        return processes_naming([self.lava_dir, self.dir])


def read_log(path):
    """LAVA's log: one YAML mapping a line."""
    entries = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("- "):
                line = line[2:]
            if not line.startswith("{"):
                continue
            try:
                entries.append(yaml.safe_load(line))
            except yaml.YAMLError:
                continue
    return entries


def tap_on_console(entries):
    """The TAP results each program wrote, from the console lines LAVA logged:
    {program: [(number, name, lava outcome)]} in the order the programs
    started, and the runner's verdicts of those that ended."""
    results, verdicts, program = {}, {}, None
    for e in entries:
        if e.get("lvl") != "target" or not isinstance(e.get("msg"), str):
            continue
        line = e["msg"]
        end = PROGRAM_END.match(line)
        if end:
            verdicts[end.group(1)] = end.group(2).lower()
            program = None
            continue
        start = PROGRAM_START.match(line)
        if start:
            program = start.group(1)
            results.setdefault(program, [])
            continue
        result = TAP_RESULT.match(line)
        if program and result:
            ok = result.group(1) == "ok"
            results[program].append(
                (int(result.group(2)), result.group(3).strip(), lava_outcome(ok, result.group(4))))
    return results, verdicts


def log_time(entry):
    """When LAVA logged an entry ("dt", UTC)."""
    return datetime.datetime.fromisoformat(str(entry["dt"]))


def under_program(program, test):
    """A test's name without its program's name in front."""
    prefix = program + "."
    return test[len(prefix):] if test.startswith(prefix) and len(test) > len(prefix) else test


def expected_cases(tap, words=None):
    """What zute-run --lava reports for the results of the programs on the
    console, in order: (case, set, result), one per result; words(program,
    test, outcome) gives the result where expectations change it."""
    cases = []
    for program, results in tap.items():
        taken = []
        for test, outcome in [
                (name or "result %d" % number, outcome) for number, name, outcome in results]:
            if words:
                outcome = words(program, test, outcome)
            name = lava_name(program + "." + under_program(program, test))
            unique, n = name, 2
            while unique in taken:
                unique, n = "%s-%d" % (name[:100 - len(str(n)) - 1], n), n + 1
            taken.append(unique)
            cases.append((unique, program, outcome))
    return cases


def run_job(job, adapt):
    started = time.monotonic()
    try:
        job.write_files(adapt)
        status = job.run()
    finally:
        left = job.end()
    seconds = time.monotonic() - started
    entries = read_log(job.log)
    results = [e["msg"] for e in entries if e.get("lvl") == "results"]
    print("lava-run job %s: %.1f s, exit status %s, log %s" % (job.name, seconds, status, job.log))
    return status, left, entries, results


def inline(job, test):
    """The test definition pasted into the job."""
    (definition,) = test["definitions"]
    with open(os.path.join(SOURCE, "lava/zute.yaml")) as f:
        pasted = yaml.safe_load(f)
    definition.update({"from": "inline", "repository": pasted, "path": "inline/zute.yaml"})


def with_expectations(job, test):
    (definition,) = test["definitions"]
    definition.setdefault("parameters", {}).update(
        {"TIMEOUT": str(STUCK_TIMEOUT_S), "EXPECT": KNOWN_PATH})


def assert_measured(case, test):
    """A case's measurement is its seconds."""
    test.assertEqual("seconds", case.get("units"), case)
    test.assertGreaterEqual(float(case["measurement"]), 0, case)


class CompleteJob:
    """The checks of a job that runs the whole suite; a subclass names the
    job and how its template is changed."""

    @classmethod
    def setUpClass(cls):
        prepared = read_prepared()
        cls.job = LavaJob(cls.NAME, cls.TEMPLATE, cls.ARCH, "ramdisk_" + cls.ARCH)
        cls.status, cls.left, cls.entries, cls.results = run_job(cls.job, cls.ADAPT)
        cls.programs = read_program_list(prepared["programs_" + cls.ARCH])
        # The test definition is the job's first: LAVA names it 0_zute.
        cls.suite = [r for r in cls.results if r.get("definition") == "0_zute"]

    def test_job_completes_and_leaves_nothing(self):
        self.assertEqual(0, self.status, "lava-run exit status; see " + self.job.log)
        job = [r for r in self.results if r.get("definition") == "lava" and r["case"] == "job"]
        self.assertEqual([("job", "pass")], [(r["case"], r["result"]) for r in job])
        definition = [r for r in self.results
                      if r.get("definition") == "lava" and r["case"] == "0_zute"]
        self.assertEqual(["pass"], [r["result"] for r in definition])
        self.assertEqual([], self.left, "processes left behind")
        self.assertFalse(os.path.exists(self.job.lava_dir))

    def test_every_tap_result_is_a_lava_case_with_its_outcome(self):
        tap, _ = tap_on_console(self.entries)
        self.assertEqual(self.programs, list(tap))
        recorded = [(r["case"], r.get("set"), r["result"]) for r in self.suite]
        # Each once, in the order of the TAP, in its program's set; then the
        # runner's end. No program came to more than its results.
        self.assertEqual(expected_cases(tap) + [("zute-run", None, "fail")], recorded)
        counts = {}
        for _, results in tap.items():
            for _, _, outcome in results:
                counts[outcome] = counts.get(outcome, 0) + 1
        self.assertEqual({"pass": 21, "fail": 6, "skip": 4}, counts)
        self.assertEqual(sum(counts.values()) + 1, len(self.suite))
        for r in self.suite:
            assert_measured(r, self)

    def test_each_program_has_its_verdict_and_the_runner_its_end(self):
        _, console_verdicts = tap_on_console(self.entries)
        expected = {p: NOT_PASSING_ON_6_1.get(p, "pass") for p in self.programs}
        self.assertEqual(expected, console_verdicts)
        self.assertEqual([], [r for r in self.suite if r["case"] in self.programs])
        runner = [r for r in self.suite if r["case"] == "zute-run"]
        self.assertEqual(1, len(runner))
        self.assertEqual("fail", runner[0]["result"])
        self.assertNotIn("set", runner[0])
        self.assertGreater(float(runner[0]["measurement"]), 0)
        self.assertEqual([], [r for r in self.suite if r["case"] == "zute-install"])


class X86JobFromALabTree(CompleteJob, unittest.TestCase):
    NAME, TEMPLATE, ARCH, ADAPT = "x86_64", "qemu-x86_64.yaml", "amd64", staticmethod(
        lambda job, test: None)


class Arm64JobInline(CompleteJob, unittest.TestCase):
    NAME, TEMPLATE, ARCH, ADAPT = "arm64", "qemu-arm64.yaml", "arm64", staticmethod(inline)


class JobWithExpectationsAndAHang(unittest.TestCase):
    """Expectations from the lab's tree, and "stuck" stopped by TIMEOUT."""

    @classmethod
    def setUpClass(cls):
        prepared = read_prepared()
        cls.job = LavaJob("expect", "qemu-x86_64.yaml", "amd64", "ramdisk_stuck")
        cls.status, cls.left, cls.entries, cls.results = run_job(cls.job, with_expectations)
        cls.programs = read_program_list(prepared["programs_stuck"])
        cls.suite = [r for r in cls.results if r.get("definition") == "0_zute"]

    def test_job_completes_and_leaves_nothing(self):
        self.assertEqual(0, self.status, "lava-run exit status; see " + self.job.log)
        job = [r for r in self.results if r.get("definition") == "lava" and r["case"] == "job"]
        self.assertEqual([("job", "pass")], [(r["case"], r["result"]) for r in job])
        self.assertEqual([], self.left, "processes left behind")
        self.assertFalse(os.path.exists(self.job.lava_dir))

    def test_known_failures_regressions_and_the_cut_off_program_are_told_apart(self):
        tap, verdicts = tap_on_console(self.entries)
        self.assertEqual(self.programs, list(tap))
        self.assertEqual([(n + 1, name, outcome) for n, (name, outcome) in enumerate(STUCK_RESULTS)],
                         tap[STUCK])

        def words(program, test, outcome):
            # The expectations: viewmount's failures are known (skip), and
            # ownershift's skips expected; anything else keeps its word.
            if program == "viewmount" and test.startswith("ns.pidns_") and outcome == "fail":
                return "skip"
            return outcome

        expected = []
        for case in expected_cases(tap, words):
            expected.append(case)
            if case == ("stuck.a_regression_before_the_hang", STUCK, "fail"):
                # Cut off by its time limit: its end and the result its plan
                # promised are unknown.
                expected += [(STUCK, STUCK, "unknown"), ("stuck.result_3", STUCK, "unknown")]
        expected.append(("zute-run", None, "fail"))
        recorded = [(r["case"], r.get("set"), r["result"]) for r in self.suite]
        self.assertEqual(expected, recorded)
        # Six known failures, one regression; as many result cases as TAP
        # results, and two more for what "stuck" never finished.
        results = sum(len(r) for r in tap.values())
        self.assertEqual(results + 3, len(self.suite))
        self.assertEqual(6, len([c for c in recorded if c[1] == "viewmount" and c[2] == "skip"]))
        self.assertEqual([("stuck.a_regression_before_the_hang", STUCK, "fail")],
                         [c for c in recorded if c[2] == "fail" and c[1]])
        self.assertEqual("FAIL", verdicts[STUCK].upper())

    def test_the_console_names_the_known_failures_and_the_regression(self):
        lines = [e["msg"] for e in self.entries
                 if e.get("lvl") == "target" and isinstance(e.get("msg"), str)]
        self.assertTrue(any(l.startswith("# regression: stuck a regression before the hang: fail")
                            for l in lines), lines)
        self.assertTrue(any(l.startswith("# ==== expectations from %s: " % KNOWN_PATH)
                            for l in lines), lines)


class JobWhoseProgramCrashesTheKernel(unittest.TestCase):
    """ "panicker", second in the list, writes two results and crashes the
    kernel (sysrq c): qemu ends (panic=-1, -no-reboot), and so does the job,
    at once; LAVA records the panic from the console, the programs after it
    have no case."""

    @classmethod
    def setUpClass(cls):
        prepared = read_prepared()
        cls.job = LavaJob("panic", "qemu-x86_64.yaml", "amd64", "ramdisk_" + PANICKER)
        cls.status, cls.left, cls.entries, cls.results = run_job(cls.job, lambda job, test: None)
        cls.programs = read_program_list(prepared["programs_" + PANICKER])
        cls.suite = [r for r in cls.results if r.get("definition") == "0_zute"]

    def test_the_job_ends_at_once_and_leaves_nothing(self):
        panic = [e for e in self.entries if e.get("lvl") == "target"
                 and PANIC_LINE in str(e.get("msg"))]
        self.assertTrue(panic, "no panic on the console; see " + self.job.log)
        seconds = (log_time(self.entries[-1]) - log_time(panic[0])).total_seconds()
        print("from the panic on the console to the end of the job: %.1f s" % seconds)
        self.assertLess(seconds, PANIC_END_S)
        # Incomplete: the device never finished the definition.
        self.assertNotEqual(0, self.status)
        lava = {r["case"]: r for r in self.results if r.get("definition") == "lava"}
        self.assertEqual("fail", lava["0_zute"]["result"])
        self.assertEqual(("fail", "Connection closed"),
                         (lava["job"]["result"], lava["job"].get("error_msg")))
        self.assertEqual([], self.left, "processes left behind")
        self.assertFalse(os.path.exists(self.job.lava_dir))

    def test_the_panic_is_a_case_and_the_programs_after_it_have_none(self):
        tap, verdicts = tap_on_console(self.entries)
        running = self.programs.index(PANICKER)
        # Those before it ran, it wrote its two results, no later one started.
        self.assertEqual(self.programs[:running + 1], list(tap))
        self.assertEqual([(1, "before the crash", "pass"), (2, "just before the crash", "pass")],
                         tap[PANICKER])
        self.assertNotIn(PANICKER, verdicts)
        recorded = [(r["case"], r.get("set"), r["result"]) for r in self.suite]
        self.assertEqual(expected_cases(tap) + [("panic", None, "fail")], recorded)
        (panic,) = [r for r in self.suite if r["case"] == "panic"]
        self.assertEqual(PANIC_LINE + "sysrq triggered crash", panic["units"])
        self.assertGreater(float(panic["measurement"]), 0)
        # The program that was running is the last test set LAVA started,
        # and it was never closed.
        sets = [str(e.get("msg")) for e in self.entries if e.get("lvl") == "info"
                and str(e.get("msg")).startswith(("Starting test_set", "Closing test_set"))]
        self.assertEqual("Starting test_set " + PANICKER, sets[-1])
        # The kernel's own panic reaches the console; its relay adds none.
        relayed = [e["msg"] for e in self.entries if e.get("lvl") == "target"
                   and str(e.get("msg")).startswith("# kernel: ")]
        self.assertEqual([], [m for m in relayed if PANIC_LINE in m])


class MappingOracleTest(unittest.TestCase):
    """The test's own reading of TAP, checked before it judges LAVA."""

    def test_tap_lines(self):
        cases = [
            ("ok 1 a b", (1, "a b", "pass")),
            ("not ok 2 - c", (2, "c", "fail")),
            ("ok 3 d # SKIP gone", (3, "d", "skip")),
            ("ok 4 # skip", (4, "", "skip")),
            ("not ok 5 e # XFAIL known", (5, "e", "fail")),
            ("ok 6 f # XFAIL known", (6, "f", "pass")),
            ("not ok 7 g # TODO later", (7, "g", "pass")),
            ("ok 8 h # XPASS", (8, "h", "pass")),
            ("ok 9 i # TODO later", (9, "i", "pass")),
        ]
        for line, expected in cases:
            m = TAP_RESULT.match(line)
            self.assertIsNotNone(m, line)
            got = (int(m.group(2)), m.group(3).strip(), lava_outcome(m.group(1) == "ok", m.group(4)))
            self.assertEqual(expected, got, line)

    def test_case_names(self):
        tap = {"p": [(1, "started", "pass"), (2, "a b", "fail"), (3, "", "skip"),
                     (4, "a/b", "pass"), (5, "p.q", "pass")]}
        self.assertEqual([("p.started", "p", "pass"), ("p.a_b", "p", "fail"),
                          ("p.result_3", "p", "skip"), ("p.a_b-2", "p", "pass"),
                          ("p.q", "p", "pass")],
                         expected_cases(tap))
        self.assertEqual([("p.a_b", "p", "skip")],
                         expected_cases({"p": [(1, "a b", "fail")]}, lambda p, t, o: "skip"))


if __name__ == "__main__":
    if SOURCE is None:
        sys.stderr.write(__doc__.split("\n\n")[0] + "\n")
        sys.exit(2)
    # Further arguments choose tests, as unittest's own do.
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
