"""What a root run must withstand from what it does not control: the Gemini
server's account replacing the links folder, a token saved with a control
character, standard streams it was started without or whose reader has gone,
and a signal to stop while an account is being created."""

import os
import re
import signal
import subprocess
import threading
import unittest

import sandbox
from mails import gemini_message, gitea_message

TOKEN = "tru5t-token"


def users_folder():
    """The Gemini kind's links folder as the command names it."""
    return sandbox.fixed("GEMINI_USERS_DIR").encode()


class TrustCase(sandbox.SandboxCase):
    TOKEN = TOKEN


class LinksFolder(TrustCase):
    @unittest.skipUnless(os.geteuid() == 0, "owning the links folder's link as another account needs root")
    def test_a_link_in_place_of_the_folder_is_followed_only_when_root_owns_it(self):
        # The command runs as root here, so root-owned files look root-owned to it.
        self.sb.groups["admin"][1].append("root")
        self.sb.add_member("alice", 1001, 100, member_folders=True)
        elsewhere = self.sb.users_dir.parent / "elsewhere"
        elsewhere.mkdir()
        self.sb.users_dir.rmdir()
        os.symlink("elsewhere", self.sb.users_dir)
        for owner, followed in ((5555, False), (0, True)):
            with self.subTest(owner=owner):
                os.lchown(self.sb.users_dir, owner, owner)
                self.sb.request("gemini", "alice")
                res = self.run_command(0)
                self.assertEqual(self.sb.queue("gemini"), [])
                if followed:
                    self.assertEqual((res.returncode, res.stderr), (0, b""))
                    self.assertEqual(os.readlink(elsewhere / "alice"), sandbox.path_of("HOME_DIR", "alice", "public_gemini"))
                    self.assertEqual([m.stdin for m in self.sb.mails()], [gemini_message("alice")])
                else:
                    # Outside the sandbox's id map, uid 5555 shows as the overflow id.
                    self.assertEqual((res.returncode, res.stderr), (0,
                                     b"failed to process gemini request for alice: failed to link public_gemini "
                                     b"for alice: open " + users_folder() + b": a symbolic link owned by uid 65534, "
                                     b"not by root\n"))
                    self.assertEqual(os.listdir(elsewhere), [])
                    self.assertEqual(self.sb.mails(), [])


    @unittest.skipUnless(os.geteuid() == 0, "owning the folders as other accounts needs root")
    def test_a_followed_link_leads_only_through_folders_nobody_else_controls(self):
        # The link is root's, as an admin who moved the folder makes it; what
        # it points through is not. (case, set-up of the folder that holds the
        # links folder (the Gemini account's home) and of the one above it,
        # link target, the folder and owner the line names)
        def gemini_home_is_the_accounts(gemini, above):
            os.chown(gemini, 5555, 5555)

        def a_link_on_the_way(gemini, above):
            # The Gemini account renamed the folder away and put a link there.
            (gemini / "hop").symlink_to("elsewhere")

        def a_folder_all_can_write_to(gemini, above):
            (above / "shared").mkdir()
            os.chmod(above / "shared", 0o1777)
            (above / "shared/users").mkdir()

        def the_target_itself_writable_by_its_group(gemini, above):
            os.chmod(gemini / "elsewhere", 0o775)

        gemini = os.path.dirname(users_folder())
        above = os.path.dirname(gemini)
        cases = [("the Gemini account owns a folder on the way", gemini_home_is_the_accounts, "elsewhere",
                  gemini + b"/elsewhere: " + gemini + b": owned by uid 65534, not by root or uid 0"),
                 ("a link on the way", a_link_on_the_way, os.fsdecode(gemini + b"/hop"),
                  gemini + b"/hop: " + gemini + b"/hop: a symbolic link"),
                 ("a sticky folder writable by all", a_folder_all_can_write_to, "../shared/users",
                  above + b"/shared/users: " + above + b"/shared: owned by uid 0 but writable by others too"),
                 ("the folder it leads to, the last on the way", the_target_itself_writable_by_its_group,
                  "elsewhere",
                  gemini + b"/elsewhere: " + gemini + b"/elsewhere: owned by uid 0 but writable by others too")]
        for label, setup, target, cause in cases:
            with self.subTest(label):
                sb = self.new_sandbox()
                sb.groups["admin"][1].append("root")
                sb.add_member("alice", 1001, 100, member_folders=True)
                (sb.users_dir.parent / "elsewhere").mkdir()
                sb.users_dir.rmdir()
                os.symlink(target, sb.users_dir)
                setup(sb.users_dir.parent, sb.users_dir.parent.parent)
                sb.request("gemini", "alice")
                res = self.run_command(0, sb)
                self.assertEqual((res.returncode, res.stdout), (0, b""))
                self.assertEqual(res.stderr, b"failed to process gemini request for alice: failed to link "
                                             b"public_gemini for alice: open " + users_folder() + b" -> " + cause + b"\n")
                self.assertEqual(os.listdir(sb.users_dir.parent / "elsewhere"), [])
                self.assertEqual(sb.mails(), [])
                self.assertEqual(sb.queue("gemini"), [])

    def test_the_callers_own_link_is_not_followed(self):
        # Run by an admin who is not root, every file of the sandbox is the
        # caller's: the link too, and only root's is followed.
        self.add_gemini("alice")
        elsewhere = self.sb.users_dir.parent / "elsewhere"
        elsewhere.mkdir()
        self.sb.users_dir.rmdir()
        os.symlink("elsewhere", self.sb.users_dir)
        res = self.run_admin()
        self.assertEqual((res.returncode, res.stderr), (0,
                         b"failed to process gemini request for alice: failed to link public_gemini for alice: "
                         b"open " + users_folder() + b": a symbolic link owned by uid 1000, not by root\n"))
        self.assertEqual(os.listdir(elsewhere), [])


