"""Request entries with names no login would have, in both queues: each is
handled like any other name, the Gitea lookup carries it as one percent-encoded
path segment, and nothing but the queue entry, the link in the Gemini users folder
and the mail program is touched. On standard error, where an admin reads it on
a terminal, every non-printable character of a name and every byte outside
UTF-8 is shown as an escape; printable names are shown as they are."""

import json
import os
import urllib.parse

import sandbox
import standin_lib
from gitea_standin import api_error
from mails import gemini_message
from sandbox import api_path, mail_domain

TOKEN = "b4d-input-token"

# (case, entry name, the name as standard error shows it)
NAMES = [
    ("line feed", b"ann\nroot", b"ann\\nroot"),
    ("tab", b"ann\tbob", b"ann\\tbob"),
    ("carriage return", b"ann\rbob", b"ann\\rbob"),
    ("terminal escape sequence", b"ann\x1b]0;owned\x07\x1b[2J", b"ann\\x1b]0;owned\\a\\x1b[2J"),
    ("DEL", b"ann\x7f", b"ann\\u007f"),
    ("next line U+0085", "ann\u0085bob".encode(), b"ann\\u0085bob"),
    ("right-to-left override U+202E", "ann\u202egnp.exe".encode(), b"ann\\u202egnp.exe"),
    ("latin-1 byte", b"caf\xe9", b"caf\\xe9"),
    ("bytes never in UTF-8", b"\xff\xfe\xc0\xaf", b"\\xff\\xfe\\xc0\\xaf"),
    ("255 bytes", b"a" * 255, b"a" * 255),
    ("leading dash", b"-oi", b"-oi"),
    ("at sign", b"root@example.org", b"root@example.org"),
    ("comma", b"ann,root", b"ann,root"),
    ("percent escapes", b"%2e%2e%2Fadmin", b"%2e%2e%2Fadmin"),
    ("spaces", b" ann bob ", b" ann bob "),
    ("quotes and backslash", b"o'ne\"il\\", b"o'ne\"il\\"),
    ("non-ASCII letters", "émile".encode(), "émile".encode()),
]


def debug_line(body):
    """The debug line for a refusal whose body is printable ASCII apart from line feeds."""
    return b'DBG "' + body.replace(b"\\", b"\\\\").replace(b'"', b'\\"').replace(b"\n", b"\\n") + b'"\n'


def changes(before, after):
    """(paths gone, paths new, paths changed) between two Sandbox.snapshot()s."""
    return ({p for p in before if p not in after},
            {p: after[p] for p in after if p not in before},
            {p for p in before if p in after and before[p] != after[p]})


