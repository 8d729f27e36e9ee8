#!/usr/bin/python3
"""A local HTTPS stand-in for the Gitea API calls the command makes.

It serves GET API/users/{name}, GET API/users/search, GET API/orgs/{name}
and POST API/admin/users (API is --api-base, the API's base path, /api/v1
unless told) over TLS with
HTTP/1.1 keep-alive, behaves like Gitea by default and answers as scripted in
a JSON state file. It records every connection and every request exactly as
received in a JSON Lines log. Python 3 standard library only.

State file (re-read on every request; created accounts are written back):
  {
    "token": "secret",                  # accepted as "Authorization: token secret"
    "token_scopes": ["write:admin", ...],  # the token's scopes (default ["all"])
    "owner": {"admin": false, ...},     # the token's owner: "admin", "active",
                                        # "prohibit_login", "must_change_password"
                                        # (default an active site admin)
    "users": {"alice": {}, ...},        # existing logins (a list of names works too)
    "renamed": {"oldname": "newname"},  # lookups of oldname answer 307 to newname
    "orgs": ["team", ...],              # organisations: in the users' name space, as on Gitea
    "bots": ["ci", ...],                # bot accounts: found by a lookup, no organisation,
                                        # their names taken
    "users_page_disabled": true,        # [service.explore] DISABLE_USERS_PAGE: the user
                                        # search answers 404 to every token
    "exact_keys": true,                 # the creation's keys bound in exact case, as
                                        # Gitea's binding after 1.25 does (default: any case)
    "search": {LOGIN-or-"*": ANSWER},   # scripted answers to GET users/search?q=LOGIN
    "lookup": {LOGIN-or-"*": ANSWER},   # scripted answers to GET users/LOGIN
    "org": {NAME-or-"*": ANSWER},       # scripted answers to GET orgs/NAME
    "create": {LOGIN-or-"*": ANSWER}    # scripted answers to POST admin/users
  }
LOGIN is the login as the server decodes it: for a lookup (or NAME for the
organisation's) the path segment
percent-decoded once and read as UTF-8 with invalid bytes as U+FFFD (just as
the create payload carries them), for a creation the payload's username.

ANSWER (every member optional):
  "status": N           answer N without looking at token or state
  "body": "text"        body for "status" (UTF-8); "body_b64" for raw bytes
  "headers": [[n, v]]   extra answer headers
  "location": "URL"     adds a Location header; the status defaults to 307
  "acted": true         with "status" or "location": act on the request first
                        (the state changes as it would), then send that answer
                        instead of the default one, as a server that failed
                        after making the account, or a gateway in front of it,
                        would
  "huge": N             body of N bytes of "x" (with or without "status")
  "chunk": N            write a "huge" body N bytes at a time (65536): with
                        a size that does not divide 1 MiB, no write ends
                        where a client's cap on a kept body does
  "delay": S            wait S seconds before answering
  "stall": true         read the request and never answer
  "stall": "headers"    send the status line and headers but not the blank
                        line that ends them, then never go on
  "stall": "after"      act on the request (the state changes as it would),
                        then never answer
  "close": "before"     close the connection without answering
  "close": "after"      act on the request, then close without answering
  "close": "status"     send the status line alone, then close
  "close": "status-reset"  send the status line alone, then reset the
                        connection (RST) instead of closing it
  "close": "headers"    send the status line and headers but not the blank
                        line that ends them, then close
  "close": "mid"        (or true) send the head and half the body, then close
  "trickle": S          send the body one byte every S seconds
  "head": "trickle"     send the head one byte every "every" seconds (0.9)
  "head": "huge"        send 1 MiB of headers before the blank line
  "head": "continue"    send "100 Continue" interim answers without end
  "head": "continue-then-cut"  one "100 Continue", then a 404's status line
                        and headers without the blank line, then close
  "head": "bare-lf"     a whole 404 with an empty body, its head's lines
                        ending in a bare line feed
  "endless": true       send a body that never ends (until the client leaves)
  "times": N            the script holds for the next N requests it matches
                        (counted down in the state file); after that the
                        request gets the "*" script, or else is answered as if
                        unscripted
Without "status" or "location" the default Gitea-like answer is used (and the
state changes as it would), changed by the members above.

Log records (one JSON object a line):
  {"type": "connection", "conn": N, "peer": "ip:port", "local": "ip:port"}
  {"type": "tls", "conn": N, "version": "TLSv1.3", "sni": NAME-or-null}
  {"type": "tls_error", "conn": N, "error": TEXT}
  {"type": "request", "conn": N, "seq": N, "method": M, "path": RAW-TARGET,
   "version": "HTTP/1.1", "headers": [[name, value], ...], "body": BASE64,
   "head": BASE64 of the request line and headers as received}
The raw target is the request line's bytes read as ISO-8859-1.
"""