class Token(TrustCase):
    def test_token_with_a_control_character_fails_the_gitea_queue_once(self):
        gitea = self.sb.gitea(token=TOKEN)
        self.sb.add_member("alice", 1001, 100, member_folders=True)
        for name in ("alice", "bob"):
            self.sb.request("gitea", name)
        self.sb.request("gemini", "alice")
        res = self.run_admin(token=TOKEN + "\r")
        self.assertEqual(res.returncode, 1)
        self.assertEqual(res.stderr, b"errors encountered during request processing: "
                                     b"GITEA_TOKEN contains a control character \n")
        self.assertEqual(gitea.requests(), [])
        self.assertEqual(self.sb.queue("gitea"), ["alice", "bob"])
        # The Gemini queue is still worked through.
        self.assertEqual(self.sb.queue("gemini"), [])
        self.assertEqual([m.stdin for m in self.sb.mails()], [gemini_message("alice")])


class StandardStreams(TrustCase):
    def test_started_without_standard_streams(self):
        # A failure line is written while the connection to the server is
        # open: it must go nowhere, not into that connection.
        gitea = self.sb.gitea(token=TOKEN, lookup={"ann": {"status": 500}})
        for name in ("ann", "bob"):
            self.sb.request("gitea", name)
        res = self.run_admin(closed_fds=(0, 1, 2))
        self.assertEqual(res.returncode, 0)
        self.assertEqual(self.sb.queue("gitea"), ["ann"])
        self.assertEqual([m.stdin for m in self.sb.mails()],
                         [gitea_message("bob", gitea.users()["bob"]["password"])])
        self.assertEqual(len(gitea.connections()), 1)
        self.assertEqual([r for r in gitea.log() if r["type"] == "tls_error"], [])
        # Each of the three was opened on /dev/null before anything else.
        self.assertEqual(self.sb.mails()[0].parent_fds, ["/dev/null"] * 3)

    def test_standard_error_whose_reader_has_gone(self):
        # Writing the first failure line fails; the run still does all its work.
        gitea = self.sb.gitea(token=TOKEN)
        self.sb.add_member("bob", 1002, 100, member_folders=True)
        self.sb.request("gemini", "ann")  # no public_gemini: a failure line
        self.sb.request("gemini", "bob")
        self.sb.request("gitea", "carl")
        res = self.run_admin(stderr_reader_gone=True)
        self.assertEqual(res.returncode, 0)
        self.assertEqual((self.sb.queue("gitea"), self.sb.queue("gemini")), ([], []))
        self.assertEqual([m.stdin for m in self.sb.mails()],
                         [gitea_message("carl", gitea.users()["carl"]["password"]), gemini_message("bob")])


    def test_started_with_child_signals_ignored(self):
        # The kernel would then reap the mail program itself, and a mail that
        # went out must not be reported as failed.
        self.sb.add_member("alice", 1001, 100, member_folders=True)
        self.sb.request("gemini", "alice")
        res = self.run_admin(ignored_signals=(signal.SIGCHLD,))
        self.assertEqual((res.returncode, res.stderr), (0, b""))
        self.assertEqual([m.stdin for m in self.sb.mails()], [gemini_message("alice")])


