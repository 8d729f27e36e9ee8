"""Gemini spaces: the whole road of a request, with the recording mail program.

The rules for single cases (what counts as a public_gemini, a name already
taken in the users folder, failed mails, byte order) are pinned by the
Gemini processor's unit table; here is what only the real binary shows: the
real paths, the environment the mail program gets, the exit status."""

import os
import unittest

import sandbox
from mails import gemini_message as message

TOKEN = "g3mini-t0ken"


class GeminiRequests(sandbox.SandboxCase):
    TOKEN = TOKEN

    def link(self, login):
        return self.sb.users_dir / login

    def test_member_with_public_gemini_gets_link_and_mail(self):
        self.sb.add_member("alice", 1001, 100, public_gemini=True)
        self.sb.request("gemini", "alice")
        res = self.run_admin()
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
        self.assertEqual(os.readlink(self.link("alice")), sandbox.path_of("HOME_DIR", "alice", "public_gemini"))
        mails = self.sb.mails()
        self.assertEqual(len(mails), 1)
        self.assertEqual(mails[0].args, ["alice"])
        self.assertEqual(mails[0].stdin, message("alice"))
        self.assertEqual(self.sb.queue("gemini"), [])

    def test_mail_program_gets_the_command_environment(self):
        self.sb.add_member("alice", 1001, 100, public_gemini=True)
        self.sb.request("gemini", "alice")
        self.run_admin(env={"LANG": "C.UTF-8", "MARKER": "x y"})
        mail = self.sb.mails()[0]
        self.assertEqual((mail.env.get("MARKER"), mail.env.get("LANG"), mail.env.get("GITEA_TOKEN")),
                         ("x y", "C.UTF-8", TOKEN))
        # The command ignores SIGPIPE for itself; the mail program starts with defaults.
        self.assertNotIn(13, mail.ignored)
        self.assertEqual(mail.blocked, set())

    def test_missing_public_gemini(self):
        self.sb.add_member("bob", 1002, 100)
        self.sb.request("gemini", "bob")
        res = self.run_admin()
        self.assertEqual(res.returncode, 0)
        self.assertEqual(res.stderr,
                         b"failed to process gemini request for bob: public_gemini missing for bob\n")
        self.assertFalse(os.path.lexists(self.link("bob")))
        self.assertEqual(self.sb.mails(), [])
        self.assertEqual(self.sb.queue("gemini"), [])

    def test_missing_mail_program(self):
        self.sb.sendmail = None
        self.sb.add_member("alice", 1001, 100, public_gemini=True)
        self.sb.request("gemini", "alice")
        res = self.run_admin()
        self.assertEqual(res.returncode, 0)
        self.assertTrue(res.stderr.startswith(
            b"failed to process gemini request for alice: failed to send local email: "), res.stderr)
        self.assertEqual(res.stderr.count(b"\n"), 1)

    def test_non_empty_directory_entry_stays(self):
        self.sb.add_member("erin", 1006, 100, public_gemini=True)
        entry = self.sb.request("gemini", "erin", kind_of_entry="dir")
        (entry / "note").write_text("x")
        res = self.run_admin()
        self.assertEqual((res.returncode, res.stderr), (0, b""))
        self.assertEqual(self.sb.queue("gemini"), ["erin"])
        self.assertEqual(len(self.sb.mails()), 1)

    @unittest.skipUnless(os.geteuid() == 0, "making an entry owned by someone else needs root")
    def test_request_filed_by_someone_else_is_acted_on(self):
        # A request carries only its name: one filed by another account (a
        # signup helper, another member) is handled like the member's own,
        # and the member hears of it by mail.
        self.sb.add_member("alice", 1001, 100, public_gemini=True)
        os.lchown(self.sb.request("gemini", "alice"), 5555, 5555)
        res = self.run_admin()
        self.assertEqual((res.returncode, res.stderr), (0, b""))
        self.assertEqual(os.readlink(self.link("alice")), sandbox.path_of("HOME_DIR", "alice", "public_gemini"))
        self.assertEqual([m.args for m in self.sb.mails()], [["alice"]])
        self.assertEqual(self.sb.queue("gemini"), [])

    def test_every_request_failing_still_exits_zero(self):
        for name in ("x1", "x2"):
            self.sb.request("gemini", name)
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
            return b"failed to process gemini request for %s: public_gemini missing for %s\n" % (
                name.encode(), name.encode())

        def journal(names):
            return b"".join(b"<4>" + line(name) for name in names)

        count = (b"<4>3 more gemini requests filed by root-admin (uid %d) failed: the journal gets the lines "
                 b"of the first %d of a filer's failed requests in a run\n" % (self.admin.uid, share))
        for who, into_journal, want in (("an admin", True, journal(junk[:share]) + count),
                                        ("an admin", False, b"".join(line(name) for name in junk)),
                                        ("root", True, journal(junk))):
            with self.subTest(who=who, journal=into_journal):
                sb = self.new_sandbox()
                sb.groups["admin"][1].append("root")
                sb.add_member("alice", 1001, 100, public_gemini=True)
                sb.request("gemini", "alice")
                for name in junk:
                    sb.request("gemini", name)
                res = self.run_command(sb.admin if who == "an admin" else 0, sb, journal_stream=into_journal)
                self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", want))
                self.assertEqual(sb.queue("gemini"), [])
                self.assertEqual([m.args for m in sb.mails()], [["alice"]])


if __name__ == "__main__":
    sandbox.main()