import argparse
import base64
import ctypes
import http
import ipaddress
import json
import os
import re
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

APP_URL = "https://git.bramlet.example/"  # Gitea's ROOT_URL, with its final slash
SWAGGER_URL = APP_URL + "api/swagger"
MAX_HEAD = 64 * 1024
MAX_BODY = 16 * 1024 * 1024
IDLE_TIMEOUT = 30.0  # seconds a kept-alive connection may sit idle
MAX_STALL = 300.0  # a stalled or endless answer is given up after this long
ENDLESS_LENGTH = 10 ** 15  # the Content-Length of a body that never ends
USERNAME_RE = re.compile(r"^[\da-zA-Z][-.\w]*$", re.ASCII)
USERNAME_BAD_RE = re.compile(r"[-._]{2,}|[-._]$")
RESERVED_NAMES = {
    ".", "..", ".well-known", "api", "metrics", "v2", "assets", "attachments", "avatar",
    "avatars", "repo-avatars", "captcha", "login", "org", "repo", "user", "explore",
    "issues", "pulls", "milestones", "notifications", "favicon.ico", "manifest.json",
    "robots.txt", "sitemap.xml", "ssh_info", "swagger.v1.json", "ghost", "gitea-actions",
}
RESERVED_SUFFIXES = (".keys", ".gpg", ".rss", ".atom", ".png")
CREATE_FIELDS = {
    "source_id": int, "login_name": str, "username": str, "full_name": str, "email": str,
    "password": str, "must_change_password": bool, "send_notify": bool, "restricted": bool,
    "visibility": str, "created_at": str,
}


class ClientGone(Exception):
    pass


