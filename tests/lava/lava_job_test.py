#!/usr/bin/python3
"""lava_job_test.py SOURCE_DIR WORK_DIR

A real LAVA job: lava-run (Debian's lava-dispatcher, no server) boots
Debian's 6.1 amd64 kernel under qemu with the suite's ramdisk, runs the
test definition lava/zute.yaml from a git repository of this tree's lava/
folder, and the test checks what LAVA recorded (the "results" entries of
its log) against the TAP the suite wrote on the console: every result
present once, named PROGRAM.TEST, with its outcome; each program's verdict;
the runner's exit status; the job complete.

tests/lava/prepare has made the kernel, ramdisk and device-type templates
in WORK_DIR. Whatever the job leaves, it ends: qemu and every other process
that names the job's directories, and LAVA's directories of the job under
/var/lib/lava, also when the job fails or times out.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

import yaml

SOURCE, WORK = (os.path.abspath(p) for p in sys.argv[1:3]) if len(sys.argv) == 3 else (None, None)
LAVA_TMP = "/var/lib/lava/dispatcher/tmp"
JOB_ID = "1"
JOB_TIMEOUT_S = 900

# Debian bookworm's 6.1 kernel: the verdict of each program on it.
VERDICTS_ON_6_1 = {
    "bigpage-basic": "pass",
    "bigpage-sysv": "pass",
    "bigpage-move": "pass",
    "bigpage-flags": "pass",
    "lenprobe": "pass",
    "ownershift": "skip",  # no id-mapped tmpfs before 6.3
    "viewmount": "fail",  # no procfs pidns option
}

TAP_RESULT = re.compile(r"^(ok|not ok) (\d+)(?: - | |$)([^#]*?)\s*(?:#\s*(\S+)?.*)?$")
PROGRAM_START = re.compile(r"^# ---- ([^:\s]+): ")
PROGRAM_END = re.compile(r"^# ---- ([^:\s]+): (PASS|FAIL|SKIP|NOTRUN), exit status ")


# TAP directives and the LAVA result of an "ok" and a "not ok" line with
# each: an expected failure is a pass, an unexpected pass a failure.
DIRECTIVES = {
    None: ("pass", "fail"),
    "skip": ("skip", "fail"),
    "todo": ("fail", "pass"),
    "xfail": ("pass", "fail"),
    "xpass": ("fail", "fail"),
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


class LavaJob:
    """One lava-run job in a directory of its own; end() leaves nothing."""

    def __init__(self):
        self.dir = os.path.join(WORK, "job")
        # LAVA's directory for the job: /var/lib/lava/dispatcher/tmp/PREFIX+ID.
        self.prefix = "zute-test-%d-" % os.getpid()
        self.lava_dir = os.path.join(LAVA_TMP, self.prefix + JOB_ID)
        self.process = None
        self.log = os.path.join(self.dir, "lava.log")

    def write_files(self):
        prepared = read_prepared()
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(os.path.join(self.dir, "tmp"))
        # The test definition comes from a git repository, as in a lab.
        repo = os.path.join(self.dir, "definitions")
        shutil.copytree(os.path.join(SOURCE, "lava"), os.path.join(repo, "lava"))
        git = ["git", "-C", repo, "-c", "user.name=zute", "-c", "user.email=zute@localhost"]
        run_quiet(git[:3] + ["init", "-q"])
        run_quiet(git + ["add", "."])
        run_quiet(git + ["commit", "-q", "-m", "test definitions"])

        with open(os.path.join(SOURCE, "lava/jobs/qemu-x86_64.yaml")) as f:
            job = f.read()
        for key, value in (
            ("@KERNEL_URL@", "file://" + prepared["kernel"]),
            ("@RAMDISK_URL@", "file://" + prepared["ramdisk"]),
            ("@REPOSITORY@", repo),
        ):
            self.assert_in(key, job)
            job = job.replace(key, value)
        self.job = os.path.join(self.dir, "job.yaml")
        with open(self.job, "w") as f:
            f.write(job)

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

    @staticmethod
    def assert_in(key, text):
        if key not in text:
            raise AssertionError("the job template has no %s" % key)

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
        left = processes_naming([self.lava_dir, self.dir])
        return left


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
    {program: [(number, name, lava outcome)]}, and the runner's verdicts."""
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


class LavaJobTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.job = LavaJob()
        started = time.monotonic()
        try:
            cls.job.write_files()
            cls.status = cls.job.run()
        finally:
            cls.left = cls.job.end()
        cls.seconds = time.monotonic() - started
        print("lava-run job: %.1f s, exit status %s, log %s" % (cls.seconds, cls.status, cls.job.log))
        cls.entries = read_log(cls.job.log)
        cls.results = [e["msg"] for e in cls.entries if e.get("lvl") == "results"]
        cls.suite = [r for r in cls.results if r.get("definition") == "0_zute"]

    def test_job_completes_and_leaves_nothing(self):
        self.assertEqual(0, self.status, "lava-run exit status; see " + self.job.log)
        job = [r for r in self.results if r.get("definition") == "lava" and r["case"] == "job"]
        self.assertEqual([("job", "pass")], [(r["case"], r["result"]) for r in job])
        definition = [r for r in self.results if r.get("definition") == "lava" and r["case"] == "0_zute"]
        self.assertEqual(["pass"], [r["result"] for r in definition])
        self.assertEqual([], self.left, "processes left behind")
        self.assertFalse(os.path.exists(self.job.lava_dir))

    def test_every_tap_result_is_a_lava_case_with_its_outcome(self):
        tap, _ = tap_on_console(self.entries)
        self.assertEqual(sorted(VERDICTS_ON_6_1), sorted(tap))
        expected = {}
        for program, results in tap.items():
            for number, name, outcome in results:
                case = lava_name(program + "." + (name or "result %d" % number))
                self.assertNotIn(case, expected)
                expected[case] = (program, outcome)
        recorded = [(r["case"], (r.get("set"), r["result"])) for r in self.suite
                    if r["case"] not in VERDICTS_ON_6_1 and r["case"] != "zute-run"]
        # Each once, in the order of the TAP.
        self.assertEqual(list(expected.items()), recorded)
        counts = {}
        for _, outcome in expected.values():
            counts[outcome] = counts.get(outcome, 0) + 1
        self.assertEqual({"pass": 21, "fail": 6, "skip": 2}, counts)

    def test_each_program_has_its_verdict_and_the_runner_its_status(self):
        _, console_verdicts = tap_on_console(self.entries)
        self.assertEqual(VERDICTS_ON_6_1, console_verdicts)
        verdicts = {r["case"]: (r.get("set"), r["result"]) for r in self.suite
                    if r["case"] in VERDICTS_ON_6_1}
        self.assertEqual({p: (p, v) for p, v in VERDICTS_ON_6_1.items()}, verdicts)
        runner = [r for r in self.suite if r["case"] == "zute-run"]
        self.assertEqual(1, len(runner))
        self.assertEqual("fail", runner[0]["result"])
        self.assertNotIn("set", runner[0])
        self.assertEqual(1.0, float(runner[0]["measurement"]))
        self.assertEqual([], [r for r in self.suite if r["case"] == "zute-install"])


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
            ("ok 8 h # XPASS", (8, "h", "fail")),
        ]
        for line, expected in cases:
            m = TAP_RESULT.match(line)
            self.assertIsNotNone(m, line)
            got = (int(m.group(2)), m.group(3).strip(), lava_outcome(m.group(1) == "ok", m.group(4)))
            self.assertEqual(expected, got, line)


if __name__ == "__main__":
    if SOURCE is None:
        sys.stderr.write(__doc__.split("\n\n")[0] + "\n")
        sys.exit(2)
    unittest.main(argv=sys.argv[:1], verbosity=2)
