"""Link requests (the Gemini kind's spaces, and every other link kind of the
build alike): the whole road of a request, with the recording mail program.

The rules for single cases (what counts as a member folder, a name already
taken in the users folder, failed mails, byte order) are pinned by the link
processor's unit table; here is what only the real binary shows: the real
paths, the environment the mail program gets, the exit status."""

import os
import unittest

import sandbox
from mails import fill

TOKEN = "g3mini-t0ken"


class LinkRequests:
    """The cases of one link kind, KIND (a row of sandbox.kinds()); a suite
    of them is made for each link kind below."""

    TOKEN = TOKEN
    KIND = None

    @property
    def queue(self):
        return self.KIND["queue"]

    def link(self, login):
        return self.sb.links_dir(self.KIND) / login

    def folder(self, login):
        """The member's folder the link points to, as the command sees it."""
        return sandbox.path_of("HOME_DIR", login, self.KIND["member_folder"])

    def message(self, login):
        return fill(self.queue, login=login)

    def line(self, login, reason):
        return ("failed to process %s request for %s: %s\n" % (self.queue, login, reason)).encode()

    def missing(self, login):
        return "%s missing for %s" % (self.KIND["member_folder"], login)

    def test_member_with_the_folder_gets_link_and_mail(self):
        self.sb.add_member("alice", 1001, 100, member_folders=True)
        self.sb.request(self.queue, "alice")
        res = self.run_admin()
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
        self.assertEqual(os.readlink(self.link("alice")), self.folder("alice"))
        mails = self.sb.mails()
        self.assertEqual(len(mails), 1)
        self.assertEqual(mails[0].args, ["alice"])
        self.assertEqual(mails[0].stdin, self.message("alice"))
        self.assertEqual(self.sb.queue(self.queue), [])

    def test_mail_program_gets_the_command_environment(self):
        self.sb.add_member("alice", 1001, 100, member_folders=True)
        self.sb.request(self.queue, "alice")
        self.run_admin(env={"LANG": "C.UTF-8", "MARKER": "x y"})
        mail = self.sb.mails()[0]
        self.assertEqual((mail.env.get("MARKER"), mail.env.get("LANG"), mail.env.get("GITEA_TOKEN")),
                         ("x y", "C.UTF-8", TOKEN))
        # The command ignores SIGPIPE for itself; the mail program starts with defaults.
        self.assertNotIn(13, mail.ignored)
        self.assertEqual(mail.blocked, set())

    def test_missing_member_folder(self):
        self.sb.add_member("bob", 1002, 100)
        self.sb.request(self.queue, "bob")
        res = self.run_admin()
        self.assertEqual(res.returncode, 0)
        self.assertEqual(res.stderr, self.line("bob", self.missing("bob")))
        self.assertFalse(os.path.lexists(self.link("bob")))
        self.assertEqual(self.sb.mails(), [])
        self.assertEqual(self.sb.queue(self.queue), [])

    def test_missing_mail_program(self):
        self.sb.sendmail = None
        self.sb.add_member("alice", 1001, 100, member_folders=True)
        self.sb.request(self.queue, "alice")
        res = self.run_admin()
        self.assertEqual(res.returncode, 0)
        self.assertTrue(res.stderr.startswith(self.line("alice", "failed to send local email: ")[:-1]), res.stderr)
        self.assertEqual(res.stderr.count(b"\n"), 1)

    def test_non_empty_directory_entry_stays(self):
        self.sb.add_member("erin", 1006, 100, member_folders=True)
        entry = self.sb.request(self.queue, "erin", kind_of_entry="dir")
        (entry / "note").write_text("x")
        res = self.run_admin()
        self.assertEqual((res.returncode, res.stderr), (0, b""))
        self.assertEqual(self.sb.queue(self.queue), ["erin"])
        self.assertEqual(len(self.sb.mails()), 1)

    @unittest.skipUnless(os.geteuid() == 0, "making an entry owned by someone else needs root")
    def test_request_filed_by_someone_else_is_acted_on(self):
        # A request carries only its name: one filed by another account (a
        # signup helper, another member) is handled like the member's own,
        # and the member hears of it by mail.
        self.sb.add_member("alice", 1001, 100, member_folders=True)
        os.lchown(self.sb.request(self.queue, "alice"), 5555, 5555)
        res = self.run_admin()
        self.assertEqual((res.returncode, res.stderr), (0, b""))
        self.assertEqual(os.readlink(self.link("alice")), self.folder("alice"))
        self.assertEqual([m.args for m in self.sb.mails()], [["alice"]])
        self.assertEqual(self.sb.queue(self.queue), [])

    def test_every_request_failing_still_exits_zero(self):
        for name in ("x1", "x2"):
            self.sb.request(self.queue, name)
        res = self.run_admin()
        self.assertEqual(res.returncode, 0)
        self.assertEqual(len(res.stderr_lines()), 2)

    def test_in_the_journal_a_filers_failed_requests_past_their_share_are_counted(self):
        # Entries for no member, all filed by one account, beside a member's
        # own request: under systemd the journal gets the lines of the
        # filer's first failed requests and one that counts the rest; root's
        # entries, and any run whose standard error is not the journal, get
        # every line. Each request is handled all the same.
        share = self.sb.setting("JOURNAL_FAILURES_PER_FILER")
        junk = ["junk%02d" % i for i in range(share + 3)]

        def line(name):
            return self.line(name, self.missing(name))

        def journal(names):
            return b"".join(b"<4>" + line(name) for name in names)

        count = (b"<4>3 more %s requests filed by root-admin (uid %d) failed: the journal gets the lines "
                 b"of the first %d of a filer's failed requests in a run\n"
                 % (self.queue.encode(), self.admin.uid, share))
        for who, into_journal, want in (("an admin", True, journal(junk[:share]) + count),
                                        ("an admin", False, b"".join(line(name) for name in junk)),
                                        ("root", True, journal(junk))):
            with self.subTest(who=who, journal=into_journal):
                sb = self.new_sandbox()
                sb.groups["admin"][1].append("root")
                sb.add_member("alice", 1001, 100, member_folders=True)
                sb.request(self.queue, "alice")
                for name in junk:
                    sb.request(self.queue, name)
                res = self.run_command(sb.admin if who == "an admin" else 0, sb, journal_stream=into_journal)
                self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", want))
                self.assertEqual(sb.queue(self.queue), [])
                self.assertEqual([m.args for m in sb.mails()], [["alice"]])


for _kind in sandbox.link_kinds():
    _name = "LinkRequests_" + _kind["queue"].replace("-", "_")
    globals()[_name] = type(_name, (LinkRequests, sandbox.SandboxCase), {"KIND": _kind})


if __name__ == "__main__":
    sandbox.main()
