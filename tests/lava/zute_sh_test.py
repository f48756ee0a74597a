#!/usr/bin/python3
"""zute_sh_test.py SOURCE_DIR WORK_DIR

lava/zute.sh, the test definition's run step, with busybox's sh and tools
as in the ramdisk, stand-ins for LAVA's helpers and for zute-run, and the
tarball served over HTTP on 127.0.0.1: the download checked against its
digest, what is reported to LAVA when something is wrong, and that the step
never ends with a failure status (LAVA runs it under "sh -e"). The script
turns the console log level down during the run: it runs in a mount
namespace of its own with a file over /proc/sys/kernel/printk, so the
host's level is never touched.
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

SOURCE, WORK = (os.path.abspath(p) for p in sys.argv[1:3]) if len(sys.argv) == 3 else (None, None)
BUSYBOX_TOOLS = ["sh", "wget", "sha256sum", "tar", "gzip", "cut", "sed", "dmesg", "rm", "mkdir",
                 "cat", "echo"]

# Stand-ins: each appends its name and arguments to $CALLS.
STAND_IN = '#!/bin/sh\necho "%s $*" >>"$CALLS"\n%s\n'
# The stand-in runner also says the console log level it runs under.
RUNNER = STAND_IN % ("zute-run", 'echo "printk $(cut -f1 /proc/sys/kernel/printk)" >>"$CALLS"\nexit %d')
PRINTK = "4\t4\t1\t7\n"


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


class ZuteShTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = os.path.join(WORK, "zute-sh")
        shutil.rmtree(cls.dir, ignore_errors=True)
        # busybox only, as in the ramdisk: the script must not need more.
        cls.bin = os.path.join(cls.dir, "bin")
        os.makedirs(cls.bin)
        for tool in BUSYBOX_TOOLS:
            os.symlink("/bin/busybox", os.path.join(cls.bin, tool))
        write_script(os.path.join(cls.bin, "lava-test-case"), STAND_IN % ("lava-test-case", ""))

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

        handler = functools.partial(QuietHandler, directory=serve)
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        cls.url = "http://127.0.0.1:%d/zute.tar.gz" % cls.server.server_address[1]
        cls.thread = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.thread.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        cls.thread.join()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def run_step(self, args, path_extra=None):
        """Runs zute.sh in a fresh directory; returns (status, calls, stderr)
        and checks that it put the console log level back."""
        run_dir = os.path.join(self.dir, "run")
        shutil.rmtree(run_dir, ignore_errors=True)
        os.makedirs(run_dir)
        calls = os.path.join(run_dir, "calls")
        printk = os.path.join(run_dir, "printk")
        with open(printk, "w") as f:
            f.write(PRINTK)
        path = self.bin if path_extra is None else path_extra + ":" + self.bin
        p = subprocess.run(
            ["/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
             '/usr/bin/mount --bind "$0" /proc/sys/kernel/printk && exec "$@"', printk,
             os.path.join(self.bin, "sh"), "-e", os.path.join(SOURCE, "lava/zute.sh")] + args,
            cwd=run_dir, env={"PATH": path, "CALLS": calls}, capture_output=True, text=True,
            timeout=60)
        with open(printk) as f:
            level = f.read()
        with open(calls) if os.path.exists(calls) else open(os.devnull) as f:
            lines = f.read().splitlines()
        if any(line.startswith("zute-run ") for line in lines):
            self.assertEqual("4\n", level)
        else:
            self.assertEqual(PRINTK, level)
        return p.returncode, lines, p.stderr

    def test_a_checked_tarball_is_run(self):
        status, calls, err = self.run_step(
            ["-u", self.url, "-c", self.sha256, "-t", "60", "-p", "lenprobe viewmount"])
        self.assertEqual(0, status, err)
        self.assertEqual(["lava-test-case zute-install --result pass",
                          "zute-run --lava --timeout 60 lenprobe viewmount", "printk 1"], calls)

    def test_a_tarball_without_digest_is_run_with_a_warning(self):
        status, calls, err = self.run_step(["-u", self.url])
        self.assertEqual(0, status, err)
        self.assertIn("zute.sh: no TARBALL_SHA256 given: %s is used unchecked" % self.url, err)
        self.assertEqual(["lava-test-case zute-install --result pass",
                          "zute-run --lava --timeout 300", "printk 1"], calls)

    def test_what_cannot_run_is_a_failed_case_and_status_0(self):
        missing_url = self.url.replace("zute.tar.gz", "missing.tar.gz")
        cases = [
            (["-u", self.url, "-c", "0" * 64], None,
             "zute.sh: %s does not have the SHA-256 digest %s" % (self.url, "0" * 64)),
            (["-u", missing_url], None, "zute.sh: cannot download " + missing_url),
            ([], None, "zute.sh: zute-run is not on PATH: install the suite or give TARBALL_URL"),
        ]
        for args, path_extra, message in cases:
            with self.subTest(args=args):
                status, calls, err = self.run_step(args, path_extra)
                self.assertEqual(0, status, err)
                self.assertIn(message, err.splitlines())
                self.assertEqual(["lava-test-case zute-install --result fail"], calls)

    def test_a_runner_that_could_not_report_is_reported_for(self):
        # A zute-run on PATH that fails before it reports, e.g. killed.
        failing = os.path.join(self.dir, "failing")
        os.makedirs(failing, exist_ok=True)
        write_script(os.path.join(failing, "zute-run"), RUNNER % 137)
        status, calls, err = self.run_step([], failing)
        self.assertEqual(0, status, err)
        self.assertEqual(["zute-run --lava --timeout 300", "printk 1",
                          "lava-test-case zute-run --result fail --measurement 137"], calls)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


if __name__ == "__main__":
    if SOURCE is None:
        sys.stderr.write(__doc__.split("\n\n")[0] + "\n")
        sys.exit(2)
    unittest.main(argv=sys.argv[:1], verbosity=2)
