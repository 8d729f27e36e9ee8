"""Request entries with names no login would have, in both queues: each is
handled like any other name, the messages carry it unchanged, the Gitea lookup
carries it as one percent-encoded path segment, and nothing but the queue
entry, the link in /home/gemini/users and the mail program is touched."""

import json
import os
import unittest
import urllib.parse

import sandbox
import standin_lib
from gitea_standin import api_error
from mails import gemini_message
from sandbox import Sandbox, mail_domain

TOKEN = "b4d-input-token"

# (case, entry name)
NAMES = [
    ("line feed", b"ann\nroot"),
    ("tab", b"ann\tbob"),
    ("carriage return", b"ann\rbob"),
    ("latin-1 byte", b"caf\xe9"),
    ("bytes never in UTF-8", b"\xff\xfe\xc0\xaf"),
    ("255 bytes", b"a" * 255),
    ("leading dash", b"-oi"),
    ("at sign", b"root@example.org"),
    ("comma", b"ann,root"),
    ("percent escapes", b"%2e%2e%2Fadmin"),
    ("spaces", b" ann bob "),
    ("quotes and backslash", b"o'ne\"il\\"),
]


def debug_line(body):
    """The debug line for a refusal whose body is printable ASCII apart from line feeds."""
    return b'DBG "' + body.replace(b"\\", b"\\\\").replace(b'"', b'\\"').replace(b"\n", b"\\n") + b'"\n'


def changes(before, after):
    """(paths gone, paths new, paths changed) between two Sandbox.snapshot()s."""
    return ({p for p in before if p not in after},
            {p: after[p] for p in after if p not in before},
            {p for p in before if p in after and before[p] != after[p]})


class BadEntryNames(unittest.TestCase):
    def sandbox_with_bystanders(self):
        """A sandbox with an administrator and a member whose home, Gemini
        content and link must come through every run untouched."""
        sb = Sandbox()
        self.addCleanup(sb.close)
        sb.admin = sb.add_admin()
        sb.add_member("zed", 1001, 1001, public_gemini=True)
        (sb.home / "zed/public_gemini/index.gmi").write_text("# zed\n")
        os.symlink("/home/zed/public_gemini", sb.users_dir / "zed")
        return sb

    def test_names_with_public_gemini_and_a_gitea_request(self):
        for label, name in NAMES:
            with self.subTest(label, name=name):
                sb = self.sandbox_with_bystanders()
                gitea = sb.gitea(token=TOKEN)
                home = sb.home / os.fsdecode(name)
                (home / "public_gemini").mkdir(parents=True)
                (home / "public_gemini/index.gmi").write_text("hello\n")
                sb.request("gitea", name)
                sb.request("gemini", name)
                before = sb.snapshot()
                res = sb.run(sb.admin, token=TOKEN)
                self.assertEqual(res.returncode, 0)

                # Gitea: looked up under exactly the name, as one path
                # segment; the stand-in refuses it like Gitea, so it stays.
                lookup, create = gitea.requests()
                self.assertEqual((lookup["method"], lookup["path"]),
                                 ("GET", "/api/v1/users/" + urllib.parse.quote(name, safe="")))
                self.assertEqual((create["method"], create["path"]), ("POST", "/api/v1/admin/users"))
                payload = json.loads(standin_lib.body(create))
                text = name.decode("utf-8", "replace")
                self.assertEqual((payload["Username"], payload["login_name"], payload["full_name"],
                                  payload["Email"]), (text, text, text, f"{text}@{mail_domain()}"))
                problem = "[Username]: MaxSize" if len(name) > 40 else "[Username]: invalid username"
                self.assertEqual(res.stdout, debug_line(api_error(422, problem)[2]))
                gitea_line = (b"unable to create account for " + name + b": failed to create user for "
                              + name + b"; error code 422\n")

                # Gemini: linked, and mailed unless the mail program would
                # take the name for an option.
                if name.startswith(b"-"):
                    self.assertEqual(res.stderr, gitea_line + b"failed to process gemini request for "
                                     + name + b": failed to send local email: recipient " + name
                                     + b' begins with "-"\n')
                    self.assertEqual(sb.mails(), [])
                else:
                    self.assertEqual(res.stderr, gitea_line)
                    self.assertEqual([([os.fsencode(a) for a in m.args], m.stdin) for m in sb.mails()],
                                     [([name], gemini_message(name))])
                link = b"/home/gemini/users/" + name
                self.assertEqual(changes(before, sb.snapshot()),
                                 ({b"/bramlet/requests/gemini/" + name},
                                  {link: ("link", b"/home/" + name + b"/public_gemini")}, set()))
                self.assertEqual((sb.queue_bytes("gitea"), sb.queue_bytes("gemini")), ([name], []))

    def test_names_without_public_gemini(self):
        for label, name in NAMES:
            with self.subTest(label, name=name):
                sb = self.sandbox_with_bystanders()
                sb.request("gemini", name)
                before = sb.snapshot()
                res = sb.run(sb.admin, token=TOKEN)
                self.assertEqual((res.returncode, res.stdout), (0, b""))
                self.assertEqual(res.stderr, b"failed to process gemini request for " + name
                                 + b": public_gemini missing for " + name + b"\n")
                self.assertEqual(sb.mails(), [])
                self.assertEqual(changes(before, sb.snapshot()),
                                 ({b"/bramlet/requests/gemini/" + name}, {}, set()))

    def test_entries_that_are_links_out_of_the_queue(self):
        # Completing such a request removes the link in the queue, never what
        # it points to.
        sb = self.sandbox_with_bystanders()
        sb.gitea(token=TOKEN, users=["zed"])
        os.symlink("/home/zed/public_gemini/index.gmi", sb.requests / "gitea/zed")
        os.symlink("/home/zed/public_gemini", sb.requests / "gemini/zed")
        os.symlink("/home/zed", sb.requests / "gemini/zz")
        before = sb.snapshot()
        res = sb.run(sb.admin, token=TOKEN)
        self.assertEqual((res.returncode, res.stdout), (0, b""))
        self.assertEqual(res.stderr, b"failed to process gemini request for zz: public_gemini missing for zz\n")
        self.assertEqual(changes(before, sb.snapshot()),
                         ({b"/bramlet/requests/gitea/zed", b"/bramlet/requests/gemini/zed",
                           b"/bramlet/requests/gemini/zz"}, {}, set()))
        self.assertEqual([m.args for m in sb.mails()], [["zed"]])


if __name__ == "__main__":
    sandbox.main()