class StopSignals(TrustCase):
    def test_a_signal_during_the_creation_waits_until_the_member_is_mailed(self):
        # Every signal whose default action ends the process and that can be
        # held, not only those that ask a run to stop.
        held = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
                signal.SIGUSR2, signal.SIGALRM, signal.SIGABRT, signal.SIGXCPU, signal.SIGXFSZ,
                signal.SIGVTALRM, signal.SIGPROF, signal.SIGIO, signal.SIGPWR, signal.SIGSTKFLT,
                signal.SIGRTMIN, signal.SIGRTMAX)
        for sig in held:
            with self.subTest(signal=signal.Signals(sig).name):
                sb = self.new_sandbox()
                gitea = sb.gitea(token=TOKEN, create={"ann": {"delay": 1}})
                for name in ("ann", "bob"):
                    sb.request("gitea", name)
                res = self.run_admin(sb, signal_on=(sig, "POST"))
                # Ended by the signal once ann's request was completed.
                self.assertEqual(res.returncode, 128 + sig)
                self.assertEqual(res.stderr, b"")
                self.assertEqual([m.stdin for m in sb.mails()],
                                 [gitea_message("ann", gitea.users()["ann"]["password"])])
                self.assertEqual(sb.queue("gitea"), ["bob"])
                self.assertNotIn("bob", gitea.users())

    def test_a_lookup_thread_left_behind_does_not_take_a_signal_the_creation_holds(self):
        # ann's lookup outlasts the connect limit in libcurl's resolver thread
        # (the name server never answers it), which is left behind, still
        # waiting; bob's name is then found, and a signal during his creation
        # must wait for his mail in that thread too.
        sb = self.new_sandbox(variant="short_limits")
        sb.stuck_dns = "first"
        gitea = sb.gitea(token=TOKEN, create={"bob": {"delay": 1}})
        for name in ("ann", "bob", "cid"):
            sb.request("gitea", name)
        res = self.run_admin(sb, signal_on=(signal.SIGTERM, "POST"))
        self.assertEqual(res.returncode, 128 + signal.SIGTERM)
        self.assertRegex(res.stderr.decode(), "^" + re.escape(
            f"unable to check for existing account for ann: GET {sandbox.api_url('users/ann')}: ")
            + sandbox.transport_failure(sandbox.CURLE_OPERATION_TIMEDOUT) + "\n$")
        self.assertEqual(sb.queue("gitea"), ["ann", "cid"])
        self.assertEqual(sorted(gitea.users()), ["bob"])
        self.assertEqual([m.stdin for m in sb.mails()], [gitea_message("bob", gitea.users()["bob"]["password"])])

    def test_a_signal_to_the_whole_job_does_not_cut_the_password_mail_short(self):
        # Ctrl-C at a terminal, or its hang-up, reaches every process of the
        # job: the mail program must not die with the password in it.
        for sig in (signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                sb = self.new_sandbox()
                gitea = sb.gitea(token=TOKEN)
                for name in ("ann", "bob"):
                    sb.request("gitea", name)
                sb.sendmail_mode("slow")
                res = self.run_admin(sb, signal_on=(sig, "mail", "group"))
                self.assertEqual((res.returncode, res.stderr), (128 + sig, b""))
                self.assertEqual([m.stdin for m in sb.mails()],
                                 [gitea_message("ann", gitea.users()["ann"]["password"])])
                self.assertEqual(sb.queue("gitea"), ["bob"])

    def test_a_gemini_request_cut_during_its_mail_stays(self):
        # The entry goes last: a run ended while the member is being mailed
        # leaves the request for the next run, with the link already made.
        self.add_gemini("dora")
        self.sb.sendmail_mode("slow")
        res = self.run_admin(signal_on=(signal.SIGTERM, "mail"))
        self.assertEqual(res.returncode, 128 + signal.SIGTERM)
        self.assertEqual(os.readlink(self.sb.users_dir / "dora"), sandbox.path_of("HOME_DIR", "dora", "public_gemini"))
        self.assertEqual(self.sb.queue("gemini"), ["dora"])

    def test_a_signal_outside_a_creation_acts_at_once(self):
        gitea = self.sb.gitea(token=TOKEN, lookup={"ann": {"delay": 5}})
        self.sb.request("gitea", "ann")
        res = self.run_admin(signal_on=(signal.SIGTERM, "GET"))
        self.assertEqual(res.returncode, 128 + signal.SIGTERM)
        self.assertEqual(self.sb.queue("gitea"), ["ann"])
        self.assertEqual(self.sb.mails(), [])
        self.assertEqual([r["method"] for r in gitea.requests()], ["GET"])


class RecordsLock(TrustCase):
    @unittest.skipUnless(os.geteuid() == 0, "a member's own process needs root to start")
    def test_a_member_who_can_open_the_state_folder_cannot_hold_a_run_up(self):
        # Root's state folder open to all to read and search (mode 0755),
        # and the way to it too: a member locks the folder itself for the
        # whole run, while ann's creation is recorded and cleared. The run
        # neither waits for her nor lets her open the record's own lock.
        self.sb.groups["admin"][1].append("root")
        state = self.sb.make_state_dir(0, 0o755)
        os.chmod(self.sb.dir, 0o755)
        gitea = self.sb.gitea(token=TOKEN)
        self.sb.request("gitea", "ann")
        member = {"user": 4242, "group": 4242, "extra_groups": []}
        holder = subprocess.Popen(
            ["/usr/bin/python3", "-c", "import fcntl, os, sys\n"
             "fd = os.open(sys.argv[1], os.O_RDONLY)\nfcntl.flock(fd, fcntl.LOCK_EX)\n"
             "print('held', flush=True)\nsys.stdin.read()", str(state)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, **member)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline(), "held\n")
        res = self.run_command(0)
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
        self.assertEqual([m.stdin for m in self.sb.mails()],
                         [gitea_message("ann", gitea.users()["ann"]["password"])])
        self.assertEqual(sorted(os.listdir(state)), ["creations-in-flight.lock", "lock"])
        opened = subprocess.run(["/usr/bin/python3", "-c", "import os, sys\nos.open(sys.argv[1], os.O_RDONLY)",
                                 str(state / "creations-in-flight.lock")], capture_output=True, text=True, **member)
        self.assertNotEqual(opened.returncode, 0)
        self.assertIn("PermissionError", opened.stderr)


class InterruptedRuns(TrustCase):
    """The record of creations in flight, kept by an administrator who is not
    root in its home."""
    RECORD = "creations-in-flight"

    def setUp(self):
        super().setUp()
        self.sb.make_state_dir()

    def test_a_run_killed_during_a_creation_is_told_by_the_next_run(self):
        # SIGKILL cannot be held: ann's account is made and her password lost,
        # whether the run dies before the answer or while the mail program
        # has it. The next run finds the account, the record of the creation
        # and the entry (which goes only after the mail), and says so instead
        # of dropping the request without a word. (case, the creation's
        # script, the mail program's mode, where the signal comes)
        cases = [("before the creation's answer", {"ann": {"stall": "after"}}, "ok", "created:ann"),
                 ("while the mail program has the password", {}, "hang", "mail")]
        for label, create, mode, point in cases:
            with self.subTest(label):
                sb = self.new_sandbox()
                sb.make_state_dir()
                gitea = sb.gitea(token=TOKEN, create=create)
                sb.sendmail_mode(mode)
                for name in ("ann", "bob"):
                    sb.request("gitea", name)
                res = self.run_admin(sb, signal_on=(signal.SIGKILL, point))
                self.assertEqual((res.returncode, res.stderr), (128 + signal.SIGKILL, b""))
                record = sb.state_dir / self.RECORD
                self.assertEqual(record.read_bytes(), b"ann\0")
                self.assertEqual(record.stat().st_mode & 0o7777, 0o600)
                self.assertEqual(sb.queue("gitea"), ["ann", "bob"])
                mailed = len(sb.mails())

                # Under systemd the line asks the admin to act: err.
                sb.sendmail_mode("ok")
                res = self.run_admin(sb, journal_stream=True)
                self.assertEqual((res.returncode, res.stdout), (0, b""))
                self.assertEqual(res.stderr, b"<3>account ann was created by an interrupted run; "
                                             b"its initial password is unknown: reset it\n")
                self.assertEqual(sb.queue("gitea"), [])
                self.assertEqual([m.args for m in sb.mails()[mailed:]], [["bob"]])
                self.assertEqual(sorted(gitea.users()), ["ann", "bob"])
                # Nothing in flight is left over (the locks are all there
                # is), and no password was ever recorded.
                self.assertEqual(sorted(os.listdir(sb.state_dir)), ["creations-in-flight.lock", "lock"])

    def test_a_creation_whose_outcome_stays_unknown_stays_recorded(self):
        # ann's creation gets a gateway's 504 and nothing is there when she is
        # looked up again, but the server may finish it later: she stays in
        # the record. If her account turns up by the next run, a password
        # nobody knows was made, and the run says so; if not, she is created
        # then, and mailed.
        for later in ("the server made the account after all", "the server made nothing"):
            with self.subTest(later):
                sb = self.new_sandbox()
                sb.make_state_dir()
                gitea = sb.gitea(token=TOKEN, create={"ann": {"status": 504, "times": 1}})
                sb.request("gitea", "ann")
                res = self.run_admin(sb)
                self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b'DBG ""\n',
                                 b"unable to create account for ann: failed to create user for ann; "
                                 b"error code 504\n"))
                record = sb.state_dir / self.RECORD
                self.assertEqual(record.read_bytes(), b"ann\0")
                self.assertEqual(sb.queue("gitea"), ["ann"])

                made = later == "the server made the account after all"
                if made:
                    state = gitea.state()
                    state["users"] = {"ann": {}}
                    gitea.set_state(state)
                res = self.run_admin(sb)
                self.assertEqual((res.returncode, res.stdout), (0, b""))
                self.assertEqual(res.stderr, b"account ann was created by an interrupted run; its initial "
                                             b"password is unknown: reset it\n" if made else b"")
                self.assertEqual(sb.queue("gitea"), [])
                self.assertEqual([m.stdin for m in sb.mails()],
                                 [] if made else [gitea_message("ann", gitea.users()["ann"]["password"])])
                self.assertFalse(record.exists())

    def test_a_record_that_cannot_be_cleared_says_so(self):
        # While ann's mail goes out, her creation recorded, the state folder
        # becomes one the run cannot write to: the request still ends, and
        # the line says what the record still holds.
        gitea = self.sb.gitea(token=TOKEN)
        self.sb.request("gitea", "ann")
        self.sb.sendmail_mode("wait", "ann")
        done = {}
        worker = threading.Thread(target=lambda: done.update(res=self.run_admin()))
        worker.start()
        self.addCleanup(worker.join, sandbox.RUN_TIMEOUT)
        self.addCleanup(self.sb.release_mail)
        self.sb.wait_for_held_mail()
        os.chmod(self.sb.state_dir, 0o500)
        self.sb.release_mail()
        worker.join(sandbox.RUN_TIMEOUT)
        res = done["res"]
        state = f"{self.admin.home}/{sandbox.fixed('USER_STATE_DIR')}"
        self.assertEqual((res.returncode, res.stdout), (0, b""))
        self.assertEqual(res.stderr.decode(), f"unable to clear the record of the creation of ann: unlink {state}/"
                                              f"{self.RECORD}: Permission denied\n")
        self.assertEqual(self.sb.queue("gitea"), [])
        self.assertEqual((self.sb.state_dir / self.RECORD).read_bytes(), b"ann\0")
        self.assertEqual([m.stdin for m in self.sb.mails()], [gitea_message("ann", gitea.users()["ann"]["password"])])

    def test_a_creation_that_cannot_be_recorded_goes_ahead_and_says_so(self):
        gitea = self.sb.gitea(token=TOKEN, users=["cid"])
        for name in ("ann", "cid"):
            self.sb.request("gitea", name)
        os.chmod(self.sb.state_dir, 0o777)
        res = self.run_admin(journal_stream=True)
        self.assertEqual((res.returncode, res.stdout), (0, b""))
        state = f"{self.admin.home}/{sandbox.fixed('USER_STATE_DIR')}".encode()
        owned = b"owned by uid %d" % self.admin.uid
        # Neither the run lock nor the record is kept in a folder others could
        # change; the run goes on and says so for each, the lost password's
        # risk as an error (under systemd, each line with its priority).
        self.assertEqual(res.stderr,
                         b"<4>runs are not kept apart: " + state + b": " + owned + b" but writable by others too\n"
                         b"<3>unable to record the creation of ann before it goes out: " + state + b": "
                         + owned + b" but writable by others too; if this run is cut off before the mail, "
                         b"nothing will tell that its password is lost\n")
        self.assertEqual([m.stdin for m in self.sb.mails()],
                         [gitea_message("ann", gitea.users()["ann"]["password"])])
        self.assertEqual(self.sb.queue("gitea"), [])
        self.assertEqual(os.listdir(self.sb.state_dir), [])


if __name__ == "__main__":
    sandbox.main()
