"""Runs kept apart: a run waits for the one that holds the lock in the state
folder, gives up in one line without touching anything when that one goes on
for too long, and goes on unlocked, saying so, where the lock cannot be had."""

import fcntl
import os
import threading
import time

import sandbox

TOKEN = "ap4rt-token"


class Case(sandbox.SandboxCase):
    TOKEN = TOKEN

    def hold_lock(self):
        """The lock as another run holds it, from this side of the sandbox."""
        fd = os.open(self.sb.state_dir / "lock", os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX)
        return fd

    def run_in_background(self):
        done = {}
        worker = threading.Thread(target=lambda: done.update(res=self.run_admin()))
        worker.start()
        self.addCleanup(worker.join, sandbox.RUN_TIMEOUT)
        return worker, done


class RunsApart(Case):
    def test_a_run_waits_for_the_one_before_it(self):
        gitea = self.sb.gitea(token=TOKEN)
        self.sb.request("gitea", "ann")
        self.add_gemini("dora")
        fd = self.hold_lock()
        worker, done = self.run_in_background()
        time.sleep(1.5)
        # Still waiting, and nothing touched yet.
        self.assertTrue(worker.is_alive())
        self.assertEqual((self.sb.queue("gitea"), self.sb.queue("gemini")), (["ann"], ["dora"]))
        self.assertEqual(self.sb.mails(), [])
        fcntl.flock(fd, fcntl.LOCK_UN)
        worker.join(sandbox.RUN_TIMEOUT)
        res = done["res"]
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
        self.assertEqual((self.sb.queue("gitea"), self.sb.queue("gemini")), ([], []))
        self.assertEqual(sorted(gitea.users()), ["ann"])
        self.assertEqual([m.args for m in self.sb.mails()], [["ann"], ["dora"]])

    def test_a_run_gives_up_on_one_that_holds_the_lock_too_long(self):
        # The short-limits build waits as long as one request may take there:
        # two whole calls and the mail limit.
        self.sb.command_binary = sandbox.short_limits_binary()
        wait = 2 * sandbox.short_limit("GITEA_CALL_TIMEOUT") + sandbox.short_limit("MAIL_TIMEOUT")
        gitea = self.sb.gitea(token=TOKEN)
        self.sb.request("gitea", "ann")
        self.add_gemini("dora")
        self.hold_lock()
        res = self.run_admin()
        self.assertEqual((res.returncode, res.stdout), (1, b""))
        self.assertEqual(res.stderr.decode(),
                         f"another run holds {sandbox.fixed('STATE_DIR')}/lock (waited {wait} s)\n")
        self.assertEqual((self.sb.queue("gitea"), self.sb.queue("gemini")), (["ann"], ["dora"]))
        self.assertEqual(gitea.calls(), [])
        self.assertEqual(self.sb.mails(), [])

    def test_without_a_trustworthy_state_folder_the_run_goes_on_unlocked(self):
        # (With a Gitea creation the record of creations in flight says so
        # too; see test_trust.)
        self.add_gemini("dora")
        os.chmod(self.sb.state_dir, 0o777)
        res = self.run_admin()
        self.assertEqual((res.returncode, res.stdout), (0, b""))
        self.assertEqual(res.stderr.decode(), "runs are not kept apart: "
                         f"{sandbox.fixed('STATE_DIR')}: owned by uid {self.admin.uid} but writable by others too\n")
        self.assertEqual(self.sb.queue("gemini"), [])
        self.assertEqual([m.args for m in self.sb.mails()], [["dora"]])
        self.assertFalse((self.sb.state_dir / "lock").exists())

    def test_a_non_admin_cannot_make_runs_wait(self):
        # The gate comes first: a member's attempt neither waits nor makes the lock.
        self.sb.add_member("mallory", 1200, 100)
        self.sb.request("gitea", "ann")
        res = self.run_command("mallory")
        self.assertEqual(res.returncode, 1)
        self.assertFalse((self.sb.state_dir / "lock").exists())


if __name__ == "__main__":
    sandbox.main()
