#!/usr/bin/python3
"""Helpers for tests that use the Gitea stand-in (gitea_standin.py).

    import sys; sys.path.insert(0, "<source>/tests/standin")
    import standin_lib as sl

    tls = sl.make_test_tls(workdir)            # CA + certificate for git.bramlet.example,
                                               # localhost, 127.0.0.1 and 127.0.0.2
    with sl.Standin(workdir, tls["cert"], tls["key"],
                    state={"token": "t0k", "users": ["alice"]}) as gitea:
        gitea.base_url                         # https://127.0.0.1:PORT/api/v1/
        ... run the client ...
        gitea.requests()                       # request records, oldest first
        gitea.connections()                    # connection records
        gitea.users()                          # accounts, created ones with their payload

Standin is the one way to run the stand-in from Python. Its files (state, log,
ready file, output) sit in one folder, so a Standin made on the host can be
made again where that folder is mounted elsewhere, inside a sandbox for
instance: Standin(**gitea.settings(workdir="/state")) there starts it, and
the host side goes on reading its state and log.

As a command, for the tests that are not written in Python:

    standin_lib.py make-tls DIR NAME [--dns HOST ...] [--ip ADDR ...]

makes DIR/ca.pem (and its key DIR/ca.key) unless they exist, and the server
certificate DIR/NAME.pem with its key DIR/NAME.key signed by that CA, and
prints {"ca_cert", "cert", "key"} (paths) as one JSON object.
"""

import argparse
import base64
import ipaddress
import json
import os
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "gitea_standin.py")
PYTHON = "/usr/bin/python3"

DEFAULT_DNS = ("git.bramlet.example", "localhost")
DEFAULT_IPS = ("127.0.0.1", "127.0.0.2")
# The API's base path the stand-in serves unless told: Gitea's own. Tests of
# the command hand it the build's (GITEA_API_PATH in settings.json).
API_BASE = "/api/v1/"
READY_TIMEOUT = 20.0
STOP_TIMEOUT = 10.0


def make_test_tls(directory, dns=DEFAULT_DNS, ips=DEFAULT_IPS, name="server"):
    """A server certificate for dns and ips, directory/NAME.pem with its key
    directory/NAME.key, signed by the test CA directory/ca.pem (key ca.key),
    which the first call for a directory makes and later calls reuse.
    Returns {"ca_cert", "cert", "key"} (paths). Never use these anywhere but in
    a test."""
    # Imported here: where the stand-in only runs (a booted test system), trustme
    # need not be installed.
    import trustme

    for ip in ips:
        ipaddress.ip_address(ip)  # ValueError for what is not an address
    if not dns and not ips:
        raise ValueError("a server certificate needs at least one DNS name or IP address")
    os.makedirs(directory, exist_ok=True)
    ca_cert = os.path.join(directory, "ca.pem")
    ca_key = os.path.join(directory, "ca.key")
    if os.path.exists(ca_cert) and os.path.exists(ca_key):
        with open(ca_cert, "rb") as c, open(ca_key, "rb") as k:
            ca = trustme.CA.from_pem(c.read(), k.read())
    else:
        ca = trustme.CA(organization_unit_name="request test CA")
        ca.private_key_pem.write_to_path(ca_key)
        ca.cert_pem.write_to_path(ca_cert)
    leaf = ca.issue_cert(*dns, *ips)
    cert = os.path.join(directory, name + ".pem")
    key = os.path.join(directory, name + ".key")
    leaf.private_key_pem.write_to_path(key)
    for i, pem in enumerate(leaf.cert_chain_pems):
        pem.write_to_path(cert, append=i > 0)
    return {"ca_cert": ca_cert, "cert": cert, "key": key}


def write_json(path, value):
    """Replaces the file at once, so that no reader sees it half written (the
    stand-in re-reads its state file on every request)."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".tmp-")
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=1, ensure_ascii=False)
        f.write("\n")
    os.replace(tmp, path)


def read_state(path):
    with open(path, "r", encoding="utf-8") as f:
        return json.load(f)


def read_log(path):
    """All log records, oldest first; none when the log does not exist yet.
    A last line without its line feed is one the stand-in is still writing,
    and is left for the next read."""
    try:
        with open(path, "r", encoding="ascii") as f:
            lines = f.read().split("\n")
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in lines[:-1] if line.strip()]


def requests_of(records):
    return [r for r in records if r["type"] == "request"]


def connections_of(records):
    return [r for r in records if r["type"] == "connection"]


def body(record):
    """The request body as received, as bytes."""
    return base64.b64decode(record["body"])


def header_values(record, name):
    """Every value of header name in the request, in order (name without regard to case)."""
    return [value for key, value in record["headers"] if key.lower() == name.lower()]


def standin_argv(cert, key, state, log, ready_file, host="127.0.0.1", port=0, watch_stdin=False,
                 max_lifetime=900, standin=STANDIN, api_base=API_BASE):
    """The stand-in's command line (standin: where gitea_standin.py is;
    api_base: the API's base path it serves, the build's GITEA_API_PATH)."""
    argv = [PYTHON, standin, "--host", host, "--port", str(port), "--cert", cert, "--key", key,
            "--state", state, "--log", log, "--ready-file", ready_file,
            "--max-lifetime", str(max_lifetime), "--api-base", api_base]
    if watch_stdin:
        argv.append("--watch-stdin")
    return argv


def wait_ready(ready_file, timeout=READY_TIMEOUT, proc=None):
    """Waits (bounded) for the stand-in's ready file; returns {"host", "port", "pid"}.
    Raises RuntimeError when it does not come, or when proc ends first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(ready_file, "r", encoding="utf-8") as f:
                return json.load(f)
        except (FileNotFoundError, ValueError):
            pass
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("gitea stand-in exited with status %s before it was ready" % proc.returncode)
        time.sleep(0.02)
    raise RuntimeError("gitea stand-in not ready after %.0f s" % timeout)


