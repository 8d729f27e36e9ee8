#!/usr/bin/python3
"""Checks that the Gitea stand-in behaves as the tests relying on it expect:
Gitea-like answers, scripted misbehaviour, the request log and its lifetime."""

import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standin_lib as sl  # noqa: E402

TOKEN = "s3cret-token"


class StandinTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = sl.temp_workdir()
        cls.tls = sl.make_test_tls(cls.dir)
        cls.gitea = sl.Standin(cls.dir, cls.tls["cert"], cls.tls["key"]).start()
        cls.ctx = ssl.create_default_context(cafile=cls.tls["ca_cert"])

    @classmethod
    def tearDownClass(cls):
        cls.gitea.stop()
        shutil.rmtree(cls.dir)

    def setUp(self):
        self.gitea.set_state({"token": TOKEN, "users": {"alice": {}}, "renamed": {"oldbob": "alice"}})
        self.gitea.clear_log()

    def connect(self, timeout=10):
        return http.client.HTTPSConnection("127.0.0.1", self.gitea.port, context=self.ctx, timeout=timeout)

    def call(self, method, path, body=None, headers=None, conn=None):
        own = conn is None
        conn = conn or self.connect()
        hdrs = {"Authorization": "token " + TOKEN, "Content-Type": "application/json"}
        hdrs.update(headers or {})
        hdrs = {k: v for k, v in hdrs.items() if v is not None}
        try:
            conn.request(method, path, body=body, headers=hdrs)
            resp = conn.getresponse()
            data = resp.read()
        except BaseException:
            conn.close()
            raise
        if own:
            conn.close()
        return resp.status, resp, data

    def create(self, payload, **kw):
        return self.call("POST", "/api/v1/admin/users", json.dumps(payload).encode(), **kw)

    def test_lookup_answers_like_gitea(self):
        cases = [
            ("/api/v1/users/alice", {}, 200),
            ("/api/v1/users/ALICE", {}, 200),  # logins match without regard to case
            ("/api/v1/users/bob", {}, 404),
            ("/api/v1/users/alice", {"Authorization": None}, 401),
            ("/api/v1/users/alice", {"Authorization": "token wrong"}, 401),
            ("/api/v1/users/alice", {"Authorization": "Token " + TOKEN}, 401),  # "token" is lowercase only
            ("/api/v1/users/alice", {"Authorization": "Bearer " + TOKEN}, 200),
            ("/api/v1/users/alice/keys", {}, 404),
        ]
        for path, headers, status in cases:
            with self.subTest(path=path, headers=headers):
                got, _, data = self.call("GET", path, headers=headers)
                self.assertEqual(got, status, data)
        _, _, data = self.call("GET", "/api/v1/users/bob")
        self.assertEqual(data, b'{"message":"user redirect does not exist [name: bob]",'
                               b'"url":"https://git.bramlet.example/api/swagger"}\n')
        status, resp, _ = self.call("GET", "/api/v1/users/OldBob")
        self.assertEqual((status, resp.getheader("Location")), (307, "/api/v1/users/alice"))

    def test_lookup_decodes_the_segment_once(self):
        self.gitea.set_state({"token": TOKEN, "users": ["a?b #%", "x\ufffdy"]})
        for path in ("/api/v1/users/a%3Fb%20%23%25", "/api/v1/users/x%FFy"):
            with self.subTest(path=path):
                self.assertEqual(self.call("GET", path)[0], 200)
        self.assertEqual([r["path"] for r in self.gitea.requests()],
                         ["/api/v1/users/a%3Fb%20%23%25", "/api/v1/users/x%FFy"])

    def test_create_decodes_keys_without_case_and_keeps_the_account(self):
        payload = {"Email": "dave@bramlet.example", "full_name": "dave", "login_name": "dave",
                   "must_change_password": True, "Password": "pw <&> ?5K", "send_notify": False,
                   "Username": "dave", "source_id": 0}
        status, _, data = self.create(payload)
        self.assertEqual(status, 201, data)
        user = self.gitea.state()["users"]["dave"]
        self.assertEqual(user["password"], "pw <&> ?5K")
        self.assertEqual(user["email"], "dave@bramlet.example")
        self.assertIs(user["must_change_password"], True)
        # A later run sees the account, under any case.
        self.assertEqual(self.call("GET", "/api/v1/users/Dave")[0], 200)
        status, _, data = self.create(dict(payload, Username="DAVE", Email="d2@bramlet.example"))
        self.assertEqual(status, 422)
        self.assertEqual(data, b'{"message":"user already exists [name: DAVE]",'
                               b'"url":"https://git.bramlet.example/api/swagger"}\n')

    def test_answers_that_follow_the_servers_settings(self):
        # What Gitea answers where its admin chose so: a binding that matches
        # the creation's keys exactly (after 1.25), the users page turned
        # off, bot accounts and organisations beside members, a token not
        # found, an owner who must change their password.
        swagger = "https://git.bramlet.example/api/swagger"
        self.gitea.set_state({"token": TOKEN, "users": ["alice"], "orgs": ["team"], "bots": ["ci"],
                              "exact_keys": True, "users_page_disabled": True})
        capitals = {"Email": "dan@bramlet.example", "Username": "dan", "Password": "long enough"}
        lower = {key.lower(): value for key, value in capitals.items()}
        cases = [
            ("POST", capitals, 422, {"message": "[Username]: Required", "url": swagger}),
            ("POST", lower, 201, None),
            ("POST", dict(lower, username="CI", email="ci@bramlet.example"), 422,
             {"message": "user already exists [name: CI]", "url": swagger}),
            ("/api/v1/users/search?q=alice", None, 404,
             {"errors": None, "message": "The target couldn't be found.", "url": swagger}),
            ("/api/v1/users/ci", None, 200, None),
            ("/api/v1/users/Team", None, 200, None),
            ("/api/v1/orgs/TEAM", None, 200, None),
            ("/api/v1/orgs/ci", None, 404,
             {"errors": ["org does not exist [id: 0, name: ci]"], "message": "GetOrgByName", "url": swagger}),
            ("/api/v1/orgs/alice", None, 404, None),
        ]
        for what, payload, status, answer in cases:
            with self.subTest(what, payload=payload):
                got, _, data = self.create(payload) if what == "POST" else self.call("GET", what)
                self.assertEqual(got, status, data)
                if answer is not None:
                    self.assertEqual(json.loads(data), answer)
        self.assertEqual(sorted(self.gitea.state()["users"]), ["alice", "dan"])
        _, _, data = self.call("GET", "/api/v1/users/alice", headers={"Authorization": "token wrong"})
        self.assertEqual(json.loads(data), {"message": "invalid username, password or token", "url": swagger})
        self.gitea.set_state({"token": TOKEN, "users": ["alice"], "owner": {"must_change_password": True}})
        status, _, data = self.call("GET", "/api/v1/orgs/team")
        self.assertEqual((status, data), (403, b'{"message":"You must change your password. Change it at: '
                                               b'https://git.bramlet.example//user/change_password"}\n'))

    def test_create_refuses_what_gitea_refuses(self):
        good = {"Email": "erin@bramlet.example", "Username": "erin", "Password": "long enough"}
        cases = [
            ({"Content-Type": "text/plain"}, good, 422),
            ({"Content-Type": None}, good, 422),
            ({}, dict(good, Username=".erin"), 422),
            ({}, dict(good, Username="zo\u00eb"), 422),
            ({}, dict(good, Username="api"), 422),
            ({}, dict(good, Email=""), 422),
            ({}, dict(good, Password="short"), 400),
            ({"Authorization": "token nope"}, good, 401),
        ]
        for headers, payload, status in cases:
            with self.subTest(headers=headers, payload=payload):
                self.assertEqual(self.create(payload, headers=headers)[0], status)
        self.assertNotIn("erin", self.gitea.state()["users"])
        self.assertEqual(self.call("POST", "/api/v1/admin/users", b"{not json")[0], 422)

    def test_scripted_answers(self):
        self.gitea.set_state({
            "token": TOKEN, "users": {"alice": {}},
            "lookup": {
                "teapot": {"status": 418, "body": "short and stout", "headers": [["X-Extra", "1"]]},
                "moved": {"location": "https://127.0.0.2:1/api/v1/users/moved"},
                "big": {"status": 200, "huge": 3000000},
                "pieces": {"status": 200, "huge": 3000001, "chunk": 1000},
                "slow": {"delay": 0.2},
                "*": {"status": 500, "body_b64": "/w=="},
            },
            "create": {"carol": {"status": 200, "body": "{}\n"}},
        })
        status, resp, data = self.call("GET", "/api/v1/users/teapot")
        self.assertEqual((status, data, resp.getheader("X-Extra")), (418, b"short and stout", "1"))
        status, resp, _ = self.call("GET", "/api/v1/users/moved")
        self.assertEqual((status, resp.getheader("Location")), (307, "https://127.0.0.2:1/api/v1/users/moved"))
        status, _, data = self.call("GET", "/api/v1/users/big")
        self.assertEqual((status, len(data), set(data)), (200, 3000000, {ord("x")}))
        status, _, data = self.call("GET", "/api/v1/users/pieces")
        self.assertEqual((status, len(data), set(data)), (200, 3000001, {ord("x")}))
        self.assertEqual(self.call("GET", "/api/v1/users/slow")[0], 404)  # default answer after the delay
        self.assertEqual(self.call("GET", "/api/v1/users/anyone")[:3:2], (500, b"\xff"))
        self.assertEqual(self.create({"Username": "carol", "Email": "c@x", "Password": "12345678"})[0], 200)
        self.assertNotIn("carol", self.gitea.state()["users"])

    def test_scripted_misbehaviour(self):
        self.gitea.set_state({"token": TOKEN, "users": {"alice": {}}, "lookup": {
            "stall": {"stall": True}, "before": {"close": "before"},
            "mid": {"close": "mid", "status": 200, "body": "0123456789"}}})
        with self.assertRaises((socket.timeout, TimeoutError)):
            self.call("GET", "/api/v1/users/stall", conn=self.connect(timeout=1))
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError, ssl.SSLError)):
            self.call("GET", "/api/v1/users/before")
        with self.assertRaises((http.client.IncompleteRead, ConnectionError, ssl.SSLError)):
            self.call("GET", "/api/v1/users/mid")

    def raw_exchange(self, request, timeout=5):
        """Sends request bytes on a new connection; returns what came back
        until the server closed, and whether it closed (False: it went quiet
        for timeout seconds)."""
        with socket.create_connection(("127.0.0.1", self.gitea.port), timeout=10) as raw:
            with self.ctx.wrap_socket(raw, server_hostname="localhost") as conn:
                conn.sendall(request)
                conn.settimeout(timeout)
                got = b""
                try:
                    while True:
                        data = conn.recv(65536)
                        if not data:
                            return got, True
                        got += data
                except (socket.timeout, TimeoutError):
                    return got, False
                except (ConnectionError, ssl.SSLError):
                    return got, True

    def test_answers_broken_off_inside_the_head(self):
        self.gitea.set_state({"token": TOKEN, "users": {"alice": {}}, "lookup": {
            "status": {"close": "status"}, "headers": {"close": "headers"},
            "stall": {"stall": "headers"}}})
        cases = [("status", True), ("headers", True), ("stall", False)]
        for login, closes in cases:
            with self.subTest(login):
                got, closed = self.raw_exchange(
                    b"GET /api/v1/users/%s HTTP/1.1\r\nHost: x\r\nAuthorization: token %s\r\n\r\n"
                    % (login.encode(), TOKEN.encode()), timeout=1)
                self.assertEqual(closed, closes)
                self.assertTrue(got.startswith(b"HTTP/1.1 404 Not Found\r\n"), got)
                self.assertTrue(got.endswith(b"\r\n"), got)
                self.assertNotIn(b"\r\n\r\n", got)
                self.assertEqual(b"Content-Length" in got, login != "status", got)

    def test_lost_answers_after_the_request_was_acted_on(self):
        payload = {"Email": "dan@bramlet.example", "Username": "dan", "Password": "long enough"}
        for how, closes in (("after", True), ("stall", False)):
            with self.subTest(how):
                script = {"close": "after"} if how == "after" else {"stall": "after"}
                self.gitea.set_state({"token": TOKEN, "users": {}, "create": {"dan": dict(script, times=1)}})
                body = json.dumps(payload).encode()
                got, closed = self.raw_exchange(
                    b"POST /api/v1/admin/users HTTP/1.1\r\nHost: x\r\nAuthorization: token %s\r\n"
                    b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                    % (TOKEN.encode(), len(body), body), timeout=1)
                self.assertEqual((got, closed), (b"", closes))
                state = self.gitea.state()
                self.assertEqual(state["users"]["dan"]["password"], "long enough")
                # Used up: the next creation gets the ordinary answer.
                self.assertEqual(state["create"]["dan"]["times"], 0)
                status, _, data = self.create(payload)
                self.assertEqual(status, 422, data)

    def test_a_used_up_script_gives_way_to_the_catch_all(self):
        self.gitea.set_state({"token": TOKEN, "users": {"alice": {}},
                              "lookup": {"bob": {"status": 201, "times": 2}, "*": {"status": 500}}})
        self.assertEqual([self.call("GET", "/api/v1/users/bob")[0] for _ in range(3)], [201, 201, 500])

    def test_bodies_that_trickle_or_never_end(self):
        self.gitea.set_state({"token": TOKEN, "users": {"alice": {}}, "lookup": {
            "slow": {"status": 404, "body": "abc", "trickle": 0.05}, "endless": {"endless": True}}})
        status, _, data = self.call("GET", "/api/v1/users/slow")
        self.assertEqual((status, data), (404, b"abc"))
        conn = self.connect()
        conn.request("GET", "/api/v1/users/endless", headers={"Authorization": "token " + TOKEN})
        resp = conn.getresponse()
        self.assertEqual(resp.status, 404)
        self.assertEqual(int(resp.getheader("Content-Length")), 10 ** 15)
        self.assertEqual(resp.read(8 * 1024 * 1024), b"x" * (8 * 1024 * 1024))
        conn.close()

    def test_log_records_connections_and_requests_as_received(self):
        conn = self.connect()
        self.call("GET", "/api/v1/users/alice", conn=conn)
        self.call("POST", "/api/v1/admin/users", b'{"Username":"x"}', conn=conn, headers={"X-Order": "last"})
        conn.close()
        log = self.gitea.log()
        self.assertEqual([r["type"] for r in log], ["connection", "tls", "request", "request"])
        get, post = sl.requests_of(log)
        self.assertEqual({get["conn"], post["conn"]}, {log[0]["conn"]})
        self.assertEqual((get["method"], get["path"], sl.body(get)), ("GET", "/api/v1/users/alice", b""))
        self.assertEqual(sl.header_values(get, "authorization"), ["token " + TOKEN])
        self.assertEqual(sl.body(post), b'{"Username":"x"}')
        self.assertEqual(sl.header_values(post, "Content-Length"), ["16"])
        self.assertEqual(post["headers"][-1], ["X-Order", "last"])


class LifetimeTest(unittest.TestCase):
    def setUp(self):
        self.dir = sl.temp_workdir()
        self.addCleanup(shutil.rmtree, self.dir)
        self.tls = sl.make_test_tls(self.dir)

    def standin(self, host="127.0.0.1"):
        return sl.Standin(self.dir, self.tls["cert"], self.tls["key"], host=host)

    def test_listens_on_loopback_only(self):
        for host in ("0.0.0.0", "192.0.2.1", "localhost"):
            with self.subTest(host=host):
                done = subprocess.run(self.standin(host).argv(watch_stdin=False), stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=30)
                self.assertEqual(done.returncode, 2, done.stderr)

    def test_exits_when_its_standard_input_closes(self):
        gitea = self.standin().start()
        self.addCleanup(gitea.stop)
        gitea.proc.stdin.close()
        self.assertEqual(gitea.proc.wait(10), 0)


if __name__ == "__main__":
    unittest.main()
