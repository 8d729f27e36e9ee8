#!/usr/bin/python3
"""request-run, the script request.service runs, with its queues and command
under a test folder: a stand-in command records what each start saw and files
or removes entries as each case says.

    run_script_test.py SCRIPT

SCRIPT is request-run made from its template with RUN_TEST_ROOT in place of
the fixed paths and a spacing of RUN_INTERVAL seconds between starts.
"""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

SCRIPT = None
# The kinds of request the script was made with (the folder names of its
# queues, from cmake/RequestKinds.cmake), in its order.
KINDS = ()
INTERVAL = float(os.environ.get("RUN_INTERVAL", "1"))
TIMEOUT = 120

# Each start appends what it saw to runs.json, then takes its steps from
# plan.json (a list per start; a start beyond the list takes none):
# ["remove", KIND, NAME], ["file", KIND, NAME], ["sleep", S], ["exit", N].
# On SIGTERM it notes so, completes its steps and then dies of the signal, as
# the command does with the request it holds; or, with an "exit" step of a
# failure, ends with that status, as a command that had reported a failure
# just as the stop came.
COMMAND = r'''#!/usr/bin/python3
import json, os, signal, sys, time
root = os.environ["RUN_TEST_ROOT"]
stopped = []
signal.signal(signal.SIGTERM, lambda *_: stopped.append(1))
runs_path = root + "/runs.json"
runs = json.load(open(runs_path)) if os.path.exists(runs_path) else []
seen = {k: sorted(os.listdir(root + "/requests/" + k)) for k in os.listdir(root + "/requests")}
# The script's own stamp of this start (hundredths of a second of uptime).
stamp = int(open(os.environ["RUNTIME_DIRECTORY"] + "/started").read())
runs.append({"stamp": stamp, "seen": seen})
json.dump(runs, open(runs_path, "w"))
plan = json.load(open(root + "/plan.json"))
status = 0
for step in (plan[len(runs) - 1] if len(runs) <= len(plan) else []):
    if step[0] == "remove":
        os.unlink("%s/requests/%s/%s" % (root, step[1], step[2]))
    elif step[0] == "file":
        open("%s/requests/%s/%s" % (root, step[1], step[2]), "w").close()
    elif step[0] == "sleep":
        time.sleep(step[1])
    elif step[0] == "exit":
        status = step[1]
if stopped:
    json.dump(runs[:-1] + [dict(runs[-1], stopped=True)], open(runs_path, "w"))
if stopped and status == 0:
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGTERM)
sys.exit(status)
'''


def uptime_stamp():
    """Now, as the script stamps a start: hundredths of a second of uptime."""
    with open("/proc/uptime") as f:
        return int(float(f.read().split()[0]) * 100)