class Standin:
    """One stand-in process on a loopback address, with its state, log, ready
    file and output (workdir/NAME-state.json, -log.jsonl, -ready.json,
    -stderr.txt). It exits when this process dies (standard input closes, and
    the parent-death signal). The log grows across starts; clear_log() empties it."""

    def __init__(self, workdir, cert, key, state=None, host="127.0.0.1", port=0, name="gitea",
                 api_base=API_BASE):
        """state: written to the state file; None leaves the file as it is.
        api_base: the API's base path it serves."""
        self.workdir = str(workdir)
        self.api_base = api_base
        self.cert, self.key, self.host, self.requested_port = str(cert), str(key), host, port
        self.name = name
        self.state_path = os.path.join(self.workdir, name + "-state.json")
        self.log_path = os.path.join(self.workdir, name + "-log.jsonl")
        self.ready_path = os.path.join(self.workdir, name + "-ready.json")
        self.stderr_path = os.path.join(self.workdir, name + "-stderr.txt")
        self.proc = None
        self.port = None
        if state is not None:
            write_json(self.state_path, state)

    def settings(self, workdir=None):
        """What makes this stand-in again as Standin(**settings), as JSON; with
        workdir, for where its folder is mounted at workdir (the certificate
        and key lie below that folder)."""
        def moved(path):
            return path if workdir is None else os.path.join(workdir, os.path.relpath(path, self.workdir))
        return {"workdir": workdir or self.workdir, "cert": moved(self.cert), "key": moved(self.key),
                "host": self.host, "port": self.requested_port, "name": self.name, "api_base": self.api_base}

    def argv(self, watch_stdin=True, **kw):
        """Its command line; kw: max_lifetime, standin as for standin_argv()."""
        return standin_argv(self.cert, self.key, self.state_path, self.log_path, self.ready_path,
                            self.host, self.requested_port, watch_stdin=watch_stdin, api_base=self.api_base, **kw)

    def start(self, timeout=READY_TIMEOUT):
        """Starts it and waits (bounded) until it listens; RuntimeError when it
        does not, with the process ended."""
        if os.path.exists(self.ready_path):
            os.remove(self.ready_path)
        with open(self.stderr_path, "ab") as err:
            self.proc = subprocess.Popen(self.argv(), stdin=subprocess.PIPE, stdout=err, stderr=err)
        try:
            self.port = wait_ready(self.ready_path, timeout, self.proc)["port"]
        except RuntimeError:
            self.stop()
            raise
        return self

    def stop(self, timeout=STOP_TIMEOUT):
        """Ends it: it leaves as its standard input closes; killed if it lingers."""
        if self.proc is None:
            return
        self.proc.stdin.close()
        self.proc.terminate()
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout)
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def base_url(self):
        return "https://%s:%d/api/v1/" % (self.host, self.port)

    def set_state(self, state):
        write_json(self.state_path, state)

    def state(self):
        return read_state(self.state_path)

    def users(self):
        return self.state()["users"]

    def clear_log(self):
        open(self.log_path, "w").close()

    def log(self):
        return read_log(self.log_path)

    def requests(self):
        return requests_of(self.log())

    def connections(self):
        return connections_of(self.log())

    def calls(self):
        """What it received: (method, raw path) per request, in order."""
        return [(r["method"], r["path"]) for r in self.requests()]

    def creations_for(self, login):
        """The bodies of every creation request for login, in order."""
        return [body(r) for r in self.requests()
                if r["method"] == "POST" and json.loads(body(r)).get("username") == login]

    def stderr(self):
        try:
            with open(self.stderr_path, "r", encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


def temp_workdir(prefix="gitea-standin-"):
    """A fresh directory the caller removes with shutil.rmtree."""
    return tempfile.mkdtemp(prefix=prefix)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Test support for the Gitea stand-in.")
    commands = parser.add_subparsers(dest="command", required=True)
    tls = commands.add_parser("make-tls", help="a test CA in DIR and a server certificate NAME signed by it")
    tls.add_argument("dir")
    tls.add_argument("name")
    tls.add_argument("--dns", action="append", default=[])
    tls.add_argument("--ip", action="append", default=[])
    args = parser.parse_args(argv)
    print(json.dumps(make_test_tls(args.dir, args.dns, args.ip, args.name)))


if __name__ == "__main__":
    main()
