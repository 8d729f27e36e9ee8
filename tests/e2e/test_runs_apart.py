"""Runs kept apart: a run waits for the one that holds the lock in the state
folder, gives up in one line without touching anything when that one goes on
for too long, and goes on unlocked: saying so where the folder there cannot be
trusted, in silence where an administrator who is not root has none to be had.
The administrator here is not root and keeps its state in its home."""

import fcntl
import os
import signal
import threading
import time
import unittest

import sandbox

TOKEN = "ap4rt-token"


class Case(sandbox.SandboxCase):
    TOKEN = TOKEN

    def setUp(self):
        super().setUp()
        self.sb.make_state_dir()

    def hold_lock(self):
        """The lock as another run holds it, from this side of the sandbox."""
        fd = os.open(self.sb.state_dir / "lock", os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX)
        return fd

    def run_in_background(self, sb=None):
        done = {}
        worker = threading.Thread(target=lambda: done.update(res=self.run_admin(sb)))
        worker.start()
        self.addCleanup(worker.join, sandbox.RUN_TIMEOUT)
        return worker, done

    def state_path(self):
        """The administrator's state folder as the command names it."""
        return f"{self.admin.home}/{sandbox.fixed('USER_STATE_DIR')}"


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

    def test_a_working_run_holds_the_lock(self):
        # While the run mails dora (a mail program that never ends, which the
        # short_limits variant's mail limit ends), nobody else gets the lock.
        self.sb.variant = "short_limits"
        self.add_gemini("dora")
        self.sb.sendmail_mode("hang")
        worker, done = self.run_in_background()
        deadline = time.monotonic() + sandbox.RUN_TIMEOUT
        while not list((self.sb.state / "mail").glob("*/pid")) and worker.is_alive() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(worker.is_alive(), "the run ended before its mail program started")
        fd = os.open(self.sb.state_dir / "lock", os.O_RDWR)
        self.addCleanup(os.close, fd)
        with self.assertRaises(BlockingIOError):
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        worker.join(sandbox.RUN_TIMEOUT)
        self.assertEqual(done["res"].returncode, 0)
        # Given back when the run ends.
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def test_a_run_gives_up_on_one_that_holds_the_lock_too_long(self):
        # The short_limits variant waits as long as one request may take there:
        # two whole calls and the mail limit.
        self.sb.variant = "short_limits"
        wait = 2 * self.sb.setting("GITEA_CALL_TIMEOUT") + self.sb.setting("MAIL_TIMEOUT")
        gitea = self.sb.gitea(token=TOKEN)
        self.sb.request("gitea", "ann")
        self.add_gemini("dora")
        self.hold_lock()
        res = self.run_admin()
        self.assertEqual((res.returncode, res.stdout), (1, b""))
        self.assertEqual(res.stderr.decode(), f"another run holds {self.state_path()}/lock (waited {wait} s)\n")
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
                         f"{self.state_path()}: owned by uid {self.admin.uid} but writable by others too\n")
        self.assertEqual(self.sb.queue("gemini"), [])
        self.assertEqual([m.args for m in self.sb.mails()], [["dora"]])
        self.assertFalse((self.sb.state_dir / "lock").exists())

    def test_a_non_admin_cannot_make_runs_wait(self):
        # The gate comes first: a member's attempt neither waits nor makes a
        # lock, the administrator's or one of its own.
        mallory = self.sb.add_member("mallory", 1200, 100)
        self.sb.make_home(mallory)
        self.sb.request("gitea", "ann")
        res = self.run_command("mallory")
        self.assertEqual(res.returncode, 1)
        self.assertFalse((self.sb.state_dir / "lock").exists())
        self.assertFalse(self.sb.state_dir_of(mallory).exists())