def go_json(value):
    """JSON as Gitea writes it: compact, HTML characters escaped, final line feed."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    for raw, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                     ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(raw, esc)
    return (text + "\n").encode("utf-8")


def api_error(status, message):
    return status, [["Content-Type", "application/json;charset=utf-8"]], go_json(
        {"message": message, "url": SWAGGER_URL})


def normalize_users(users):
    if isinstance(users, list):
        return {name: {} for name in users}
    return dict(users or {})


def find_user(users, login):
    lower = login.lower()
    for name, record in users.items():
        if name.lower() == lower:
            return name, record
    return None, None


def user_json(seq, name, record):
    return {
        "id": seq, "login": name, "login_name": record.get("login_name", ""),
        "source_id": record.get("source_id", 0), "full_name": record.get("full_name", ""),
        "email": record.get("email", name.lower() + "@example.invalid"), "username": name,
    }


class Server:
    def __init__(self, args):
        self.args = args
        self.state_lock = threading.Lock()
        self.log_lock = threading.Lock()
        self.count_lock = threading.Lock()
        self.next_conn = 0
        self.next_seq = 0
        self.stop = threading.Event()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(args.cert, args.key)
        ctx.set_alpn_protocols(["http/1.1"])
        self.sni = {}
        ctx.sni_callback = self._on_sni
        self.ctx = ctx

    def _on_sni(self, sslobj, name, _ctx):
        self.sni[id(sslobj)] = name
        return None

    # -- state and log ---------------------------------------------------------

    def read_state(self):
        try:
            with open(self.args.state, "r", encoding="utf-8") as f:
                state = json.load(f)
        except FileNotFoundError:
            state = {}
        return state if isinstance(state, dict) else {}

    def write_state(self, state):
        tmp = self.args.state + ".tmp%d" % os.getpid()
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(state, f, indent=1, ensure_ascii=False)
            f.write("\n")
        os.replace(tmp, self.args.state)

    def log(self, record):
        if not self.args.log:
            return
        line = json.dumps(record, ensure_ascii=True) + "\n"
        with self.log_lock:
            # Opened per record, so that a test may truncate the log between cases.
            with open(self.args.log, "a", encoding="ascii") as f:
                f.write(line)

    # -- connections -----------------------------------------------------------

    def serve(self, listener):
        listener.settimeout(0.5)
        deadline = time.monotonic() + self.args.max_lifetime
        while not self.stop.is_set() and time.monotonic() < deadline:
            try:
                sock, peer = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                if self.stop.is_set():
                    break
                raise
            with self.count_lock:
                self.next_conn += 1
                conn_id = self.next_conn
            local = sock.getsockname()
            self.log({"type": "connection", "conn": conn_id, "peer": "%s:%d" % peer[:2],
                      "local": "%s:%d" % local[:2]})
            threading.Thread(target=self.handle_connection, args=(sock, conn_id), daemon=True).start()

    def handle_connection(self, raw, conn_id):
        raw.settimeout(IDLE_TIMEOUT)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock = raw
        try:
            sock = self.ctx.wrap_socket(raw, server_side=True, do_handshake_on_connect=False)
            try:
                sock.do_handshake()
            except (ssl.SSLError, OSError) as e:
                self.log({"type": "tls_error", "conn": conn_id, "error": str(e)})
                return
            self.log({"type": "tls", "conn": conn_id, "version": sock.version(),
                      "sni": self.sni.pop(id(sock), None)})
            Connection(self, sock, conn_id).run()
        except Exception as e:  # a broken connection must not take the server down
            print("gitea_standin: connection %d: %r" % (conn_id, e), file=sys.stderr)
        finally:
            self.sni.pop(id(sock), None)
            try:
                sock.close()
            except OSError:
                pass

    def next_request_seq(self):
        with self.count_lock:
            self.next_seq += 1
            return self.next_seq


class Connection:
    def __init__(self, server, sock, conn_id):
        self.server = server
        self.sock = sock
        self.conn_id = conn_id
        self.buf = b""

    def recv_more(self):
        try:
            data = self.sock.recv(65536)
        except (socket.timeout, ssl.SSLError, OSError):
            raise ClientGone()
        if not data:
            raise ClientGone()
        self.buf += data

    def read_exact(self, n):
        while len(self.buf) < n:
            self.recv_more()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_line(self):
        while b"\r\n" not in self.buf:
            if len(self.buf) > MAX_HEAD:
                raise ClientGone()
            self.recv_more()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def run(self):
        while not self.server.stop.is_set():
            try:
                if not self.buf:
                    self.recv_more()
                while b"\r\n\r\n" not in self.buf:
                    if len(self.buf) > MAX_HEAD:
                        return
                    self.recv_more()
            except ClientGone:
                return
            head, self.buf = self.buf.split(b"\r\n\r\n", 1)
            try:
                keep_going = self.handle(head)
            except ClientGone:
                return
            if not keep_going:
                return

    def handle(self, head):
        lines = head.split(b"\r\n")
        parts = lines[0].decode("iso-8859-1").split(" ")
        if len(parts) != 3:
            self.send(400, [], b"bad request line\n", close=True)
            return False
        method, target, version = parts
        headers = []
        for line in lines[1:]:
            name, sep, value = line.decode("iso-8859-1").partition(":")
            headers.append([name, value.strip(" \t")] if sep else [name, None])
        body = self.read_body(headers)
        if body is None:
            self.send(413, [], b"request too large\n", close=True)
            return False
        seq = self.server.next_request_seq()
        self.server.log({
            "type": "request", "conn": self.conn_id, "seq": seq, "method": method, "path": target,
            "version": version, "headers": headers, "body": base64.b64encode(body).decode("ascii"),
            "head": base64.b64encode(head).decode("ascii"),
        })
        connection = (header(headers, "Connection") or "").lower()
        close = version != "HTTP/1.1" or connection == "close"
        return self.answer(seq, method, target, headers, body, close)

    def read_body(self, headers):
        te = (header(headers, "Transfer-Encoding") or "").lower()
        if te == "chunked":
            body = b""
            while True:
                size = int(self.read_line().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.read_line():
                        pass
                    return body
                body += self.read_exact(size)
                self.read_exact(2)
                if len(body) > MAX_BODY:
                    return None
        length = header(headers, "Content-Length")
        if length is None:
            return b""
        n = int(length)
        if n > MAX_BODY:
            return None
        return self.read_exact(n)

    # -- answers ---------------------------------------------------------------

    def answer(self, seq, method, target, headers, body, close):
        path, _, query = target.partition("?")
        api = self.server.args.api_base.rstrip("/")
        if path.startswith(api + "/"):
            path = path[len(api):]
        else:
            path = "(outside the API)"
        m = re.fullmatch(r"/users/([^/]+)", path)
        org = re.fullmatch(r"/orgs/([^/]+)", path)
        if path == "/users/search" and method == "GET":
            params = urllib.parse.parse_qs(query)
            keyword = params.get("q", [""])[0]
            kind, key = "search", keyword
            default = lambda: self.default_search(seq, keyword, params, headers)  # noqa: E731
        elif org and method == "GET":
            name = urllib.parse.unquote_to_bytes(org.group(1)).decode("utf-8", "replace")
            kind, key = "org", name
            default = lambda: self.default_org(seq, name, headers)  # noqa: E731
        elif m and method in ("GET", "HEAD"):
            login = urllib.parse.unquote_to_bytes(m.group(1)).decode("utf-8", "replace")
            kind, key = "lookup", login
            default = lambda: self.default_lookup(seq, login, headers)  # noqa: E731
        elif path == "/admin/users" and method == "POST":
            kind, key = "create", create_username(body, self.server.read_state().get("exact_keys", False))
            default = lambda: self.default_create(seq, headers, body)  # noqa: E731
        elif m or path == "/admin/users":
            kind, key = None, None
            default = lambda: (405, [["Content-Type", "text/plain; charset=utf-8"]],  # noqa: E731
                               b"405 method not allowed\n")
        else:
            kind, key = None, None
            default = lambda: (404, [["Content-Type", "text/plain; charset=utf-8"]],  # noqa: E731
                               b"404 page not found\n")

        script = self.take_script(kind, key) if kind else {}

        if script.get("delay"):
            if self.server.stop.wait(float(script["delay"])):
                return False
        stall, cut = script.get("stall"), script.get("close")
        if stall is True:
            self.stall()
            return False
        if cut == "before":
            self.hang_up()
            return False

        if "status" in script or "location" in script:
            if script.get("acted"):
                default()
            status = int(script.get("status", 307))
            if "body_b64" in script:
                payload = base64.b64decode(script["body_b64"])
            else:
                payload = str(script.get("body", "")).encode("utf-8")
            extra = []
            if payload and not any(h[0].lower() == "content-type" for h in script.get("headers", [])):
                extra.append(["Content-Type", "application/json;charset=utf-8"])
        else:
            status, extra, payload = default()
        # The request was acted on; its answer is lost.
        if stall == "after":
            self.stall()
            return False
        if cut == "after":
            self.hang_up()
            return False
        extra = list(extra) + [list(h) for h in script.get("headers", [])]
        if "location" in script:
            extra.append(["Location", script["location"]])
        if method == "HEAD":
            payload = b""
        head_only = "stall" if stall == "headers" else cut if cut in ("status", "status-reset", "headers") else None
        if script.get("head"):
            self.odd_head(script["head"], float(script.get("every", 0.9)))
            return False
        self.send(status, extra, payload, close=close, huge=script.get("huge"), cut=cut in ("mid", True),
                  head_only=head_only, trickle=script.get("trickle"), endless=bool(script.get("endless")),
                  chunk=int(script.get("chunk", 65536)))
        return not close and not cut and not head_only

    def take_script(self, kind, key):
        """The script that answers this request, {} when none; one with
        "times" is counted down in the state file and is {} once used up."""
        with self.server.state_lock:
            state = self.server.read_state()
            scripts = state.get(kind) or {}
            for name in ([key] if key is not None else []) + ["*"]:
                script = scripts.get(name)
                if script is None:
                    continue
                if "times" not in script:
                    return script
                if int(script["times"]) > 0:
                    script["times"] = int(script["times"]) - 1
                    self.server.write_state(state)
                    return script
            return {}

    def default_search(self, seq, keyword, params, headers):
        """Gitea's user search: individuals only, whose lowered login holds
        the lowered keyword, by name, a page of "limit" (at most 50) at a time.
        Behind DISABLE_USERS_PAGE (reqUsersExploreEnabled) it is not found,
        whoever asks."""
        state = self.server.read_state()
        refused = check_token(state, headers, "read:user")
        if refused:
            return refused
        if state.get("users_page_disabled"):
            return not_found()
        users = normalize_users(state.get("users"))
        found = sorted(name for name in users if keyword.lower() in name.lower())
        limit = max(1, min(int(params.get("limit", ["30"])[0]), 50))
        page = max(1, int(params.get("page", ["1"])[0]))
        data = [user_json(seq, name, users[name]) for name in found[(page - 1) * limit:page * limit]]
        return 200, [["Content-Type", "application/json;charset=utf-8"], ["X-Total-Count", str(len(found))]], \
            go_json({"ok": True, "data": data})

    def default_org(self, seq, name, headers):
        """GET orgs/NAME as Gitea's orgAssignment answers it: an organisation
        by its lowered name (GetOrgByName looks for organisations alone, so
        a user's or a bot's name is not found); a renamed one's old name is
        redirected as a user's is; any other name is not found."""
        state = self.server.read_state()
        refused = check_token(state, headers, "read:organization")
        if refused:
            return refused
        for org in state.get("orgs") or []:
            if org.lower() == name.lower():
                return 200, [["Content-Type", "application/json;charset=utf-8"]], go_json(
                    {"id": seq, "name": org, "username": org, "full_name": "", "email": "", "visibility": "public"})
        redirect = self.renamed_redirect(state, name, "orgs")
        if redirect:
            return redirect
        return not_found("GetOrgByName", "org does not exist [id: 0, name: %s]" % name)

    def renamed_redirect(self, state, name, route):
        """The 307 Gitea's RedirectToUser answers for a renamed account's old
        name, or None: relative, on the same host, the new name in place of
        the old."""
        renamed = {old.lower(): new for old, new in (state.get("renamed") or {}).items()}
        if name.lower() not in renamed:
            return None
        location = "%s/%s/%s" % (self.server.args.api_base.rstrip("/"), route,
                                 urllib.parse.quote(renamed[name.lower()], safe=""))
        return 307, [["Content-Type", "text/html; charset=utf-8"], ["Location", location]], (
            '<a href="%s">Temporary Redirect</a>.\n\n' % location).encode("utf-8")

    def default_lookup(self, seq, login, headers):
        state = self.server.read_state()
        refused = check_token(state, headers, "read:user")
        if refused:
            return refused
        # An organisation, or a bot, answers a user lookup as a user would,
        # with no field to tell it apart.
        others = {name: {"email": ""} for name in (state.get("orgs") or []) + (state.get("bots") or [])}
        name, record = find_user(others, login)
        if name is not None:
            return 200, [["Content-Type", "application/json;charset=utf-8"]], go_json(
                user_json(seq, name, record))
        users = normalize_users(state.get("users"))
        name, record = find_user(users, login)
        if name is not None:
            return 200, [["Content-Type", "application/json;charset=utf-8"]], go_json(
                user_json(seq, name, record))
        redirect = self.renamed_redirect(state, login, "users")
        if redirect:
            return redirect
        return api_error(404, "user redirect does not exist [name: %s]" % login.lower())

    def default_create(self, seq, headers, body):
        with self.server.state_lock:
            state = self.server.read_state()
            refused = check_token(state, headers, "write:admin", site_admin=True)
            if refused:
                return refused
            ctype = header(headers, "Content-Type")
            if not ctype:
                return api_error(422, "[]: Empty Content-Type")
            if "json" not in ctype.lower():
                return api_error(422, "[]: Unsupported Content-Type")
            form, problem = bind_create(body, state.get("exact_keys", False))
            if problem:
                return api_error(422, problem)
            username = form.get("username", "")
            email = form.get("email", "")
            if not username:
                return api_error(422, "[Username]: Required")
            if not USERNAME_RE.match(username) or USERNAME_BAD_RE.search(username):
                return api_error(422, "[Username]: invalid username")
            if len(username) > 40:
                return api_error(422, "[Username]: MaxSize")
            if not email:
                return api_error(422, "[Email]: Required")
            if "@" not in email:
                return api_error(422, "[Email]: Email")
            source_id = form.get("source_id", 0)
            if source_id != 0:
                return api_error(422, "login source does not exist [id: %d]" % source_id)
            password = form.get("password", "")
            if len(password) < 8:
                return api_error(400, "PasswordIsRequired")
            lower = username.lower()
            if lower in RESERVED_NAMES:
                return api_error(422, "name is reserved [name: %s]" % username)
            if lower.endswith(RESERVED_SUFFIXES):
                return api_error(422, "name pattern is not allowed [pattern: %s]" % username)
            users = normalize_users(state.get("users"))
            # IsUserExist: a lowered name of any type, organisations' and bots' too.
            others = {name: {} for name in (state.get("orgs") or []) + (state.get("bots") or [])}
            if find_user(users, username)[0] is not None or find_user(others, username)[0] is not None:
                return api_error(422, "user already exists [name: %s]" % username)
            for other in users.values():
                if str(other.get("email", "")).lower() == email.lower():
                    return api_error(422, "e-mail already in use [email: %s]" % email)
            record = {
                "email": email, "full_name": form.get("full_name", ""),
                "login_name": form.get("login_name", ""), "password": password,
                "must_change_password": form.get("must_change_password", True),
                "send_notify": form.get("send_notify", False), "source_id": source_id,
            }
            users[username] = record
            state["users"] = users
            renamed = state.get("renamed") or {}
            for old in [old for old in renamed if old.lower() == lower]:
                del renamed[old]
            self.server.write_state(state)
        return 201, [["Content-Type", "application/json;charset=utf-8"]], go_json(
            user_json(seq, username, record))

    def odd_head(self, kind, every):
        """A head that never becomes a whole answer, until the client leaves
        (or MAX_STALL): trickled, too large or an endless run of interim
        answers."""
        deadline = time.monotonic() + MAX_STALL
        try:
            if kind == "trickle":
                head = b"HTTP/1.1 404 Not Found\r\n" + b"X-Slow: " + b"y" * 100000 + b"\r\n\r\n"
                for i in range(len(head)):
                    if self.server.stop.wait(every) or time.monotonic() > deadline:
                        return
                    self.sock.sendall(head[i:i + 1])
            elif kind == "huge":
                self.sock.sendall(b"HTTP/1.1 404 Not Found\r\n")
                for i in range(1024):
                    self.sock.sendall(b"X-Pad-%d: %s\r\n" % (i, b"p" * 1000))
                self.stall()
            elif kind == "continue-then-cut":
                self.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n")
                self.hang_up()
            elif kind == "bare-lf":
                self.sock.sendall(b"HTTP/1.1 404 Not Found\nContent-Length: 0\nConnection: close\n\n")
                self.hang_up()
            elif kind == "continue":
                while not self.server.stop.is_set() and time.monotonic() < deadline:
                    self.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                    self.server.stop.wait(0.01)
        except (ssl.SSLError, OSError):
            raise ClientGone()

    def send(self, status, headers, body, close=False, huge=None, cut=False, head_only=None, trickle=None,
             endless=False, chunk=65536):
        try:
            reason = http.HTTPStatus(status).phrase
        except ValueError:
            reason = "Status"
        length = int(huge) if huge is not None else len(body)
        if endless:
            length = ENDLESS_LENGTH
        if cut and length == 0:
            body = b'{"message":"cut short"}\n'
            length = len(body)
        lines = ["HTTP/1.1 %d %s" % (status, reason)]
        lines += ["%s: %s" % (name, value) for name, value in headers]
        lines.append("Content-Length: %d" % length)
        if close:
            lines.append("Connection: close")
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8")
        try:
            if head_only:
                # An answer broken off inside its head: the status line alone,
                # or every header but without the blank line after them.
                partial = (lines[0] + "\r\n") if head_only.startswith("status") else "\r\n".join(lines) + "\r\n"
                self.sock.sendall(partial.encode("utf-8"))
                if head_only == "stall":
                    self.stall()
                elif head_only == "status-reset":
                    self.reset()
                else:
                    self.hang_up()
                return
            if cut:
                partial = body[: len(body) // 2] if huge is None else b"x" * (length // 2)
                self.sock.sendall(head + partial)
                self.hang_up()
                return
            if endless:
                self.sock.sendall(head)
                chunk = b"x" * 65536
                deadline = time.monotonic() + MAX_STALL
                while not self.server.stop.is_set() and time.monotonic() < deadline:
                    self.sock.sendall(chunk)
                self.hang_up()
                return
            if trickle is not None:
                self.sock.sendall(head)
                for i in range(len(body)):
                    if self.server.stop.wait(float(trickle)):
                        return
                    self.sock.sendall(body[i:i + 1])
                return
            if huge is None:
                self.sock.sendall(head + body)
            else:
                self.sock.sendall(head)
                piece = b"x" * chunk
                left = length
                while left > 0:
                    self.sock.sendall(piece[: min(left, len(piece))])
                    left -= min(left, len(piece))
        except (ssl.SSLError, OSError):
            raise ClientGone()

    def stall(self):
        """Holds the connection without answering until the client gives up."""
        deadline = time.monotonic() + MAX_STALL
        self.sock.settimeout(0.5)
        while not self.server.stop.is_set() and time.monotonic() < deadline:
            try:
                if not self.sock.recv(65536):
                    return
            except socket.timeout:
                continue
            except (ssl.SSLError, OSError):
                return

    def reset(self):
        """Ends the connection with a reset: no TLS close, no FIN."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def hang_up(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def header(headers, name):
    for h in headers:
        if h[0].lower() == name.lower():
            return h[1]
    return None


def not_found(message="The target couldn't be found.", *errors):
    """APIContext.NotFound: its message (the locale's "not found" unless
    given), the swagger URL and the errors it was handed, keys in Go's map
    order."""
    return 404, [["Content-Type", "application/json;charset=utf-8"]], go_json(
        {"errors": list(errors) or None, "message": message, "url": SWAGGER_URL})


def owner_refused(message):
    return 403, [["Content-Type", "application/json;charset=utf-8"]], go_json({"message": message})


def check_token(state, headers, scope, site_admin=False):
    """None when Gitea would let the call through, else its refusal: 401
    without the state's token; then, as Gitea checks them in turn, 403 for an
    owner who may not sign in now (not activated, prohibited, or who must
    change their password: on every call), for a token without the call's
    scope ("read:user" or "write:admin"; "write:X" holds "read:X" and "all"
    holds every one) and, for the admin routes, for an owner who is no site
    admin."""
    value = header(headers, "Authorization")
    if value is None:
        return api_error(401, "token is required")
    fields = value.split()
    token = state.get("token")
    if not (len(fields) == 2 and (fields[0] == "token" or fields[0].lower() == "bearer")
            and token is not None and fields[1] == token):
        # apiAuth's answer to a token it cannot find, in Gitea since 1.24.
        return api_error(401, "invalid username, password or token")
    owner = {"active": True, "prohibit_login": False, "must_change_password": False, "admin": True}
    owner.update(state.get("owner") or {})
    # verifyAuthWithOptions answers these with a message alone, no URL.
    if not owner["active"]:
        return owner_refused("This account is not activated.")
    if owner["prohibit_login"]:
        return owner_refused("This account is prohibited from signing in, please contact your site administrator.")
    if owner["must_change_password"]:
        # setting.AppURL, with its final slash, + "/user/change_password".
        return owner_refused("You must change your password. Change it at: " + APP_URL + "/user/change_password")
    scopes = state.get("token_scopes", ["all"])
    level, _, category = scope.partition(":")
    held = "all" in scopes or scope in scopes or (level == "read" and "write:" + category in scopes)
    if not held:
        return api_error(403, "token does not have at least one of required scope(s), required=[%s], "
                         "token scope=%s" % (scope, ",".join(scopes)))
    if site_admin and not owner["admin"]:
        return api_error(403, "user should be the site admin")
    return None


def decode_object(body):
    """The payload's members in order, or None when it is not a JSON object."""
    try:
        pairs = json.loads(body.decode("utf-8", "replace"), object_pairs_hook=lambda p: p)
    except ValueError:
        return None
    return pairs if isinstance(pairs, list) else None


def bind_create(body, exact=False):
    """Fills the create form the way Gitea's JSON decoding does: each key goes to
    the field it names exactly or else, up to 1.25 (encoding/json, json-iterator),
    without regard to case; the last wins. exact: as Gitea's in-tree binding after
    1.25 decodes (its JSON module's v2 defaults), a key fills only the field it
    names in exact case."""
    pairs = decode_object(body)
    if pairs is None:
        return None, "[]: Deserialization error"
    form = {}
    for key, value in pairs:
        field = key if key in CREATE_FIELDS else None if exact else next(
            (f for f in CREATE_FIELDS if f.lower() == key.lower()), None)
        if field is None:
            continue
        want = CREATE_FIELDS[field]
        if value is None:
            continue
        if want is int and (isinstance(value, bool) or not isinstance(value, int)):
            return None, "[]: Deserialization error"
        if want is not int and not isinstance(value, want):
            return None, "[]: Deserialization error"
        form[field] = value
    return form, None


def create_username(body, exact=False):
    form, problem = bind_create(body, exact)
    if problem or not isinstance(form.get("username"), str):
        return None
    return form["username"]


def die_with_parent():
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, int(signal.SIGTERM), 0, 0, 0)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def watch_stdin():
    # The raw descriptor: a buffered reader's lock held by this thread would
    # stall the interpreter's shutdown.
    try:
        while os.read(0, 4096):
            pass
    except OSError:
        pass
    os._exit(0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    parser.add_argument("--port", type=int, default=0, help="port; 0 picks a free one")
    parser.add_argument("--cert", required=True, help="server certificate (PEM)")
    parser.add_argument("--key", required=True, help="server key (PEM)")
    parser.add_argument("--state", required=True, help="JSON state file")
    parser.add_argument("--log", help="JSON Lines request log")
    parser.add_argument("--ready-file", help="written with host, port and pid once listening")
    parser.add_argument("--watch-stdin", action="store_true", help="exit when standard input closes")
    parser.add_argument("--max-lifetime", type=float, default=900.0, help="exit after this many seconds")
    parser.add_argument("--api-base", default="/api/v1", help="the API's base path, as the build has it")
    args = parser.parse_args()

    try:
        address = ipaddress.ip_address(args.host)
    except ValueError:
        parser.error("--host must be a loopback IP address")
    if not address.is_loopback:
        parser.error("--host must be a loopback IP address")

    die_with_parent()
    server = Server(args)
    # Log records and the state are written whole, each before its answer goes
    # out, so leaving at once loses nothing a client has seen.
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))
    if args.watch_stdin:
        threading.Thread(target=watch_stdin, daemon=True).start()

    family = socket.AF_INET6 if address.version == 6 else socket.AF_INET
    listener = socket.create_server((args.host, args.port), family=family, backlog=64)
    port = listener.getsockname()[1]
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump({"host": args.host, "port": port, "pid": os.getpid()}, f)
        os.replace(tmp, args.ready_file)
    try:
        server.serve(listener)
    finally:
        server.stop.set()
        listener.close()


if __name__ == "__main__":
    main()
