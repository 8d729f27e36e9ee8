"""Who may run the command, and the run-level report and exit status."""

import sandbox

TOKEN = "g4te-t0ken"


class AdminGate(sandbox.SandboxCase):
    """Each case makes its own admin group, or none."""

    TOKEN = TOKEN
    ADMIN = False

    def assertQueuesUntouched(self, gitea, gemini):
        self.assertEqual(self.sb.queue("gitea"), gitea)
        self.assertEqual(self.sb.queue("gemini"), gemini)

    def test_non_admin_is_refused_and_no_queue_is_read(self):
        self.sb.add_group("admin", 900, ["carol"])
        bob = self.sb.add_member("bob", 1001, 100, member_folders=True)
        self.sb.add_member("carol", 1002, 100)
        self.sb.request("gitea", "bob")
        self.sb.request("gemini", "bob")
        res = self.run_command(bob, token="secret-token")
        self.assertEqual(res.returncode, 1)
        self.assertEqual(res.stderr, b"must be a bramlet admin\n")
        self.assertEqual(res.stdout, b"")
        self.assertQueuesUntouched(["bob"], ["bob"])
        self.assertEqual(self.sb.mails(), [])
        self.assertEqual(list(self.sb.users_dir.iterdir()), [])

    def test_host_without_admin_group(self):
        bob = self.sb.add_member("bob", 1001, 100)
        self.sb.request("gemini", "bob")
        res = self.run_command(bob, token=None)
        self.assertEqual(res.returncode, 1)
        self.assertTrue(res.stderr.startswith(b"failed to get admin group info: "), res.stderr)
        self.assertTrue(res.stderr.endswith(b"\n") and res.stderr.count(b"\n") == 1, res.stderr)
        self.assertQueuesUntouched([], ["bob"])

    def test_caller_without_passwd_entry(self):
        self.sb.add_group("admin", 900)
        res = self.run_command(4242, token=None)
        self.assertEqual((res.returncode, res.stderr), (1, b"unknown user id 4242\n"))

    def test_who_counts_as_admin(self):
        # (how the caller is related to the admin group, admitted?)
        cases = [
            ("primary group only", lambda sb: sb.add_member("ann", 1001, 900), True),
            ("listed member", lambda sb: sb.add_member("ann", 1001, 100, groups=["admin"]), True),
            ("a second name for admin's gid",
             lambda sb: (sb.add_group("wheel2", 900), sb.add_member("ann", 1001, 100, groups=["wheel2"])),
             True),
            ("several groups, none admin",
             lambda sb: (sb.add_group("a", 2001), sb.add_group("b", 2002),
                         sb.add_member("ann", 1001, 100, groups=["a", "b"])), False),
        ]
        for label, make, admitted in cases:
            with self.subTest(label):
                sb = self.new_sandbox()
                sb.add_group("admin", 900)
                make(sb)
                res = self.run_command("ann", sb)
                if admitted:
                    # Admitted: the run goes on to the queues, which are empty.
                    self.assertEqual((res.returncode, res.stderr), (0, b""))
                else:
                    self.assertEqual((res.returncode, res.stderr), (1, b"must be a bramlet admin\n"))

    def test_extra_arguments_change_nothing(self):
        for args in (("--help",), ("-n", "extra", "args")):
            with self.subTest(args=args):
                sb = self.new_sandbox()
                admin = sb.add_admin()
                sb.add_member("alice", 1001, 100, member_folders=True)
                sb.request("gemini", "alice")
                self.assertEqual(self.run_command("alice", sb, token=None, args=args).stderr,
                                 b"must be a bramlet admin\n")
                res = self.run_command(admin, sb, args=args)
                self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
                self.assertEqual(sb.queue("gemini"), [])
                self.assertEqual([m.args for m in sb.mails()], [["alice"]])


class RunReport(sandbox.SandboxCase):
    TOKEN = TOKEN

    def test_failing_processors_share_one_line(self):
        # The Gemini queue missing, with and without a token for the Gitea
        # queue: each failure in the one line of the run's report, in turn.
        gemini = sandbox.path_of("REQUEST_ROOT", b"gemini")
        listing = b"failed to list directory " + gemini + b": open " + gemini + b": No such file or directory "
        # (case, how the command is run, the report after its opening words)
        for label, run, report in (("both failing", {"token": None}, b"need GITEA_TOKEN " + listing),
                                   ("only gemini failing", {}, listing)):
            with self.subTest(label):
                sb = self.new_sandbox()
                (sb.requests / "gemini").rmdir()
                res = self.run_admin(sb, **run)
                self.assertEqual((res.returncode, res.stderr),
                                 (1, b"errors encountered during request processing: " + report + b"\n"))

    def test_nothing_to_do(self):
        res = self.run_admin()
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))


if __name__ == "__main__":
    sandbox.main()