class RunsThatCannotKeepApart(Case):
    """A folder where the lock belongs: runs go on unlocked and may overlap.
    The record of creations in flight then tells a creation another run is
    still making from one a run that has ended left behind."""

    def test_a_creation_still_going_in_another_run_is_left_to_it(self):
        # The first run has made ann's account and is mailing her; a second
        # run meanwhile finds the account and the record. It is no
        # interrupted run's: the second says nothing and leaves the request
        # to the first, which ends it, or, cut off then, leaves it for the
        # run after it to tell.
        for ending in ("the first run finishes", "the first run is killed"):
            with self.subTest(ending):
                sb = self.new_sandbox()
                sb.make_state_dir()
                (sb.state_dir / "lock").mkdir()
                unlocked = f"runs are not kept apart: open {self.state_path()}/lock: Is a directory\n"
                record = sb.state_dir / "creations-in-flight"
                gitea = sb.gitea(token=TOKEN)
                sb.request("gitea", "ann")
                sb.sendmail_mode("wait", "ann")
                first, done = self.run_in_background(sb)
                self.addCleanup(sb.release_mail)
                mailing = sb.wait_for_held_mail()
                self.assertEqual(record.read_bytes(), b"ann\0")

                res = self.run_admin(sb)
                self.assertEqual((res.returncode, res.stdout, res.stderr.decode()), (0, b"", unlocked))
                self.assertEqual(sb.queue("gitea"), ["ann"])
                self.assertEqual(record.read_bytes(), b"ann\0")
                self.assertEqual(len(sb.mails()), 1)

                killed = ending == "the first run is killed"
                if killed:
                    with open(f"/proc/{mailing[0].pid}/status") as f:
                        command = int(next(line for line in f if line.startswith("PPid:")).split()[1])
                    os.kill(command, signal.SIGKILL)
                sb.release_mail()
                first.join(sandbox.RUN_TIMEOUT)
                res = done["res"]
                if not killed:
                    self.assertEqual((res.returncode, res.stdout, res.stderr.decode()), (0, b"", unlocked))
                    self.assertEqual(sb.queue("gitea"), [])
                    self.assertFalse(record.exists())
                    continue
                self.assertEqual(res.returncode, 128 + signal.SIGKILL)
                self.assertEqual((sb.queue("gitea"), record.read_bytes()), (["ann"], b"ann\0"))
                res = self.run_admin(sb)
                self.assertEqual((res.returncode, res.stdout), (0, b""))
                self.assertEqual(res.stderr.decode(), unlocked + "account ann was created by an interrupted run; "
                                 "its initial password is unknown: reset it\n")
                self.assertEqual(sb.queue("gitea"), [])
                self.assertFalse(record.exists())
                self.assertEqual(sorted(gitea.users()), ["ann"])
                self.assertEqual([m.args for m in sb.mails()], [["ann"]])


