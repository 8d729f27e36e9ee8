"""Gitea requests end to end: the command against the HTTPS stand-in, reached
under its real host name, with the recording mail program.

The rules for single requests (existing account, failed lookup, refused
creation, failed mail, byte order) are pinned by the Gitea processor's unit
table; here is what only the real binary shows: the requests as the server
receives them, the trust store, the run's report and exit status, both
queues in one run."""

import json
import os
import re
import unittest

import sandbox
import standin_lib
from mails import gitea_message
from sandbox import CURLE_PEER_FAILED_VERIFICATION, api_path, api_url, mail_domain, transport_failure

TOKEN = "s3cr3t-admin-token"


class GiteaRequests(sandbox.SandboxCase):
    TOKEN = TOKEN

    def test_new_account_is_created_and_mailed(self):
        gitea = self.sb.gitea(token=TOKEN, users=["carol"])
        self.sb.request("gitea", "dave")
        res = self.run_admin()
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
        self.assertEqual(self.sb.queue("gitea"), [])

        lookup, create = gitea.requests()
        self.assertEqual((lookup["method"], lookup["path"]), ("GET", api_path("users/dave")))
        self.assertEqual((create["method"], create["path"]), ("POST", api_path("admin/users")))
        for req in (lookup, create):
            self.assertEqual(standin_lib.header_values(req, "Authorization"), [f"token {TOKEN}"])
            self.assertEqual(standin_lib.header_values(req, "Content-Type"), ["application/json"])
        self.assertEqual(standin_lib.body(lookup), b"")

        account = gitea.users()["dave"]
        self.assertEqual(account["email"], f"dave@{mail_domain()}")
        self.assertEqual((account["full_name"], account["login_name"]), ("dave", "dave"))
        self.assertEqual((account["must_change_password"], account["send_notify"],
                          account["source_id"]), (True, False, 0))
        payload = standin_lib.body(create)
        # Spelt as Gitea documents the keys: its binding after 1.25 (the
        # stand-in's here) matches them in exact case.
        self.assertEqual(list(json.loads(payload)), ["email", "full_name", "login_name",
                                                     "must_change_password", "password",
                                                     "send_notify", "username", "source_id"])

        # The password in the mail is the one the server received.
        mails = self.sb.mails()
        self.assertEqual([m.args for m in mails], [["dave"]])
        self.assertEqual(mails[0].stdin, gitea_message("dave", account["password"]))
        # Mailed while the stop signals are held back: the mail program, and
        # the delivery it may leave running, must not inherit that hold.
        self.assertEqual((mails[0].blocked, mails[0].ignored & {1, 2, 13, 15}), (set(), set()))
        # Both calls of the run share one TLS connection.
        self.assertEqual(len(gitea.connections()), 1)

    def test_renamed_login_counts_as_existing(self):
        gitea = self.sb.gitea(token=TOKEN, users=["caroline"], renamed={"carol": "caroline"})
        self.sb.request("gitea", "carol")
        res = self.run_admin()
        self.assertEqual((res.returncode, res.stderr), (0, b""))
        self.assertEqual(self.sb.queue("gitea"), [])
        # The account is looked for among the organisations under its new name.
        self.assertEqual([r["path"] for r in gitea.requests()],
                         [api_path("users/carol"), api_path("users/caroline"), api_path("orgs/caroline")])

    def test_an_organisations_name_is_not_a_members_account(self):
        # Gitea answers the lookup of an organisation's name (or a bot's)
        # with 200, as for a member: GET orgs/NAME, for the login the lookup
        # named, tells them apart, whatever the server's explore settings.
        # (case, the stand-in's state, the request, its line or None when the
        # request ends in silence, the organisation looked for)
        cases = [
            ("an organisation, in another case", {"orgs": ["team"]}, "Team",
             "unable to create account for Team: the name is taken by an organisation on the Gitea server\n",
             "team"),
            ("a member", {"users": ["carol"]}, "carol", None, "carol"),
            ("a member, the users page turned off", {"users": ["carol"], "users_page_disabled": True}, "carol",
             None, "carol"),
            # A bot is no organisation: its name is taken, as a member's is.
            ("a bot account", {"bots": ["ci"]}, "ci", None, "ci"),
            # A token without read:organization: no name can be told apart.
            ("the README's old scopes", {"users": ["carol"], "token_scopes": ["write:admin", "read:user"]}, "carol",
             "unable to check for existing account for carol: unexpected response code: 403\n", "carol"),
            ("the organisation check fails", {"users": ["carol"], "org": {"*": {"status": 500}}}, "carol",
             "unable to check for existing account for carol: unexpected response code: 500\n", "carol"),
        ]
        for label, script, login, line, org in cases:
            with self.subTest(label):
                sb = self.new_sandbox()
                state = dict(script)
                gitea = sb.gitea(token=TOKEN, users=state.pop("users", ()), **state)
                sb.request("gitea", login)
                res = self.run_admin(sb)
                self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", (line or "").encode()))
                self.assertEqual(gitea.calls(), [("GET", api_path(f"users/{login}")), ("GET", api_path(f"orgs/{org}"))])
                self.assertEqual(sb.queue("gitea"), [login] if line else [])
                self.assertEqual(sb.mails(), [])

    def test_a_lookup_answer_that_names_no_account_is_none(self):
        # Gitea routes users/search to its user search, so a member named
        # "search" is answered with a list, 200: that and every other answer
        # that is no object with a login name no account, and she gets hers.
        cases = [("a member named search", {}, "search"),
                 ("an object without a login", {"lookup": {"*": {"status": 200, "body": '{"id":7}'}}}, "ann"),
                 ("a login that is no string", {"lookup": {"*": {"status": 200, "body": '{"login":7}'}}}, "ann"),
                 ("no JSON at all", {"lookup": {"*": {"status": 200, "body": "<html>"}}}, "ann")]
        for label, script, login in cases:
            with self.subTest(label):
                sb = self.new_sandbox()
                gitea = sb.gitea(token=TOKEN, users=["carol"], **script)
                sb.request("gitea", login)
                res = self.run_admin(sb)
                self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
                self.assertEqual(gitea.calls(), [("GET", api_path(f"users/{login}")), ("POST", api_path("admin/users"))])
                self.assertEqual(sb.queue("gitea"), [])
                self.assertEqual([m.stdin for m in sb.mails()],
                                 [gitea_message(login, gitea.users()[login]["password"])])

    def test_creation_keys_bound_in_exact_case(self):
        # Against the binding of Gitea up to 1.25, which matches keys in any
        # case, as against the one after it: one creation, with every field.
        for exact in (False, True):
            with self.subTest(exact_keys=exact):
                sb = self.new_sandbox()
                gitea = sb.gitea(token=TOKEN, exact_keys=exact)
                sb.request("gitea", "dave")
                res = self.run_admin(sb)
                self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
                account = gitea.users()["dave"]
                self.assertEqual((account["email"], account["full_name"], account["login_name"]),
                                 (f"dave@{mail_domain()}", "dave", "dave"))
                self.assertEqual([m.stdin for m in sb.mails()], [gitea_message("dave", account["password"])])

    def test_the_tokens_conditions(self):
        # The README's token: the scopes write:admin, read:user and
        # read:organization (or "all", the web form's resource access), an
        # active site admin as its owner who need not change their password.
        # Without one of them Gitea refuses, and the request stays with a line
        # that shows the refusal. (What a token without read:organization
        # gets is in the organisations' test.)
        def refused_creation(message, url=True):
            answer = {"message": message, "url": "https://git.bramlet.example/api/swagger"}
            if not url:
                del answer["url"]
            body = json.dumps(answer, separators=(",", ":"))
            return ('DBG "' + body.replace('"', '\\"') + '\\n"\n',
                    "unable to create account for dave: failed to create user for dave; error code 403\n")
        lookup_refused = ("", "unable to check for existing account for dave: unexpected response code: 403\n")
        cases = [
            ("the README's scopes", {"token_scopes": ["write:admin", "read:user", "read:organization"]}, None),
            ("every scope", {"token_scopes": ["all"]}, None),
            ("no scope at all", {"token_scopes": []}, lookup_refused),
            ("no read:user", {"token_scopes": ["write:admin"]}, lookup_refused),
            ("no write:admin", {"token_scopes": ["read:user"]}, refused_creation(
                "token does not have at least one of required scope(s), required=[write:admin], "
                "token scope=read:user")),
            ("an owner who is no site admin", {"owner": {"admin": False}},
             refused_creation("user should be the site admin")),
            ("an owner who must change their password", {"owner": {"must_change_password": True}},
             lookup_refused),
            # Past a lookup that answers without asking (a proxy's cache,
            # say), the creation's refusal names the page where to change it.
            ("an owner who must change their password, the lookup answered",
             {"owner": {"must_change_password": True}, "lookup": {"*": {"status": 404}}},
             refused_creation("You must change your password. Change it at: "
                              "https://git.bramlet.example//user/change_password", url=False)),
            ("an owner not activated", {"owner": {"active": False}}, lookup_refused),
        ]
        for label, script, refusal in cases:
            with self.subTest(label):
                sb = self.new_sandbox()
                gitea = sb.gitea(token=TOKEN, **script)
                sb.request("gitea", "dave")
                res = self.run_admin(sb)
                if refusal is None:
                    self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
                    self.assertEqual((list(gitea.users()), sb.queue("gitea"), len(sb.mails())), (["dave"], [], 1))
                else:
                    out, err = refusal
                    self.assertEqual((res.returncode, res.stdout, res.stderr), (0, out.encode(), err.encode()))
                    self.assertEqual((list(gitea.users()), sb.queue("gitea"), sb.mails()), ([], ["dave"], []))

    def test_missing_token(self):
        for token in (None, ""):
            with self.subTest(token=token):
                sb = self.new_sandbox()
                gitea = sb.gitea(token=TOKEN)
                sb.add_member("alice", 1001, 1001, member_folders=True)
                sb.request("gitea", "alice")
                sb.request("gemini", "alice")
                res = self.run_admin(sb, token=token)
                self.assertEqual(res.returncode, 1)
                self.assertEqual(res.stderr,
                                 b"errors encountered during request processing: need GITEA_TOKEN \n")
                self.assertEqual(sb.queue("gitea"), ["alice"])
                self.assertEqual(gitea.requests(), [])
                # The Gemini processor still ran.
                self.assertEqual(sb.queue("gemini"), [])
                self.assertEqual([m.stdin[:16] for m in sb.mails()], [b"Subject: gemini\n"])

    def test_unlistable_gitea_queue_does_not_stop_gemini(self):
        (self.sb.requests / "gitea").rmdir()
        (self.sb.requests / "gitea").write_text("not a directory")
        self.sb.gitea(token=TOKEN)
        self.sb.add_member("alice", 1001, 100, member_folders=True)
        self.sb.request("gemini", "alice")
        res = self.run_admin()
        self.assertEqual(res.returncode, 1)
        self.assertEqual(res.stderr, b"errors encountered during request processing: open "
                                     + sandbox.path_of("REQUEST_ROOT", b"gitea") + b": Not a directory \n")
        self.assertEqual(self.sb.queue("gemini"), [])

    def test_wrong_token_is_a_failed_lookup(self):
        # Past a lookup that answers without asking, the creation's refusal
        # shows Gitea's own words.
        self.sb.gitea(token="another-token", lookup={"bob": {"status": 404}})
        self.sb.request("gitea", "ann")
        self.sb.request("gitea", "bob")
        res = self.run_admin()
        self.assertEqual(res.returncode, 0)
        self.assertEqual(res.stdout, b'DBG "{\\"message\\":\\"invalid username, password or token\\",'
                                     b'\\"url\\":\\"https://git.bramlet.example/api/swagger\\"}\\n"\n')
        self.assertEqual(res.stderr,
                         b"unable to check for existing account for ann: unexpected response code: 401\n"
                         b"unable to create account for bob: failed to create user for bob; error code 401\n")
        self.assertEqual(self.sb.queue("gitea"), ["ann", "bob"])

    def test_refused_creation_stays_and_gets_a_new_password_next_run(self):
        refusal = {"status": 422, "body": '{"message":"[Username]: invalid username","url":"x"}\n'}
        gitea = self.sb.gitea(token=TOKEN, create={"eve": refusal})
        self.sb.request("gitea", "eve")
        res = self.run_admin(merged=True)
        self.assertEqual(res.returncode, 0)
        self.assertEqual(
            res.merged,
            b'DBG "{\\"message\\":\\"[Username]: invalid username\\",\\"url\\":\\"x\\"}\\n"\n'
            b"unable to create account for eve: failed to create user for eve; error code 422\n")
        self.assertEqual(self.sb.queue("gitea"), ["eve"])
        self.assertEqual(self.sb.mails(), [])

        # Next run, the server accepts; the password is a new one.
        first = json.loads(standin_lib.body(gitea.requests()[1]))["password"]
        state = gitea.state()
        del state["create"]
        gitea.set_state(state)
        gitea.clear_log()
        res = self.run_admin()
        self.assertEqual((res.returncode, res.stderr), (0, b""))
        second = gitea.users()["eve"]["password"]
        self.assertNotEqual(first, second)
        self.assertEqual(self.sb.mails()[0].stdin, gitea_message("eve", second))
        self.assertEqual(self.sb.queue("gitea"), [])

    def test_unremovable_entry_is_found_again_without_a_second_mail(self):
        gitea = self.sb.gitea(token=TOKEN)
        entry = self.sb.request("gitea", "hal", kind_of_entry="dir")
        (entry / "keep").write_text("x")
        self.assertEqual(self.run_admin().stderr, b"")
        self.assertEqual(len(self.sb.mails()), 1)
        self.assertEqual(self.sb.queue("gitea"), ["hal"])
        res = self.run_admin()
        self.assertEqual((res.returncode, res.stderr), (0, b""))
        self.assertEqual(len(self.sb.mails()), 1)
        self.assertEqual([(r["method"], r["path"].partition("?")[0]) for r in gitea.requests()],
                         [("GET", api_path("users/hal")), ("POST", api_path("admin/users")),
                          ("GET", api_path("users/hal")), ("GET", api_path("orgs/hal"))])

    @unittest.skipUnless(os.geteuid() == 0, "making an entry owned by someone else needs root")
    def test_request_filed_by_someone_else_is_acted_on(self):
        gitea = self.sb.gitea(token=TOKEN)
        os.lchown(self.sb.request("gitea", "alice"), 5555, 5555)
        res = self.run_admin()
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
        mails = self.sb.mails()
        self.assertEqual([m.args for m in mails], [["alice"]])
        self.assertEqual(mails[0].stdin, gitea_message("alice", gitea.users()["alice"]["password"]))
        self.assertEqual(self.sb.queue("gitea"), [])

    def test_untrusted_server_is_a_transport_failure(self):
        gitea = self.sb.gitea(token=TOKEN)
        # Trust a CA other than the one that signed the stand-in's certificate.
        other = standin_lib.make_test_tls(str(self.sb.state / "other-ca"))
        gitea.tls = dict(gitea.tls, ca_cert=other["ca_cert"])
        self.sb.request("gitea", "ivy")
        res = self.run_admin()
        self.assertEqual(res.returncode, 0)
        self.assertRegex(res.stderr.decode(),
                         "^" + re.escape(f"unable to check for existing account for ivy: GET {api_url('users/ivy')}: ")
                         + transport_failure(CURLE_PEER_FAILED_VERIFICATION) + "\n$")
        self.assertEqual(self.sb.queue("gitea"), ["ivy"])
        self.assertEqual(gitea.requests(), [])

    def test_gitea_then_gemini_in_one_run(self):
        gitea = self.sb.gitea(token=TOKEN, users=["carol"])
        self.sb.add_member("alice", 1001, 100, member_folders=True)
        for name in ("dave", "carol"):
            self.sb.request("gitea", name)
        self.sb.request("gemini", "alice")
        res = self.run_admin()
        self.assertEqual((res.returncode, res.stderr), (0, b""))
        self.assertEqual([(m.args, m.stdin.split(b"\n")[0]) for m in self.sb.mails()],
                         [(["dave"], b"Subject: gitea"), (["alice"], b"Subject: gemini")])
        self.assertEqual(os.readlink(self.sb.users_dir / "alice"), sandbox.path_of("HOME_DIR", "alice", "public_gemini"))
        self.assertEqual((self.sb.queue("gitea"), self.sb.queue("gemini")), ([], []))
        self.assertEqual(len(gitea.connections()), 1)

    def test_in_the_journal_a_filers_refused_creations_past_their_share_are_counted(self):
        # One filer's requests the server refuses, and past the filer's share
        # of the journal one whose mail fails: the refusals' answers and
        # lines stop at the share, the line that asks the admin to reach the
        # member stays, and the count comes last.
        share = self.sb.setting("JOURNAL_FAILURES_PER_FILER")
        refused = ["junk%02d" % i for i in range(share + 2)]
        gitea = self.sb.gitea(token=TOKEN, create={name: {"status": 422} for name in refused})
        for name in refused + ["zed"]:
            self.sb.request("gitea", name)
        self.sb.sendmail_mode("fail")
        res = self.run_admin(journal_stream=True)
        shown = refused[:share]
        self.assertEqual(res.returncode, 0)
        self.assertEqual(res.stdout, b'DBG ""\n' * share)
        self.assertEqual(res.stderr.splitlines(), [
            *(b"<4>unable to create account for %s: failed to create user for %s; error code 422" % (n, n)
              for n in (name.encode() for name in shown)),
            b"<3>failed to send email to zed; reach out manually: failed to send local email: exit status 1",
            b"<4>2 more gitea requests filed by root-admin (uid %d) failed: the journal gets the lines of the "
            b"first %d of a filer's failed requests in a run" % (self.admin.uid, share)])
        self.assertEqual(self.sb.queue("gitea"), refused)
        self.assertEqual(sorted(gitea.users()), ["zed"])


if __name__ == "__main__":
    sandbox.main()
