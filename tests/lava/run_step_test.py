#!/usr/bin/python3
"""run_step_test.py SOURCE_DIR WORK_DIR [TEST...]

The run step of lava/zute.yaml as LAVA runs it: in the script LAVA writes
for a test definition (its parameters as shell variables, "set -e", the
steps, the signal that ends the run) from the top of a checkout that has
lava/zute-lava-run, with busybox's sh and tools as in the ramdisk, stand-ins
for LAVA's helpers and for zute-run, and the tarball and an expectations
file served over HTTP on 127.0.0.1: the download checked against its
digest, the expectations and --strict handed on, what is reported to LAVA
when something is wrong, that the step lets the script go on to its end
whatever happens inside LAVA, and that outside LAVA it runs the suite by
hand. The step turns the console log level down during the run: it runs in
a mount namespace of its own with a file over /proc/sys/kernel/printk, so
the host's level is never touched. KmsgRelayTest (which needs no more than
busybox) gives the step a file of kernel records over /dev/kmsg, too, and
reads the lines it relays.
"""
import functools
import hashlib
import http.server
import os
import shutil
import subprocess
import sys
import tarfile
import threading
import unittest

import yaml

SOURCE, WORK = (os.path.abspath(p) for p in sys.argv[1:3]) if len(sys.argv) >= 3 else (None, None)
BUSYBOX_TOOLS = ["sh", "wget", "sha256sum", "tar", "gzip", "cut", "sed", "rm", "mkdir", "cat",
                 "echo", "mktemp", "mkfifo", "find", "head"]
HELPERS = ["lava-test-case", "lava-test-set"]

# Stand-ins: each appends its name and arguments to $CALLS.
STAND_IN = '#!/bin/sh\necho "%s $*" >>"$CALLS"\n%s\n'
# The stand-in runner also says the console log level it runs under.
RUNNER = STAND_IN % ("zute-run", 'echo "printk $(cut -f1 /proc/sys/kernel/printk)" >>"$CALLS"\nexit %d')
PRINTK = "4\t4\t1\t7\n"
END_OF_RUN = "<LAVA_SIGNAL_ENDRUN 0_zute 1>"


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def run_script(definition, parameters):
    """The script LAVA's dispatcher writes for a test definition and a job's
    parameters (lava_dispatcher's run.sh): the definition's params, then the
    job's parameters, as shell variables; "set -e" and "set -x"; the run's
    start signal; each step as it is; the run's end signal."""
    lines = []
    for values in (definition.get("params", {}), parameters):
        lines += ["%s='%s'" % (name, value or "") for name, value in values.items()]
    lines += ["set -e", "set -x", "set +x", 'echo "<LAVA_SIGNAL_STARTRUN 0_zute 1>"', "set -x"]
    lines += [step for step in definition["run"]["steps"] if step is not None]
    lines += ["set +x", 'echo "%s"' % END_OF_RUN]
    return "".join(line + "\n" for line in lines)


def make_tools(path):
    """Directories under path of busybox's tools, only those the ramdisk's
    busybox has that the step needs, and of stand-ins for LAVA's helpers."""
    tools = os.path.join(path, "tools")
    os.makedirs(tools)
    for tool in BUSYBOX_TOOLS:
        os.symlink("/bin/busybox", os.path.join(tools, tool))
    helpers = os.path.join(path, "helpers")
    os.makedirs(helpers)
    for helper in HELPERS:
        write_script(os.path.join(helpers, helper), STAND_IN % (helper, ""))
    return tools, helpers


def in_mount_namespace(binds, argv, **kwargs):
    """Runs argv in a private mount namespace with each file of binds
    (source: target) mounted over its target, so that the host's own file or
    device is never touched."""
    mounts = " && ".join('/usr/bin/mount --bind "$%d" "$%d"' % (2 * i + 1, 2 * i + 2)
                         for i in range(len(binds)))
    pairs = [path for source, target in binds.items() for path in (source, target)]
    script = '%s && shift %d && exec "$@"' % (mounts, len(pairs))
    return subprocess.run(
        ["/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
         "sh"] + pairs + argv, **kwargs)


class RunStepTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = os.path.join(WORK, "run-step")
        shutil.rmtree(cls.dir, ignore_errors=True)
        with open(os.path.join(SOURCE, "lava/zute.yaml")) as f:
            cls.definition = yaml.safe_load(f)
        cls.tools, cls.helpers = make_tools(cls.dir)

        # The tarball: a stand-in zute-run in the layout of the real one.
        stage = os.path.join(cls.dir, "stage", "zute-9-test-static", "bin")
        os.makedirs(stage)
        write_script(os.path.join(stage, "zute-run"), RUNNER % 0)
        serve = os.path.join(cls.dir, "serve")
        os.makedirs(serve)
        cls.tarball = os.path.join(serve, "zute.tar.gz")
        with tarfile.open(cls.tarball, "w:gz") as t:
            t.add(os.path.join(cls.dir, "stage", "zute-9-test-static"), "zute-9-test-static")
        with open(cls.tarball, "rb") as f:
            cls.sha256 = hashlib.sha256(f.read()).hexdigest()
        with open(os.path.join(serve, "known"), "w") as f:
            f.write("viewmount ns.pidns_fd fail\n")

        handler = functools.partial(QuietHandler, directory=serve)
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        cls.url = "http://127.0.0.1:%d/zute.tar.gz" % cls.server.server_address[1]
        cls.known_url = cls.url.replace("zute.tar.gz", "known")
        cls.thread = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.thread.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        cls.thread.join()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def run_step(self, parameters, path=None):
        """Runs LAVA's script for the definition in a fresh directory with
        PATH (default: the helpers and busybox); returns (status, calls,
        stdout lines, stderr) and checks that it put the console log level
        back."""
        run_dir = os.path.join(self.dir, "run")
        shutil.rmtree(run_dir, ignore_errors=True)
        os.makedirs(os.path.join(run_dir, "lava"))
        shutil.copy(os.path.join(SOURCE, "lava/zute-lava-run"), os.path.join(run_dir, "lava"))
        script = os.path.join(run_dir, "run.sh")
        write_script(script, run_script(self.definition, parameters))
        calls = os.path.join(run_dir, "calls")
        printk = os.path.join(run_dir, "printk")
        with open(printk, "w") as f:
            f.write(PRINTK)
        p = in_mount_namespace(
            {printk: "/proc/sys/kernel/printk"}, [os.path.join(self.tools, "sh"), script],
            cwd=run_dir, env={"PATH": path or self.helpers + ":" + self.tools, "CALLS": calls,
                              "TMPDIR": run_dir},
            capture_output=True, text=True, timeout=60)
        with open(printk) as f:
            level = f.read()
        with open(calls) if os.path.exists(calls) else open(os.devnull) as f:
            lines = f.read().splitlines()
        if any(line.startswith("zute-run --lava") for line in lines):
            self.assertEqual("4\n", level)
        else:
            self.assertEqual(PRINTK, level)
        # The run's own directory (downloads, the kernel log's pipe) is gone.
        self.assertEqual({"lava", "run.sh", "printk"} | ({"calls"} if os.path.exists(calls) else set()),
                         set(os.listdir(run_dir)))
        return p.returncode, lines, p.stdout.splitlines(), p.stderr

    def assert_run_ended(self, status, out, err):
        """Inside LAVA the step lets the script go on to its end."""
        self.assertEqual(0, status, err)
        self.assertEqual(END_OF_RUN, out[-1] if out else None, err)

    def test_a_checked_tarball_is_run(self):
        status, calls, out, err = self.run_step(
            {"TARBALL_URL": self.url, "TARBALL_SHA256": self.sha256, "TIMEOUT": "60",
             "PROGRAMS": "lenprobe viewmount"})
        self.assert_run_ended(status, out, err)
        self.assertEqual(["lava-test-case zute-install --result pass",
                          "zute-run --lava --timeout 60 lenprobe viewmount", "printk 1"], calls)

    def test_a_tarball_without_digest_is_run_with_a_warning(self):
        status, calls, out, err = self.run_step({"TARBALL_URL": self.url})
        self.assert_run_ended(status, out, err)
        self.assertIn("zute: no TARBALL_SHA256 given: %s is used unchecked" % self.url,
                      err.splitlines())
        self.assertEqual(["lava-test-case zute-install --result pass",
                          "zute-run --lava --timeout 120", "printk 1"], calls)

    def test_expectations_and_strict_are_handed_on(self):
        # A file of the checkout, or a URL downloaded for the run.
        with open(os.path.join(self.dir, "known"), "w") as f:
            f.write("viewmount ns.pidns_fd fail\n")
        cases = [
            ({"EXPECT": os.path.join(self.dir, "known"), "STRICT": "true"},
             "--expect %s --strict" % os.path.join(self.dir, "known")),
            ({"EXPECT": self.known_url, "STRICT": "false"}, "--expect " + os.path.join(
                self.dir, "run", "zute-lava.")),
        ]
        for parameters, arguments in cases:
            with self.subTest(parameters=parameters):
                parameters = dict(parameters, TARBALL_URL=self.url, TARBALL_SHA256=self.sha256)
                status, calls, out, err = self.run_step(parameters)
                self.assert_run_ended(status, out, err)
                self.assertEqual(3, len(calls), calls)
                self.assertTrue(calls[1].startswith("zute-run --lava --timeout 120 " + arguments),
                                calls[1])

    def test_what_cannot_run_is_a_failed_case_and_status_0(self):
        missing_url = self.url.replace("zute.tar.gz", "missing.tar.gz")
        cases = [
            ({"TARBALL_URL": self.url, "TARBALL_SHA256": "0" * 64},
             "zute: %s does not have the SHA-256 digest %s" % (self.url, "0" * 64)),
            ({"TARBALL_URL": missing_url}, "zute: cannot download " + missing_url),
            ({}, "zute: zute-run is not on PATH: install the suite or give TARBALL_URL"),
            ({"EXPECT": "/nonexistent/known", "TARBALL_URL": self.url},
             "zute: no expectations file /nonexistent/known"),
        ]
        for parameters, message in cases:
            with self.subTest(parameters=parameters):
                status, calls, out, err = self.run_step(parameters)
                self.assert_run_ended(status, out, err)
                self.assertIn(message, err.splitlines())
                self.assertEqual("lava-test-case zute-install --result fail", calls[-1])
                self.assertNotIn("zute-run", "".join(calls))

    def test_a_runner_that_could_not_report_is_reported_for(self):
        # A zute-run on PATH that fails before it reports, e.g. killed.
        failing = os.path.join(self.dir, "failing")
        os.makedirs(failing, exist_ok=True)
        write_script(os.path.join(failing, "zute-run"), RUNNER % 137)
        status, calls, out, err = self.run_step({}, failing + ":" + self.helpers + ":" + self.tools)
        self.assert_run_ended(status, out, err)
        self.assertEqual(["zute-run --lava --timeout 120", "printk 1",
                          "lava-test-case zute-run --result unknown"], calls)
        self.assertIn("zute: zute-run ended with status 137 before it reported its own",
                      err.splitlines())

    def test_outside_lava_it_runs_the_suite_by_hand(self):
        # No LAVA helper, or only one of them: the run is zute-run's own,
        # with its status, and nothing is reported to LAVA.
        only_set = os.path.join(self.dir, "only-set")
        os.makedirs(only_set, exist_ok=True)
        shutil.copy(os.path.join(self.helpers, "lava-test-set"), only_set)
        stand_in = os.path.join(self.dir, "stand-in")
        os.makedirs(stand_in, exist_ok=True)
        write_script(os.path.join(stand_in, "zute-run"), RUNNER % 1)
        cases = [
            (self.tools, {"TARBALL_URL": self.url, "TARBALL_SHA256": self.sha256}, 0,
             ["zute-run --timeout 120", "printk 4"]),
            (stand_in + ":" + only_set + ":" + self.tools, {"PROGRAMS": "lenprobe"}, 1,
             ["zute-run --timeout 120 lenprobe", "printk 4"]),
            (self.tools, {"TARBALL_URL": self.url, "TARBALL_SHA256": "0" * 64}, 2, []),
        ]
        for path, parameters, expected_status, expected_calls in cases:
            with self.subTest(path=path, parameters=parameters):
                status, calls, out, err = self.run_step(parameters, path)
                self.assertEqual(expected_status, status, err)
                self.assertEqual(expected_calls, calls)
                if expected_status == 0:
                    self.assertEqual(END_OF_RUN, out[-1] if out else None, err)
                else:
                    self.assertNotIn(END_OF_RUN, out)