class WhereStateIsKept(sandbox.SandboxCase):
    """Each caller's state folder on a stock host, and a run that has none."""
    TOKEN = TOKEN

    def run_one_of_each(self, as_user):
        """One Gitea creation and one Gemini space, run as as_user; the run
        must print nothing and end both requests."""
        gitea = self.sb.gitea(token=TOKEN)
        self.sb.request("gitea", "ann")
        self.add_gemini("dora")
        res = self.run_command(as_user)
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
        self.assertEqual((self.sb.queue("gitea"), self.sb.queue("gemini")), ([], []))
        self.assertEqual(sorted(gitea.users()), ["ann"])
        self.assertEqual([m.args for m in self.sb.mails()], [["ann"], ["dora"]])

    def assert_folders(self, top, made):
        """Each of made (relative to top) is a folder of mode 0700, and the
        state folder, the last, holds the run's lock and the record's alone,
        each a file only its account can open."""
        for rel in made:
            self.assertEqual((top / rel).stat().st_mode & 0o7777, 0o700, rel)
        self.assertEqual(sorted(os.listdir(top / made[-1])), ["creations-in-flight.lock", "lock"])
        for lock in ("creations-in-flight.lock", "lock"):
            self.assertEqual((top / made[-1] / lock).stat().st_mode & 0o7777, 0o600, lock)

    def test_an_admin_without_a_home_goes_without_in_silence(self):
        # The host's /var/lib is root's: nothing of this run lands there.
        self.run_one_of_each(self.admin)
        self.assertEqual(os.listdir(self.sb.inside("/var/lib")), [])
        self.assertFalse(self.sb.inside(self.admin.home).exists())

    def test_an_admin_whose_home_takes_no_folder_goes_without_in_silence(self):
        home = self.sb.make_home(self.admin, 0o555)
        self.run_one_of_each(self.admin)
        self.assertEqual(os.listdir(home), [])

    def test_an_admin_with_a_home_keeps_it_there_for_itself_alone(self):
        home = self.sb.make_home(self.admin)
        self.run_one_of_each(self.admin)
        rel = sandbox.fixed("USER_STATE_DIR").split("/")
        self.assert_folders(home, ["/".join(rel[:i]) for i in range(1, len(rel) + 1)])
        self.assertEqual(os.listdir(self.sb.inside("/var/lib")), [])

    def test_a_way_others_could_change_is_not_taken_and_said_so(self):
        # The home, and every folder from it to the state folder, is judged
        # as the state folder is, and none is entered through a link: a
        # member who could write the home could have put the state in a
        # folder of hers, and a link of the admin's own could lead it into a
        # folder others can search. The run goes on unlocked and says why;
        # nothing is made where the way led.
        rel = sandbox.fixed("USER_STATE_DIR").split("/")
        first, second = rel[0], "/".join(rel[:2])

        def link_first(home):
            (home.parent / "mallory").mkdir()
            (home / first).symlink_to("../mallory")
            return home.parent / "mallory"

        def link_second(home):
            (home / "checkout/request").mkdir(parents=True)
            (home / first).mkdir(mode=0o700)
            (home / second).symlink_to(os.path.relpath(home / "checkout", (home / second).parent))
            return home / "checkout/request"

        def file_first(home):
            (home / first).write_text("")
            return home / first

        owned = f"owned by uid {self.admin.uid} but writable by others too"
        cases = [("a home others can write to", 0o777, None, f"{self.admin.home}: {owned}"),
                 ("a home its group can write to, and a link in it to a member's folder", 0o775, link_first,
                  f"{self.admin.home}: {owned}"),
                 ("a link of the admin's own", 0o755, link_first,
                  f"open {self.admin.home}/{first}: Not a directory"),
                 ("a link further on, into a folder others can search", 0o755, link_second,
                  f"open {self.admin.home}/{second}: Not a directory"),
                 ("a file in the way", 0o755, file_first, f"open {self.admin.home}/{first}: Not a directory")]
        for label, mode, setup, reason in cases:
            with self.subTest(label):
                sb = self.new_sandbox()
                home = sb.make_home(sb.admin, mode)
                led_to = setup(home) if setup else None
                before = sorted(os.listdir(led_to)) if led_to and led_to.is_dir() else None
                self.add_gemini("dora", sb)
                res = self.run_admin(sb)
                self.assertEqual((res.returncode, res.stdout), (0, b""))
                self.assertEqual(res.stderr.decode(), f"runs are not kept apart: {reason}\n")
                self.assertEqual([m.args for m in sb.mails()], [["dora"]])
                self.assertFalse((sb.state_dir / "lock").exists())
                if before is not None:
                    self.assertEqual(sorted(os.listdir(led_to)), before)

    @unittest.skipUnless(os.geteuid() == 0, "a home of another account needs root")
    def test_an_admin_whose_home_is_not_its_own_goes_without_in_silence(self):
        # Even one that all can write to: nothing of the run lands there.
        home = self.sb.make_home(self.admin, 0o777)
        os.chown(home, 5555, 5555)
        self.run_one_of_each(self.admin)
        self.assertEqual(os.listdir(home), [])

    def test_root_keeps_it_in_the_systems_folder(self):
        self.sb.groups["admin"][1].append("root")
        self.run_one_of_each(0)
        self.assert_folders(self.sb.inside("/"), [sandbox.fixed("STATE_DIR").lstrip("/")])


if __name__ == "__main__":
    sandbox.main()
