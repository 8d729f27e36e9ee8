"""A Gitea server that misleads or misbehaves, end to end: redirects, answers
broken off inside their head, bodies that are huge, trickle in or never end,
and creations whose answer is lost after the account was made, by the server
or by Debian's nginx in front of it."""

import re

import gateway
import sandbox
from mails import gitea_message
from sandbox import CURLE_OPERATION_TIMEDOUT, HUNG_UP, api_path, api_url, curl_text, gitea_host, transport_failure

TOKEN = "s3rver-t0ken"
MIB = 1024 * 1024


class Case(sandbox.SandboxCase):
    TOKEN = TOKEN

    def assert_created_and_mailed(self, sb, gitea, login):
        """The account exists, the member got its stored password by mail and
        the request is gone."""
        self.assertIn(login, gitea.users())
        mails = [m for m in sb.mails() if m.args == [login]]
        self.assertEqual([m.stdin for m in mails], [gitea_message(login, gitea.users()[login]["password"])])
        self.assertNotIn(login, sb.queue("gitea"))


class Redirects(Case):
    def test_redirect_elsewhere_is_not_followed(self):
        # Another host, scheme or port: the 307 is the answer, nothing is
        # sent there, and the request stays.
        for location in ("https://127.0.0.2/api/v1/", f"http://{gitea_host()}/api/v1/",
                         f"https://{gitea_host()}:8443/api/v1/"):
            with self.subTest(location):
                sb = self.new_sandbox()
                gitea = sb.gitea(token=TOKEN, lookup={"ann": {"location": location + "users/ann"}},
                                 create={"bob": {"location": location + "admin/users", "body": "moved\n"}})
                sb.request("gitea", "ann")
                sb.request("gitea", "bob")
                res = self.run_admin(sb)
                self.assertEqual(res.returncode, 0)
                self.assertEqual(res.stdout, b'DBG "moved\\n"\n')
                self.assertEqual(res.stderr,
                                 b"unable to check for existing account for ann: unexpected response code: 307\n"
                                 b"unable to create account for bob: failed to create user for bob; "
                                 b"error code 307\n")
                self.assertEqual(sb.queue("gitea"), ["ann", "bob"])
                # What the server did with bob's redirected creation is not
                # known, so bob is looked up again.
                self.assertEqual(gitea.calls(), [("GET", api_path("users/ann")), ("GET", api_path("users/bob")),
                                                ("POST", api_path("admin/users")), ("GET", api_path("users/bob"))])
                self.assertEqual(sb.mails(), [])

    def test_redirect_on_the_same_host_carries_the_creation_again(self):
        sb = self.new_sandbox()
        gitea = sb.gitea(token=TOKEN, create={"cid": {"status": 307, "location": api_path("admin/users"),
                                                      "times": 1}})
        sb.request("gitea", "cid")
        res = self.run_admin(sb)
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
        first, again = gitea.creations_for("cid")
        self.assertEqual(first, again)
        self.assert_created_and_mailed(sb, gitea, "cid")


class BrokenHeads(Case):
    def test_answer_cut_inside_its_head_is_no_answer(self):
        # A 404 or 200 whose head never ends is not an answer: no creation
        # follows and the request stays.
        cut = "connection closed before the end of the answer's headers"
        cases = [("404, status line only", {"close": "status"}),
                 ("404, headers without their end", {"close": "headers"}),
                 ("200, status line only", {"status": 200, "close": "status"})]
        for label, script in cases:
            with self.subTest(label):
                sb = self.new_sandbox()
                gitea = sb.gitea(token=TOKEN, lookup={"ann": script})
                sb.request("gitea", "ann")
                sb.request("gitea", "bob")
                res = self.run_admin(sb)
                self.assertEqual((res.returncode, res.stdout), (0, b""))
                self.assertEqual(res.stderr.decode(),
                                 f"unable to check for existing account for ann: GET {api_url('users/ann')}: {cut}\n")
                self.assertEqual(sb.queue("gitea"), ["ann"])
                self.assertEqual(gitea.creations_for("ann"), [])
                self.assert_created_and_mailed(sb, gitea, "bob")


class BoundedMemory(Case):
    def test_huge_bodies_keep_memory_bounded(self):
        # A refusal with a body of hundreds of MiB, a created account's and a
        # lookup's answers just as big: only the first MiB of the refusal (or
        # of a lookup) is kept, and the run stays small.
        size = 300 * MIB
        sb = self.new_sandbox()
        gitea = sb.gitea(token=TOKEN, lookup={"cid": {"status": 404, "huge": size}},
                         create={"ann": {"status": 422, "huge": size}, "bob": {"huge": size}})
        for login in ("ann", "bob", "cid"):
            sb.request("gitea", login)
        # A sanitizer build holds freed memory back for a while by design;
        # without that the measure is the command's own (others ignore it).
        res = self.run_admin(sb, env={"ASAN_OPTIONS": "quarantine_size_mb=0"})
        self.assertEqual(res.returncode, 0)
        self.assertEqual(res.stdout, b'DBG "' + b"x" * MIB + b'"\n')
        self.assertEqual(res.stderr,
                         b"unable to create account for ann: failed to create user for ann; error code 422\n")
        self.assertEqual(sb.queue("gitea"), ["ann"])
        self.assert_created_and_mailed(sb, gitea, "bob")
        self.assert_created_and_mailed(sb, gitea, "cid")
        self.assertIsNotNone(res.peak_rss_kib)
        self.assertLess(res.peak_rss_kib, 64 * 1024)


