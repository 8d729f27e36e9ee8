"""Faults around the command: a Gitea server that stalls, hangs up or floods,
mail programs that die or dawdle, queues that change under the run or cannot
be changed, a missing links folder and a caller in very many groups."""

import os
import re
import sys

import sandbox
from mails import gemini_message, gitea_message
from sandbox import (CURLE_COULDNT_CONNECT, CURLE_COULDNT_RESOLVE_HOST, CURLE_OPERATION_TIMEDOUT, HUNG_UP, api_path, api_url,
                     curl_text, transport_failure)

TOKEN = "f4ult-token"


class Case(sandbox.SandboxCase):
    TOKEN = TOKEN


class GiteaServerFaults(Case):
    def test_stalled_answers_end_at_the_stall_limit(self):
        # ann's lookup and bob's creation get no answer; the stall limit ends
        # each call, both requests stay, and cid and the Gemini queue are still
        # handled in the same run.
        self.sb.variant = "short_limits"
        limit = self.sb.setting("GITEA_STALL_TIMEOUT")
        gitea = self.sb.gitea(token=TOKEN, lookup={"ann": {"stall": True}},
                              create={"bob": {"stall": True}})
        for login in ("ann", "bob", "cid"):
            self.sb.request("gitea", login)
        self.add_gemini("dora")
        res = self.run_admin()
        too_slow = (curl_text(CURLE_OPERATION_TIMEDOUT) + ": Operation too slow. Less than 1 bytes/sec transferred "
                    f"the last {limit} seconds\n")
        self.assertEqual(res.returncode, 0)
        self.assertEqual(res.stdout, b"")
        self.assertEqual(res.stderr.decode(),
                         f"unable to check for existing account for ann: GET {api_url('users/ann')}: "
                         + too_slow
                         + f"unable to create account for bob: POST {api_url('admin/users')}: " + too_slow)
        self.assertEqual(self.sb.queue("gitea"), ["ann", "bob"])
        self.assertEqual(self.sb.queue("gemini"), [])
        # bob's creation went out unanswered, so bob is looked up once more.
        self.assertEqual(gitea.calls(), [("GET", api_path("users/ann")), ("GET", api_path("users/bob")),
                                        ("POST", api_path("admin/users")), ("GET", api_path("users/bob")),
                                        ("GET", api_path("users/cid")), ("POST", api_path("admin/users"))])
        self.assertEqual(sorted(gitea.users()), ["cid"])
        self.assertEqual([m.args for m in self.sb.mails()], [["cid"], ["dora"]])

    def test_server_that_accepts_and_never_answers(self):
        # The connection is made but the TLS handshake never gets an answer:
        # the connect limit ends the call.
        self.sb.variant = "short_limits"
        self.sb.silent_gitea()
        self.sb.request("gitea", "ann")
        self.add_gemini("dora")
        res = self.run_admin()
        self.assertEqual((res.returncode, res.stdout), (0, b""))
        self.assertRegex(res.stderr.decode(),
                         "^" + re.escape(f"unable to check for existing account for ann: GET {api_url('users/ann')}: ")
                         + transport_failure(CURLE_OPERATION_TIMEDOUT) + "\n$")
        self.assertEqual(self.sb.queue("gitea"), ["ann"])
        self.assertEqual([m.args for m in self.sb.mails()], [["dora"]])

    def test_three_transport_failures_in_a_row_leave_the_rest_for_the_next_run(self):
        # Nothing listening, a server that never starts TLS, one that never
        # answers, a name server that never answers (the lookup, stuck in
        # libcurl's resolver thread, is left behind at the connect limit
        # instead of waited for): after three calls in a row the rest of the
        # Gitea queue waits, the run says how much, and the Gemini queue
        # still runs.
        # A gateway in front of the server that answers for it that it is
        # gone or hung (502, 503, 504) has not reached it either: nginx in
        # front of a server that never answers gives each call its 504.
        def failed(code):
            return lambda login: f"GET {api_url('users/' + login)}: {curl_text(code)}"

        def answered(status):
            return lambda login: f"unexpected response code: {status}\n"

        cases = [("nothing listening", None, failed(CURLE_COULDNT_CONNECT)),
                 ("never starts TLS", "silent", failed(CURLE_OPERATION_TIMEDOUT)),
                 ("never answers", {"lookup": {"*": {"stall": True}}}, failed(CURLE_OPERATION_TIMEDOUT)),
                 ("name server never answers over UDP", "udp", failed(CURLE_OPERATION_TIMEDOUT)),
                 ("name server never answers over TCP", "tcp", failed(CURLE_OPERATION_TIMEDOUT)),
                 ("name server fails every lookup", "servfail", failed(CURLE_COULDNT_RESOLVE_HOST)),
                 ("name server refuses every lookup", "refused", failed(CURLE_COULDNT_RESOLVE_HOST)),
                 ("a gateway says the server is down", {"lookup": {"*": {"status": 502}}}, answered(502)),
                 ("a gateway says the server is unavailable", {"lookup": {"*": {"status": 503}}}, answered(503)),
                 ("nginx in front of a server that never answers", ("nginx", {"lookup": {"*": {"stall": True}}}),
                  answered(504))]
        for label, server, reason in cases:
            with self.subTest(label):
                sb = self.new_sandbox(variant="short_limits")
                if server == "silent":
                    sb.silent_gitea()
                elif server in ("udp", "tcp", "servfail", "refused"):
                    sb.stuck_dns = server
                elif isinstance(server, tuple):
                    self.require_nginx()
                    sb.behind_nginx()
                    server = server[1]
                    gitea = sb.gitea(token=TOKEN, **server)
                elif server is not None:
                    gitea = sb.gitea(token=TOKEN, **server)
                logins = ("ann", "bob", "cid", "dan", "eve")
                for login in logins:
                    sb.request("gitea", login)
                self.add_gemini("dora", sb)
                res = self.run_admin(sb)
                self.assertEqual((res.returncode, res.stdout), (1, b""))
                lines = res.stderr.decode().splitlines(keepends=True)
                self.assertEqual(len(lines), 4, lines)
                for login, line in zip(logins, lines[:3]):
                    self.assertTrue(line.startswith(f"unable to check for existing account for {login}: "
                                                    + reason(login)), line)
                self.assertEqual(lines[3], "errors encountered during request processing: gave up on the Gitea "
                                           "server after 3 transport failures in a row: 2 requests left for the "
                                           "next run \n")
                self.assertEqual(sb.queue("gitea"), list(logins))
                if isinstance(server, dict):
                    self.assertEqual(gitea.calls(), [("GET", api_path(f"users/{login}")) for login in logins[:3]])
                self.assertEqual(sb.queue("gemini"), [])
                self.assertEqual([m.args for m in sb.mails()], [["dora"]])

    def test_a_failed_second_lookup_counts_toward_giving_up(self):
        # ann's creation never gets its answer and her second lookup none
        # either: two calls that did not reach the server, then bob's lookup
        # is the third in a row, and cid and dan wait.
        sb = self.new_sandbox(variant="short_limits")
        gitea = sb.gitea(token=TOKEN, lookup={"ann": {"status": 404, "times": 1}, "*": {"stall": True}},
                         create={"ann": {"stall": True}})
        logins = ("ann", "bob", "cid", "dan")
        for login in logins:
            sb.request("gitea", login)
        res = self.run_admin(sb)
        self.assertEqual((res.returncode, res.stdout), (1, b""))
        self.assertRegex(res.stderr.decode(), "^"
                         + re.escape(f"unable to create account for ann: POST {api_url('admin/users')}: ")
                         + transport_failure(CURLE_OPERATION_TIMEDOUT) + "\n"
                         + re.escape(f"unable to check for existing account for bob: GET {api_url('users/bob')}: ")
                         + transport_failure(CURLE_OPERATION_TIMEDOUT) + "\n"
                         + re.escape("errors encountered during request processing: gave up on the Gitea server "
                                     "after 3 transport failures in a row: 2 requests left for the next run \n")
                         + "$")
        self.assertEqual(gitea.calls(), [("GET", api_path("users/ann")), ("POST", api_path("admin/users")),
                                         ("GET", api_path("users/ann")), ("GET", api_path("users/bob"))])
        self.assertEqual(sb.queue("gitea"), list(logins))

    def test_connection_closed_before_or_in_the_middle_of_an_answer(self):
        # (case, stand-in script for ann, standard output, standard error
        #  (a regular expression), ann's entry left, ann's creation sent,
        #  ann's account made)
        hung_up = transport_failure(HUNG_UP)
        cases = [
            ("lookup, closed before answering", {"lookup": {"ann": {"close": "before"}}}, b"",
             re.escape(f"unable to check for existing account for ann: GET {api_url('users/ann')}: ") + hung_up + "\n",
             True, False, False),
            # Once the status line and headers are in, the server has answered.
            ("lookup 500, body cut", {"lookup": {"ann": {"status": 500, "body": "internal", "close": "mid"}}},
             b"", re.escape("unable to check for existing account for ann: unexpected response code: 500\n"),
             True, False, False),
            ("lookup 404, body cut", {"lookup": {"ann": {"close": "mid"}}}, b"", "", False, True, True),
            ("creation 201, body cut", {"create": {"ann": {"close": "mid"}}}, b"", "", False, True, True),
            # The part of the refusal's body that arrived is what the debug line shows.
            ("creation 422, body cut", {"create": {"ann": {"status": 422, "body": "0123456789",
                                                           "close": "mid"}}},
             b'DBG "01234"\n',
             re.escape("unable to create account for ann: failed to create user for ann; error code 422\n"),
             True, True, False),
            ("creation, closed before answering", {"create": {"ann": {"close": "before"}}}, b"",
             re.escape(f"unable to create account for ann: POST {api_url('admin/users')}: ") + hung_up + "\n",
             True, True, False),
        ]
        for label, script, stdout, stderr, stays, posted, created in cases:
            with self.subTest(label):
                sb = self.new_sandbox()
                gitea = sb.gitea(token=TOKEN, **script)
                sb.request("gitea", "ann")
                sb.request("gitea", "bob")
                res = self.run_admin(sb)
                self.assertEqual((res.returncode, res.stdout), (0, stdout))
                self.assertRegex(res.stderr.decode(), "^" + stderr + "$")
                self.assertEqual(sb.queue("gitea"), ["ann"] if stays else [])
                self.assertEqual(sorted(gitea.users()), ["ann", "bob"] if created else ["bob"])
                mails = sb.mails()
                self.assertEqual([m.args for m in mails], ([["ann"]] if created else []) + [["bob"]])
                if created:
                    self.assertEqual(mails[0].stdin, gitea_message("ann", gitea.users()["ann"]["password"]))
                # However often the client sent ann's creation, it was one
                # creation with one password.
                posts = set(gitea.creations_for("ann"))
                self.assertEqual(len(posts), 1 if posted else 0, posts)

    def test_huge_refusal_body_is_one_whole_debug_line(self):
        size = 8 * 1024 * 1024
        kept = 1024 * 1024  # the most of a refusal's body that the command keeps
        gitea = self.sb.gitea(token=TOKEN, create={"ann": {"status": 422, "huge": size}})
        self.sb.request("gitea", "ann")
        self.sb.request("gitea", "bob")
        res = self.run_admin(merged=True)
        self.assertEqual(res.returncode, 0)
        error_line = b"unable to create account for ann: failed to create user for ann; error code 422\n"
        # One line, whole, before the error line: nothing of standard error
        # inside it, and nothing of what was kept lost.
        self.assertEqual(len(res.merged), len(b'DBG "') + kept + len(b'"\n') + len(error_line))
        self.assertTrue(res.merged.startswith(b'DBG "xxxx'), res.merged[:20])
        self.assertTrue(res.merged.endswith(b'xxxx"\n' + error_line), res.merged[-120:])
        self.assertEqual(res.merged.count(b"\n"), 2)
        self.assertEqual(res.merged.count(b"x"), kept)
        self.assertEqual(self.sb.queue("gitea"), ["ann"])
        self.assertEqual(sorted(gitea.users()), ["bob"])
        self.assertEqual([m.args for m in self.sb.mails()], [["bob"]])