class RunScript(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="request-run-test-"))
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.root)])
        for kind in KINDS:
            (self.root / "requests" / kind).mkdir(parents=True)
        (self.root / "runtime").mkdir(mode=0o700)
        command = self.root / "command"
        command.write_text(COMMAND)
        command.chmod(0o755)
        self.env = dict(os.environ, RUN_TEST_ROOT=str(self.root), RUNTIME_DIRECTORY=str(self.root / "runtime"))

    def file(self, kind, name):
        (self.root / "requests" / kind / name).write_text("")

    def start(self, plan):
        (self.root / "plan.json").write_text(json.dumps(plan))
        # A session of its own, so that a script that overstays is ended
        # with its sleep and its command.
        proc = subprocess.Popen(["/bin/sh", SCRIPT], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(self.end, proc)
        return proc

    @staticmethod
    def end(proc):
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()

    def finish(self, proc, timeout=TIMEOUT):
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.end(proc)
            self.fail("request-run had not ended after %g s" % timeout)
        self.assertEqual(err, b"")
        return proc.returncode, out.decode()

    def runs(self):
        path = self.root / "runs.json"
        return json.loads(path.read_text()) if path.exists() else []

    def seen(self):
        return [r["seen"] for r in self.runs()]

    def test_what_starts_another_round(self):
        queues = lambda gitea=(), gemini=(): dict({k: [] for k in KINDS}, gitea=list(gitea), gemini=list(gemini))
        cases = [
            # (what, entries before, plan, what each start saw)
            ("nothing filed during the run; an entry left pending is no reason",
             [("gitea", "ann"), ("gemini", "bob")], [[["remove", "gemini", "bob"]]],
             [queues(["ann"], ["bob"])]),
            ("the name the run has just removed, filed again",
             [("gitea", "ann")], [[["remove", "gitea", "ann"], ["file", "gitea", "ann"]],
                                  [["remove", "gitea", "ann"]]],
             [queues(["ann"]), queues(["ann"])]),
            ("the same name in the other queue",
             [("gitea", "ann")], [[["file", "gemini", "ann"]], [["remove", "gemini", "ann"]]],
             [queues(["ann"]), queues(["ann"], ["ann"])]),
            ("a name never seen, filed into a queue that was empty",
             [], [[["file", "gemini", "cid"]]], [queues(), queues([], ["cid"])]),
        ]
        for what, entries, plan, want in cases:
            with self.subTest(what):
                self.setUp()
                for kind, name in entries:
                    self.file(kind, name)
                status, out = self.finish(self.start(plan))
                self.assertEqual(status, 0)
                self.assertEqual(self.seen(), want)
                self.assertEqual(out, "entries were filed during the run: running the command again\n"
                                 * (len(want) - 1))
                # The listing the last round began with stays, for --check.
                self.assertEqual(sorted(os.listdir(self.root / "runtime")), ["seen", "started"])

    def test_rounds_go_on_while_filings_do_and_keep_their_spacing(self):
        rounds = 12
        plan = [[["file", "gitea", "m%02d" % i]] for i in range(rounds - 1)]
        began = uptime_stamp()
        status, _ = self.finish(self.start(plan))
        self.assertEqual(status, 0)
        runs = self.runs()
        # No round limit: the last filing is handled like the first.
        self.assertEqual(len(runs), rounds)
        self.assertEqual(runs[-1]["seen"]["gitea"], ["m%02d" % i for i in range(rounds - 1)])
        # The first start after a quiet spell does not wait for a turn.
        self.assertLess(runs[0]["stamp"] - began, INTERVAL * 100)
        # Each later one comes a whole interval after the one before, by the
        # script's own stamps: the machine's speed does not enter into it.
        gaps = [b["stamp"] - a["stamp"] for a, b in zip(runs, runs[1:])]
        self.assertGreaterEqual(min(gaps), INTERVAL * 100, gaps)

    def test_the_spacing_holds_from_one_activation_to_the_next(self):
        self.file("gitea", "ann")
        self.assertEqual(self.finish(self.start([]))[0], 0)
        self.assertEqual(self.finish(self.start([]))[0], 0)
        first, second = self.runs()
        self.assertGreaterEqual(second["stamp"] - first["stamp"], INTERVAL * 100)

    def test_a_stamp_from_the_future_costs_one_interval(self):
        # A stamp later than now (a clock read before a reboot, say) neither
        # skips the spacing nor holds the next start back for longer than one
        # interval.
        self.file("gitea", "ann")
        began = uptime_stamp()
        (self.root / "runtime/started").write_text("%d\n" % (began + 10 ** 6))
        # Time for one interval and to spare, far short of the stamp's.
        self.assertEqual(self.finish(self.start([]), timeout=3 * INTERVAL + 5)[0], 0)
        runs = self.runs()
        self.assertEqual(len(runs), 1)
        self.assertGreaterEqual(runs[0]["stamp"] - began, INTERVAL * 100)
        self.assertLess(runs[0]["stamp"] - began, 2 * INTERVAL * 100)

    def test_a_failed_round_is_the_status(self):
        self.file("gitea", "ann")
        status, _ = self.finish(self.start([[["file", "gitea", "bob"], ["exit", 1]], [["exit", 0]]]))
        self.assertEqual((status, len(self.runs())), (1, 2))

    def test_a_stop_lets_the_command_complete_and_is_a_clean_end(self):
        # A command that ends of the stop signal passed on is a clean end; one
        # that reports a failure of its own keeps it.
        for label, ended, want in (("ended by the signal", [], 0), ("a failure of its own", [["exit", 1]], 1)):
            with self.subTest(label):
                self.setUp()
                self.file("gitea", "ann")
                proc = self.start([[["sleep", 1.5], ["file", "gitea", "bob"]] + ended])
                deadline = time.monotonic() + TIMEOUT
                while not self.runs() and time.monotonic() < deadline:
                    time.sleep(0.05)
                proc.send_signal(signal.SIGTERM)
                status, out = self.finish(proc)
                self.assertEqual((status, out), (want, ""))
                # The command was told, finished its steps, and no new round
                # began for bob.
                runs = self.runs()
                self.assertEqual(len(runs), 1)
                self.assertTrue(runs[0].get("stopped"))
                self.assertTrue((self.root / "requests/gitea/bob").exists())

    def check(self):
        """request-run --check, with a systemctl that records its arguments;
        returns (status, output, the systemctl calls)."""
        calls = self.root / "systemctl.calls"
        stub = self.root / "bin" / "systemctl"
        stub.parent.mkdir(exist_ok=True)
        # is-active answers as the file path.active says (on by default).
        stub.write_text('#!/bin/sh\necho "$*" >>"%s"\n[ "$2" != is-active ] || [ "$(cat "%s" 2>/dev/null)" != off ]\n'
                        % (calls, self.root / "path.active"))
        stub.chmod(0o755)
        env = dict(self.env, PATH="%s:%s" % (stub.parent, os.environ["PATH"]))
        proc = subprocess.run(["/bin/sh", SCRIPT, "--check"], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=TIMEOUT)
        self.assertEqual(proc.stderr, b"")
        got = calls.read_text().splitlines() if calls.exists() else []
        if calls.exists():
            calls.unlink()
        return proc.returncode, proc.stdout.decode(), got

    def test_the_check_starts_a_run_for_what_the_last_round_did_not_see(self):
        started = "entries were filed after the last run had listed the queues: starting request.service\n"
        # Before any run (a boot empties the runtime folder) nothing is
        # compared: the timer's run after boot takes what is there.
        self.file("gitea", "ann")
        self.assertEqual(self.check(), (0, "", []))
        # ann's request is left pending by a run, unchanged: no reason.
        self.assertEqual(self.finish(self.start([[]])), (0, ""))
        asked = "--quiet is-active request.path"
        self.assertEqual(self.check(), (0, "", [asked]))
        listed = (self.root / "runtime/seen").read_bytes()
        # Filed after the run's last look, in either queue: a run is started;
        # the check itself changes nothing of the runtime folder.
        for kind in KINDS:
            with self.subTest(kind):
                self.file(kind, "bob")
                self.assertEqual(self.check(), (0, started, [asked, "--no-block start request.service"]))
                os.unlink(self.root / "requests" / kind / "bob")
        self.assertEqual(self.check(), (0, "", [asked]))
        # With the path unit turned off, nothing is started.
        self.file("gemini", "bob")
        (self.root / "path.active").write_text("off")
        self.assertEqual(self.check(), (0, "", [asked]))
        self.assertEqual((self.root / "runtime/seen").read_bytes(), listed)
        self.assertEqual(sorted(os.listdir(self.root / "runtime")), ["seen", "started"])

    def test_after_a_stop_the_check_sees_what_was_filed_during_the_run(self):
        # A run stopped before its last look: what was filed during it is new
        # to the listing it began with.
        self.file("gitea", "ann")
        proc = self.start([[["sleep", 1.5], ["file", "gitea", "bob"]]])
        deadline = time.monotonic() + TIMEOUT
        while not self.runs() and time.monotonic() < deadline:
            time.sleep(0.05)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.finish(proc), (0, ""))
        status, _, calls = self.check()
        self.assertEqual((status, calls), (0, ["--quiet is-active request.path", "--no-block start request.service"]))


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    KINDS = tuple(os.path.basename(q) for q in
                  re.search(r'^queues="(.*)"$', Path(SCRIPT).read_text(), re.M).group(1).split())
    unittest.main()