class TimeLimits(Case):
    def test_every_call_ends_within_its_limits(self):
        # Each wait ends with a transport failure, the request stays, and the
        # walk goes on. The wording tells which limit ended it: the limit of
        # a whole call for a body that never ends or trickles in faster than
        # the stall limit, the stall limit for a head or a creation that stops.
        sb = self.new_sandbox(variant="short_limits")
        limit = sb.setting("GITEA_STALL_TIMEOUT")
        gitea = sb.gitea(token=TOKEN, lookup={"ann": {"endless": True}, "bea": {"trickle": 0.9},
                                              "cid": {"stall": "headers"}},
                         create={"dan": {"stall": True}})
        # cat's answer comes between, so that no three failures come in a
        # row, which would leave the rest of the queue for the next run.
        for login in ("ann", "bea", "cat", "cid", "dan", "eve"):
            sb.request("gitea", login)
        res = self.run_admin(sb)
        self.assertEqual((res.returncode, res.stdout), (0, b""))
        # The stall limit's detail is the command's own wording; the call's
        # limit is libcurl's, worded as its release words it.
        timed_out = re.escape(curl_text(CURLE_OPERATION_TIMEDOUT))
        call = timed_out + r"(?:: (?!Operation too slow).*)?"
        stall = timed_out + re.escape(f": Operation too slow. Less than 1 bytes/sec transferred the last "
                          f"{limit} seconds")
        lines = res.stderr.decode().splitlines()
        expected = [
            "unable to check for existing account for ann: " + re.escape(f"GET {api_url('users/ann')}: ") + call,
            "unable to check for existing account for bea: " + re.escape(f"GET {api_url('users/bea')}: ") + call,
            "unable to check for existing account for cid: " + re.escape(f"GET {api_url('users/cid')}: ") + stall,
            "unable to create account for dan: " + re.escape(f"POST {api_url('admin/users')}: ") + stall,
        ]
        self.assertEqual(len(lines), len(expected), lines)
        for line, pattern in zip(lines, expected):
            self.assertRegex(line, "^" + pattern + "$")
        self.assertEqual(sb.queue("gitea"), ["ann", "bea", "cid", "dan"])
        self.assertEqual(sorted(gitea.users()), ["cat", "eve"])
        self.assert_created_and_mailed(sb, gitea, "cat")
        self.assert_created_and_mailed(sb, gitea, "eve")