class BadEntryNames(sandbox.SandboxCase):
    TOKEN = TOKEN

    def sandbox_with_bystanders(self):
        """A sandbox with an administrator and a member whose home, Gemini
        content and link must come through every run untouched."""
        sb = self.new_sandbox()
        sb.add_member("zed", 1001, 1001, member_folders=True)
        (sb.home / "zed/public_gemini/index.gmi").write_text("# zed\n")
        os.symlink(sandbox.path_of("HOME_DIR", "zed", "public_gemini"), sb.users_dir / "zed")
        return sb

    def test_names_with_public_gemini_and_a_gitea_request(self):
        for label, name, shown in NAMES:
            with self.subTest(label, name=name):
                sb = self.sandbox_with_bystanders()
                gitea = sb.gitea(token=TOKEN)
                home = sb.home / os.fsdecode(name)
                (home / "public_gemini").mkdir(parents=True)
                (home / "public_gemini/index.gmi").write_text("hello\n")
                sb.request("gitea", name)
                sb.request("gemini", name)
                before = sb.snapshot()
                res = self.run_admin(sb)
                self.assertEqual(res.returncode, 0)

                # Gitea: looked up under exactly the name, as one path
                # segment; the stand-in refuses it like Gitea, so it stays.
                lookup, create = gitea.requests()
                self.assertEqual((lookup["method"], lookup["path"]),
                                 ("GET", api_path("users/") + urllib.parse.quote(name, safe="")))
                self.assertEqual((create["method"], create["path"]), ("POST", api_path("admin/users")))
                payload = json.loads(standin_lib.body(create))
                text = name.decode("utf-8", "replace")
                self.assertEqual((payload["username"], payload["login_name"], payload["full_name"],
                                  payload["email"]), (text, text, text, f"{text}@{mail_domain()}"))
                problem = "[Username]: MaxSize" if len(name) > 40 else "[Username]: invalid username"
                self.assertEqual(res.stdout, debug_line(api_error(422, problem)[2]))
                gitea_line = (b"unable to create account for " + shown + b": failed to create user for "
                              + shown + b"; error code 422\n")

                # Gemini: linked, and mailed unless the mail program would
                # take the name for an option.
                if name.startswith(b"-"):
                    self.assertEqual(res.stderr, gitea_line + b"failed to process gemini request for "
                                     + shown + b": failed to send local email: recipient " + shown
                                     + b' begins with "-"\n')
                    self.assertEqual(sb.mails(), [])
                else:
                    self.assertEqual(res.stderr, gitea_line)
                    self.assertEqual([([os.fsencode(a) for a in m.args], m.stdin) for m in sb.mails()],
                                     [([name], gemini_message(name))])
                link = sandbox.path_of("GEMINI_USERS_DIR", name)
                self.assertEqual(changes(before, sb.snapshot()),
                                 ({sandbox.path_of("REQUEST_ROOT", b"gemini", name)},
                                  {link: ("link", sandbox.path_of("HOME_DIR", name, b"public_gemini"))}, set()))
                self.assertEqual((sb.queue_bytes("gitea"), sb.queue_bytes("gemini")), ([name], []))

    def test_names_without_public_gemini(self):
        for label, name, shown in NAMES:
            with self.subTest(label, name=name):
                sb = self.sandbox_with_bystanders()
                sb.request("gemini", name)
                before = sb.snapshot()
                res = self.run_admin(sb)
                self.assertEqual((res.returncode, res.stdout), (0, b""))
                self.assertEqual(res.stderr, b"failed to process gemini request for " + shown
                                 + b": public_gemini missing for " + shown + b"\n")
                self.assertEqual(sb.mails(), [])
                self.assertEqual(changes(before, sb.snapshot()),
                                 ({sandbox.path_of("REQUEST_ROOT", b"gemini", name)}, {}, set()))

    def test_the_other_lines_escape_names_too(self):
        # A failed lookup, a failed welcome mail and a link that cannot be
        # made carry the name as well, the last one inside the platform's cause.
        for label, name, shown in NAMES[:9]:
            with self.subTest(label, name=name):
                sb = self.sandbox_with_bystanders()
                sb.gitea(token=TOKEN, lookup={"*": {"status": 500}}, create={"*": {"status": 201}})
                (sb.home / os.fsdecode(name) / "public_gemini").mkdir(parents=True)
                os.symlink(sandbox.path_of("HOME_DIR", "gone"), sb.users_dir / os.fsdecode(name))
                sb.request("gitea", name)
                sb.request("gemini", name)
                res = self.run_admin(sb)
                self.assertEqual((res.returncode, res.stdout), (0, b""))
                self.assertEqual(res.stderr,
                                 b"unable to check for existing account for " + shown
                                 + b": unexpected response code: 500\n"
                                 b"failed to process gemini request for " + shown
                                 + b": failed to link public_gemini for " + shown + b": symlink "
                                 + sandbox.path_of("HOME_DIR", shown, b"public_gemini") + b" "
                                 + sandbox.path_of("GEMINI_USERS_DIR", shown) + b": File exists\n")

                # Gitea would refuse such names; this server creates them.
                sb.gitea(token=TOKEN, create={"*": {"status": 201}})
                sb.sendmail_mode("fail")
                res = self.run_admin(sb)
                self.assertEqual(res.returncode, 0)
                self.assertEqual(res.stderr, b"failed to send email to " + shown
                                 + b"; reach out manually: failed to send local email: exit status 1\n")
                self.assertEqual(sb.queue_bytes("gitea"), [])

    def test_entries_that_are_links_out_of_the_queue(self):
        # Completing such a request removes the link in the queue, never what
        # it points to.
        sb = self.sandbox_with_bystanders()
        sb.gitea(token=TOKEN, users=["zed"])
        os.symlink(sandbox.path_of("HOME_DIR", "zed", "public_gemini", "index.gmi"), sb.requests / "gitea/zed")
        os.symlink(sandbox.path_of("HOME_DIR", "zed", "public_gemini"), sb.requests / "gemini/zed")
        os.symlink(sandbox.path_of("HOME_DIR", "zed"), sb.requests / "gemini/zz")
        before = sb.snapshot()
        res = self.run_admin(sb)
        self.assertEqual((res.returncode, res.stdout), (0, b""))
        self.assertEqual(res.stderr, b"failed to process gemini request for zz: public_gemini missing for zz\n")
        self.assertEqual(changes(before, sb.snapshot()),
                         ({sandbox.path_of("REQUEST_ROOT", b"gitea", b"zed"),
                           sandbox.path_of("REQUEST_ROOT", b"gemini", b"zed"),
                           sandbox.path_of("REQUEST_ROOT", b"gemini", b"zz")}, {}, set()))
        self.assertEqual([m.args for m in sb.mails()], [["zed"]])


if __name__ == "__main__":
    sandbox.main()