class MailProgramFaults(Case):
    def test_mail_program_killed_by_a_signal(self):
        gitea = self.sb.gitea(token=TOKEN)
        self.sb.request("gitea", "ann")
        self.add_gemini("dora")
        self.sb.sendmail_mode("signal")
        res = self.run_admin()
        self.assertEqual((res.returncode, res.stdout), (0, b""))
        self.assertEqual(res.stderr,
                         b"failed to send email to ann; reach out manually: "
                         b"failed to send local email: killed by signal 9 (Killed)\n"
                         b"failed to process gemini request for dora: "
                         b"failed to send local email: killed by signal 9 (Killed)\n")
        # The account is made and the link placed; both requests are complete.
        self.assertIn("ann", gitea.users())
        self.assertEqual(os.readlink(self.sb.users_dir / "dora"), sandbox.path_of("HOME_DIR", "dora", "public_gemini"))
        self.assertEqual((self.sb.queue("gitea"), self.sb.queue("gemini")), ([], []))
        # It had read the whole message before it died.
        self.assertEqual([m.stdin for m in self.sb.mails()],
                         [gitea_message("ann", gitea.users()["ann"]["password"]), gemini_message("dora")])

    def test_mail_program_reading_one_byte_at_a_time(self):
        gitea = self.sb.gitea(token=TOKEN)
        self.sb.request("gitea", "ann")
        self.add_gemini("dora")
        self.sb.sendmail_mode("bytewise")
        res = self.run_admin()
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
        self.assertEqual([(m.args, m.stdin) for m in self.sb.mails()],
                         [(["ann"], gitea_message("ann", gitea.users()["ann"]["password"])),
                          (["dora"], gemini_message("dora"))])
        self.assertEqual((self.sb.queue("gitea"), self.sb.queue("gemini")), ([], []))