class LostAnswers(Case):
    def test_account_made_but_answer_lost_is_mailed_and_completed(self):
        # The server makes the account and the answer never arrives. The
        # command looks the login up again, finds it and mails the password
        # that the server stored, as for a 201.
        already = (b'DBG "{\\"message\\":\\"user already exists [name: ann]\\",'
                   b'\\"url\\":\\"https://git.bramlet.example/api/swagger\\"}\\n"\n')
        # (case, creation script, short limits, standard output, creations sent)
        cases = [
            # On the kept-alive connection libcurl sends the creation again by
            # itself; the copy is refused, the name being taken.
            ("closed, sent again, refused", {"close": "after", "times": 1}, False, already, 2),
            ("closed, sent again, closed again", {"close": "after"}, False, b"", 2),
            ("never answered", {"stall": "after"}, True, b"", 1),
            # What a gateway in front of the server answers when it lost the
            # server's answer, or a server that failed after making the
            # account; and redirects of a creation that was acted on: the
            # outcome is unknown either way.
            ("a gateway's 504 after it was made", {"status": 504, "acted": True, "body": "gateway timeout"},
             False, b'DBG "gateway timeout"\n', 1),
            ("a server error after it was made", {"status": 500, "acted": True}, False, b'DBG ""\n', 1),
            ("a 303 after it was made, not followed as a GET",
             {"status": 303, "acted": True, "location": api_path("users/ann")}, False, b'DBG ""\n', 1),
            ("a 307 after it was made, the copy refused",
             {"status": 307, "acted": True, "location": api_path("admin/users"), "times": 1}, False, already, 2),
        ]
        for label, script, short, stdout, sent in cases:
            with self.subTest(label):
                sb = self.new_sandbox(variant="short_limits" if short else None)
                gitea = sb.gitea(token=TOKEN, create={"ann": script})
                sb.request("gitea", "ann")
                sb.request("gitea", "bob")
                res = self.run_admin(sb)
                self.assertEqual((res.returncode, res.stdout, res.stderr), (0, stdout, b""))
                self.assertEqual(len(gitea.creations_for("ann")), sent)
                self.assertEqual(len(set(gitea.creations_for("ann"))), 1)
                self.assertEqual(gitea.calls()[sent + 1], ("GET", api_path("users/ann")))
                self.assert_created_and_mailed(sb, gitea, "ann")
                self.assert_created_and_mailed(sb, gitea, "bob")
                self.assertEqual(sb.queue("gitea"), [])

    def test_lost_answer_without_an_account_or_a_second_answer_stays(self):
        # Nothing was made; or the second lookup fails too: the creation's
        # failure is reported and the request stays.
        nothing = transport_failure(HUNG_UP)
        cases = [
            ("closed before making it", {"create": {"ann": {"close": "before"}}}, False),
            ("made, but the second lookup fails",
             {"create": {"ann": {"close": "after"}},
              "lookup": {"ann": {"status": 404, "times": 1}, "*": {"status": 500}}}, True),
        ]
        for label, script, made in cases:
            with self.subTest(label):
                sb = self.new_sandbox()
                gitea = sb.gitea(token=TOKEN, **script)
                sb.request("gitea", "ann")
                res = self.run_admin(sb)
                self.assertEqual((res.returncode, res.stdout), (0, b""))
                self.assertRegex(res.stderr.decode(),
                                 "^" + re.escape(f"unable to create account for ann: POST {api_url('admin/users')}: ")
                                 + nothing + "\n$")
                self.assertEqual(sb.queue("gitea"), ["ann"])
                self.assertEqual("ann" in gitea.users(), made)
                self.assertEqual(sb.mails(), [])
                self.assertEqual(gitea.calls()[-1], ("GET", api_path("users/ann")))


class BehindNginx(Case):
    def test_a_gateways_504_or_502_after_a_creation(self):
        # nginx answers 504 when the server takes longer than its
        # proxy_read_timeout, and 502 when the server drops the connection:
        # whether the account was made is unknown, so ann is looked up again.
        # Made: she is mailed its password and her entry goes. Not made: her
        # entry stays with the gateway's status. Over HTTP/1.1 and, when
        # libcurl offers it, HTTP/2, which it then negotiates with nginx.
        self.require_nginx()
        h2 = sandbox.curl_has_http2()
        # (case, creation script behind nginx, status nginx answers, account made)
        cases = [("made, answered too slowly", {"stall": "after"}, 504, True),
                 ("made, connection dropped", {"close": "after"}, 502, True),
                 ("not made, never answered", {"stall": True}, 504, False),
                 ("not made, connection dropped", {"close": "before"}, 502, False)]
        for http2 in (False, True):
            for label, script, status, made in cases:
                with self.subTest(label, http2=http2):
                    sb = self.new_sandbox()
                    sb.behind_nginx(http2=http2)
                    gitea = sb.gitea(token=TOKEN, create={"ann": script})
                    sb.request("gitea", "ann")
                    sb.request("gitea", "bob")
                    res = self.run_admin(sb)
                    self.assertEqual(res.returncode, 0)
                    # nginx's own page for the status, whole, on one line.
                    self.assertRegex(res.stdout.decode(), f'^DBG "<html>[^\n]*<title>{status} [^\n]*"\n$')
                    self.assertEqual(res.stderr.decode(), "" if made else
                                     f"unable to create account for ann: failed to create user for ann; "
                                     f"error code {status}\n")
                    self.assertEqual(gitea.calls()[:3], [("GET", api_path("users/ann")),
                                                        ("POST", api_path("admin/users")),
                                                        ("GET", api_path("users/ann"))])
                    self.assertEqual(len(gitea.creations_for("ann")), 1)
                    if made:
                        self.assert_created_and_mailed(sb, gitea, "ann")
                    else:
                        self.assertNotIn("ann", gitea.users())
                        self.assertEqual(sb.queue("gitea"), ["ann"])
                    self.assert_created_and_mailed(sb, gitea, "bob")
                    self.assertEqual([m.args for m in sb.mails()], ([["ann"]] if made else []) + [["bob"]])
                    # Every call went through nginx, in the protocol ALPN chose.
                    log = gateway.access_log(sb.nginx_logs)
                    self.assertEqual([(method, target) for method, target, _, _ in log], gitea.calls())
                    self.assertEqual({protocol for _, _, protocol, _ in log},
                                     {"HTTP/2.0" if http2 and h2 else "HTTP/1.1"})
                    self.assertEqual(log[1][3], str(status))


if __name__ == "__main__":
    sandbox.main()
