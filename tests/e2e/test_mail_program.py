"""The mail program as the real binary starts it in the middle of a run: the
descriptors it is handed while the Gitea connection is open, and a mail
program that never ends, under the short_limits build variant."""

import os

import sandbox
from mails import gemini_message, gitea_message

TOKEN = "m4il-token"


class MailProgram(sandbox.SandboxCase):
    TOKEN = TOKEN
    def test_mail_program_gets_only_its_three_streams(self):
        # The stand-in keeps the TLS connection open between ann's creation and
        # her mail, and on through bob's; the Gemini mail comes after them.
        gitea = self.sb.gitea(token=TOKEN)
        for login in ("ann", "bob"):
            self.sb.request("gitea", login)
        self.add_gemini("dora")
        res = self.run_admin()
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
        self.assertEqual(len(gitea.connections()), 1)
        self.assertEqual([(m.args, m.fds) for m in self.sb.mails()],
                         [(["ann"], {0, 1, 2}), (["bob"], {0, 1, 2}), (["dora"], {0, 1, 2})])

    def test_mail_program_that_never_ends_is_killed_at_the_limit(self):
        # bob's and alice's mail programs read their message and then never
        # end; cid's and dora's, started after them, deliver as usual.
        self.sb.variant = "short_limits"
        limit = self.sb.setting("MAIL_TIMEOUT")
        gitea = self.sb.gitea(token=TOKEN)
        for login in ("bob", "cid"):
            self.sb.request("gitea", login)
        for login in ("alice", "dora"):
            self.add_gemini(login)
        for login in ("bob", "alice"):
            self.sb.sendmail_mode("hang", recipient=login)
        res = self.run_admin()
        killed = f"failed to send local email: no answer within {limit} s, killed\n"
        self.assertEqual((res.returncode, res.stdout), (0, b""))
        self.assertEqual(res.stderr.decode(),
                         "failed to send email to bob; reach out manually: " + killed
                         + "failed to process gemini request for alice: " + killed)
        # Both accounts exist and both links are made; every request is
        # complete, the failed mails included.
        self.assertEqual(sorted(gitea.users()), ["bob", "cid"])
        for login in ("alice", "dora"):
            self.assertEqual(os.readlink(self.sb.users_dir / login), sandbox.path_of("HOME_DIR", login, "public_gemini"))
        self.assertEqual((self.sb.queue("gitea"), self.sb.queue("gemini")), ([], []))
        mails = self.sb.mails()
        users = gitea.users()
        self.assertEqual([(m.args, m.stdin) for m in mails],
                         [(["bob"], gitea_message("bob", users["bob"]["password"])),
                          (["cid"], gitea_message("cid", users["cid"]["password"])),
                          (["alice"], gemini_message("alice")),
                          (["dora"], gemini_message("dora"))])
        # The hanging programs were killed, not left running.
        for mail in (mails[0], mails[2]):
            with self.assertRaises(ProcessLookupError, msg=mail.args):
                os.kill(mail.pid, 0)


if __name__ == "__main__":
    sandbox.main()