class KmsgRelayTest(unittest.TestCase):
    """The kernel's messages during the run: the step reads /dev/kmsg (here a
    file of records mounted over it in a mount namespace of the test's own)
    and prints the warnings and errors the kernel does not print on the
    console itself as whole lines "# kernel: ...". The stand-in runner waits
    until the relay has printed the last record."""

    # (record, lines it becomes): one table, in the order of the records.
    RECORDS = [
        ("4,10,1000,-;a warning", ["a warning"]),
        # The key=value lines of a record are no message.
        (" SUBSYSTEM=acpi", []),
        (" DEVICE=+acpi:PNP0A03:00", []),
        ("6,11,1001,-;an info line", []),
        # A fragment carries the default level 4, not its line's: it follows
        # the line it continues.
        ("4,12,1002,c; continued", []),
        # Newlines in a message are escaped; each is a line of its own, and
        # the one at the end of the message adds no empty line.
        ("3,13,1003,-;first\\x0asecond\\x0a\\x0athird\\x0a",
         ["first", "second", "", "third"]),
        ("4,14,1004,c; and more of the error", [" and more of the error"]),
        # Level 0 is on the console already (its level is turned down to 1).
        ("0,15,1005,-;Kernel panic - not syncing: on the console anyway", []),
        # An escaped backslash comes back; other escapes stay escaped, so
        # that no control character and no newline reaches the console.
        ("4,16,1006,-;back\\x5cslash \\x5cx0a is text, \\x1b[31m stays",
         ["back\\slash \\x0a is text, \\x1b[31m stays"]),
        # With caller ids, a fragment follows its own caller's line, not the
        # latest one.
        ("6,20,2000,-,caller=T7;info from T7 ...", []),
        ("4,21,2001,-,caller=T8;warning from T8 ...", ["warning from T8 ..."]),
        ("4,22,2002,c,caller=T7;... the rest of T7's info", []),
        ("4,23,2003,c,caller=T8;... the rest of T8's warning", ["... the rest of T8's warning"]),
        # From user space (facility 1), a warning; a later field is ignored.
        ("12,24,2004,-,more=1;a user warning", ["a user warning"]),
        ("2,25,2005,-;the last record", ["the last record"]),
    ]

    def setUp(self):
        self.dir = os.path.join(WORK, "kmsg-relay")
        shutil.rmtree(self.dir, ignore_errors=True)
        tools, helpers = make_tools(self.dir)
        with open(os.path.join(SOURCE, "lava/zute.yaml")) as f:
            definition = yaml.safe_load(f)
        self.checkout = os.path.join(self.dir, "checkout")
        os.makedirs(os.path.join(self.checkout, "lava"))
        shutil.copy(os.path.join(SOURCE, "lava/zute-lava-run"), os.path.join(self.checkout, "lava"))
        self.script = os.path.join(self.dir, "run.sh")
        write_script(self.script, run_script(definition, {}))
        runner = os.path.join(self.dir, "runner")
        os.makedirs(runner)
        write_script(os.path.join(runner, "zute-run"),
                     '#!/bin/sh\nn=0\nwhile [ $n -lt 200 ] && ! /bin/busybox grep -q '
                     '"# kernel: the last record" "$OUT"; do\n'
                     '  /bin/busybox sleep 0.05; n=$((n + 1))\ndone\n')
        self.path = ":".join([runner, helpers, tools])
        self.kmsg = os.path.join(self.dir, "kmsg")
        with open(self.kmsg, "w") as f:
            f.write("".join(record + "\n" for record, _ in self.RECORDS))
        self.printk = os.path.join(self.dir, "printk")
        with open(self.printk, "w") as f:
            f.write(PRINTK)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_warnings_and_errors_are_whole_lines_of_their_own(self):
        out = os.path.join(self.dir, "out")
        with open(out, "w") as f:
            p = in_mount_namespace(
                {self.printk: "/proc/sys/kernel/printk", self.kmsg: "/dev/kmsg"},
                [os.path.join(self.dir, "tools", "sh"), self.script],
                cwd=self.checkout, env={"PATH": self.path, "OUT": out, "TMPDIR": self.dir},
                stdout=f, stderr=subprocess.PIPE, text=True, timeout=60)
        with open(out) as f:
            lines = f.read().splitlines()
        self.assertEqual(0, p.returncode, p.stderr)
        self.assertEqual(END_OF_RUN, lines[-1], p.stderr)
        expected = ["# kernel: " + line for _, relayed in self.RECORDS for line in relayed]
        self.assertEqual(expected, [l for l in lines if "# kernel:" in l])
        with open(self.printk) as f:
            self.assertEqual("4\n", f.read())


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


if __name__ == "__main__":
    if SOURCE is None:
        sys.stderr.write(__doc__.split("\n\n")[0] + "\n")
        sys.exit(2)
    # Further arguments choose tests, as unittest's own do.
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