class QueueFaults(Case):
    def test_entry_withdrawn_after_the_listing_is_still_handled(self):
        # Mailing ann withdraws bob's Gitea request and mailing carl withdraws
        # dora's Gemini request, each after its queue was listed: bob and dora
        # are handled all the same, and removing their entries then fails
        # without a word.
        gitea = self.sb.gitea(token=TOKEN)
        self.sb.request("gitea", "ann")
        self.sb.request("gitea", "bob")
        self.add_gemini("carl")
        self.add_gemini("dora")
        self.sb.withdraw_when_mailing("ann", "gitea", "bob")
        self.sb.withdraw_when_mailing("carl", "gemini", "dora")
        res = self.run_admin()
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
        self.assertEqual(sorted(gitea.users()), ["ann", "bob"])
        mails = self.sb.mails()
        self.assertEqual([m.args for m in mails], [["ann"], ["bob"], ["carl"], ["dora"]])
        self.assertEqual([m.withdrawn for m in mails], [[sandbox.path_of("REQUEST_ROOT", "gitea", "bob")], [],
                                                        [sandbox.path_of("REQUEST_ROOT", "gemini", "dora")], []])
        self.assertEqual(sorted(os.listdir(self.sb.users_dir)), ["carl", "dora"])
        self.assertEqual((self.sb.queue("gitea"), self.sb.queue("gemini")), ([], []))

    def test_entries_withdrawn_after_the_listing_still_use_their_filers_share(self):
        # A filer who removes her own entries once the run has listed them
        # (here as the first member's mail goes out) is charged for each as
        # the listing saw it: in the journal the lines of her share, then one
        # that counts exactly the rest. Each queue's count comes as that
        # queue ends, so the Gemini queue's is before the line of a run whose
        # Gitea queue failed as a whole.
        share = self.sb.setting("JOURNAL_FAILURES_PER_FILER")
        junk = ["junk%02d" % i for i in range(share + 3)]
        count = ("<4>3 more {} requests filed by root-admin (uid %d) failed: the journal gets the lines of the first "
                 "%d of a filer's failed requests in a run\n" % (self.admin.uid, share))
        for queue in ("gemini", "gitea"):
            with self.subTest(queue):
                sb = self.new_sandbox()
                if queue == "gitea":
                    gitea = sb.gitea(token=TOKEN, create={name: {"status": 422} for name in junk})
                    sb.request("gitea", "alice")
                else:
                    self.add_gemini("alice", sb)
                for name in junk:
                    sb.request(queue, name)
                    sb.withdraw_when_mailing("alice", queue, name)
                res = self.run_admin(sb, journal_stream=True, token=TOKEN if queue == "gitea" else None)
                self.assertEqual(len(sb.mails()[0].withdrawn), len(junk))
                if queue == "gitea":
                    self.assertEqual((res.returncode, res.stdout), (0, b'DBG ""\n' * share))
                    self.assertEqual(res.stderr.decode(), "".join(
                        f"<4>unable to create account for {name}: failed to create user for {name}; error code 422\n"
                        for name in junk[:share]) + count.format("gitea"))
                    self.assertEqual(len(gitea.creations_for(junk[-1])), 1)
                else:
                    self.assertEqual((res.returncode, res.stdout), (1, b""))
                    self.assertEqual(res.stderr.decode(), "".join(
                        f"<4>failed to process gemini request for {name}: public_gemini missing for {name}\n"
                        for name in junk[:share]) + count.format("gemini")
                        + "<3>errors encountered during request processing: need GITEA_TOKEN \n")
                self.assertEqual(sb.queue(queue), [])

    def test_an_entry_whose_status_cannot_be_read_is_still_a_request(self):
        # A member mounts a FUSE file system of her own on her entries: root's
        # lstat of them fails with "Permission denied" and they cannot be
        # removed. Nobody else's request waits for that: each such entry is
        # handled as its name says and stays, and the queues go on.
        why = sandbox.fuse_available()
        if why:
            print("skipped: FUSE case: " + why, file=sys.stderr)
            self.skipTest(why)
        sb = self.new_sandbox(denying_mounts=(sandbox.path_of("REQUEST_ROOT", "gitea", "zz-m"),
                                              sandbox.path_of("REQUEST_ROOT", "gemini", "zz-m")))
        gitea = sb.gitea(token=TOKEN)
        sb.add_member("zz-m", 1101, 100, member_folders=True)
        for kind in ("gitea", "gemini"):
            sb.request(kind, "zz-m", kind_of_entry="dir")
        sb.request("gitea", "ann")
        self.add_gemini("bob", sb)
        res = self.run_admin(sb)
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
        self.assertEqual(sorted(gitea.users()), ["ann", "zz-m"])
        self.assertEqual([m.args for m in sb.mails()], [["ann"], ["zz-m"], ["bob"], ["zz-m"]])
        self.assertEqual(sorted(os.listdir(sb.users_dir)), ["bob", "zz-m"])
        # Her entries stay, the mount point being busy; the others are gone.
        self.assertEqual((sb.queue("gitea"), sb.queue("gemini")), (["zz-m"], ["zz-m"]))

    def test_queues_where_nothing_can_be_removed(self):
        sb = self.new_sandbox(readonly_queues=("gitea", "gemini"))
        gitea = sb.gitea(token=TOKEN, users=["carol"])
        sb.request("gitea", "ann")
        sb.request("gitea", "carol")
        self.add_gemini("dora", sb)
        before = (sb.queue("gitea"), sb.queue("gemini"))
        res = self.run_admin(sb)
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
        self.assertEqual((sb.queue("gitea"), sb.queue("gemini")), before)
        self.assertEqual([m.args for m in sb.mails()], [["ann"], ["dora"]])

        # The next run finds them again: ann's account is there now, so no
        # second Gitea mail; the Gemini mail goes out again.
        res = self.run_admin(sb)
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
        self.assertEqual((sb.queue("gitea"), sb.queue("gemini")), before)
        self.assertEqual([m.args for m in sb.mails()], [["ann"], ["dora"], ["dora"]])
        # Each account found is looked for among the organisations as well.
        self.assertEqual(gitea.calls(),
                         [("GET", api_path("users/ann")), ("POST", api_path("admin/users")),
                          ("GET", api_path("users/carol")), ("GET", api_path("orgs/carol"))]
                         + [("GET", api_path("users/ann")), ("GET", api_path("orgs/ann")),
                            ("GET", api_path("users/carol")), ("GET", api_path("orgs/carol"))])

    def test_missing_links_folder(self):
        for label, up in (("users folder", 0), ("whole gemini home", 1)):
            with self.subTest(label):
                sb = self.new_sandbox()
                missing = (sb.users_dir, sb.users_dir.parent)[up]
                os.rename(missing, sb.dir / "gone")
                self.add_gemini("dora", sb)
                sb.request("gemini", "eve")  # no public_gemini: that check comes first
                res = self.run_admin(sb)
                self.assertEqual((res.returncode, res.stdout), (0, b""))
                self.assertEqual(res.stderr,
                                 b"failed to process gemini request for dora: failed to link public_gemini "
                                 b"for dora: open " + sandbox.fixed("GEMINI_USERS_DIR").encode() + b": No such file or directory\n"
                                 b"failed to process gemini request for eve: public_gemini missing for eve\n")
                self.assertFalse(os.path.lexists(missing))
                self.assertEqual(sb.mails(), [])
                self.assertEqual(sb.queue("gemini"), [])


class CallerInManyGroups(Case):
    ADMIN = False

    def test_caller_in_a_thousand_groups(self):
        # (case, admin group listed after the caller's thousand groups?,
        #  members listed in the admin group besides the caller, admitted?)
        cases = [("admin last of 1001", True, 0, True),
                 ("admin not among 1000", False, 0, False),
                 ("admin group listing 3000 members", True, 3000, True)]
        for label, in_admin, crowd, admitted in cases:
            with self.subTest(label):
                sb = self.new_sandbox()
                for i in range(1000):
                    sb.add_group(f"g{i:04}", 2000 + i, ["ann"])
                sb.add_group("admin", 900, (["ann"] if in_admin else []) + [f"m{i}" for i in range(crowd)])
                sb.add_member("ann", 1001, 100, member_folders=True)
                sb.request("gemini", "ann")
                res = self.run_command("ann", sb)
                if admitted:
                    self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
                    self.assertEqual(sb.queue("gemini"), [])
                    self.assertEqual([m.args for m in sb.mails()], [["ann"]])
                else:
                    self.assertEqual((res.returncode, res.stderr), (1, b"must be a bramlet admin\n"))
                    self.assertEqual(sb.queue("gemini"), ["ann"])
                    self.assertEqual(sb.mails(), [])


if __name__ == "__main__":
    sandbox.main()
