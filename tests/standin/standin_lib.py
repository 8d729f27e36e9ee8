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
        gitea.state()["users"]                 # accounts, created ones with their payload

To run the stand-in somewhere else (inside a sandbox's network namespace, for
instance on 127.0.0.1:443), build its command line with standin_argv() and wait
for its ready file with wait_ready(); read_log() and read_state() work on the
files from outside as long as they are on a shared mount.
"""

import base64
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "gitea_standin.py")
PYTHON = "/usr/bin/python3"

if HERE not in sys.path:
    sys.path.insert(0, HERE)
from make_ca import make_ca, make_cert  # noqa: E402,F401  (re-exported)

DEFAULT_DNS = ("git.bramlet.example", "localhost")
DEFAULT_IPS = ("127.0.0.1", "127.0.0.2")


def make_test_tls(directory, dns=DEFAULT_DNS, ips=DEFAULT_IPS, name="server"):
    """A fresh CA in directory and a server certificate for dns and ips.
    Returns {"ca_cert", "ca_key", "cert", "key"} (paths)."""
    ca_cert, ca_key = make_ca(directory)
    cert, key = make_cert(directory, name, dns, ips)
    return {"ca_cert": ca_cert, "ca_key": ca_key, "cert": cert, "key": key}


def write_state(path, state):
    """Replaces the state file at once (the stand-in re-reads it per request)."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".state-")
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(state, f, indent=1, ensure_ascii=False)
        f.write("\n")
    os.replace(tmp, path)


def read_state(path):
    with open(path, "r", encoding="utf-8") as f:
        return json.load(f)


def read_log(path):
    """All log records, oldest first; none when the log does not exist yet."""
    try:
        with open(path, "r", encoding="ascii") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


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
                 max_lifetime=900):
    argv = [PYTHON, STANDIN, "--host", host, "--port", str(port), "--cert", cert, "--key", key,
            "--state", state, "--log", log, "--ready-file", ready_file,
            "--max-lifetime", str(max_lifetime)]
    if watch_stdin:
        argv.append("--watch-stdin")
    return argv


def wait_ready(ready_file, timeout=15.0, proc=None):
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
    """One stand-in process on loopback with its own state, log and ready file in
    workdir. It exits when this process dies (standard input closes, and the
    parent-death signal)."""

    def __init__(self, workdir, cert, key, state=None, host="127.0.0.1", port=0, name="gitea"):
        self.workdir = workdir
        self.cert, self.key, self.host, self.requested_port = cert, key, host, port
        self.state_path = os.path.join(workdir, name + "-state.json")
        self.log_path = os.path.join(workdir, name + "-log.jsonl")
        self.ready_path = os.path.join(workdir, name + "-ready.json")
        self.stderr_path = os.path.join(workdir, name + "-stderr.txt")
        self.proc = None
        self.port = None
        write_state(self.state_path, state if state is not None else {})

    def start(self, timeout=15.0):
        for path in (self.ready_path, self.log_path):
            if os.path.exists(path):
                os.remove(path)
        argv = standin_argv(self.cert, self.key, self.state_path, self.log_path, self.ready_path,
                            self.host, self.requested_port, watch_stdin=True)
        with open(self.stderr_path, "ab") as err:
            self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=err, stderr=err)
        try:
            self.port = wait_ready(self.ready_path, timeout, self.proc)["port"]
        except RuntimeError:
            self.stop()
            raise
        return self

    def stop(self, timeout=5.0):
        if self.proc is None:
            return
        if self.proc.stdin:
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
        write_state(self.state_path, state)

    def state(self):
        return read_state(self.state_path)

    def clear_log(self):
        open(self.log_path, "w").close()

    def log(self):
        return read_log(self.log_path)

    def requests(self):
        return requests_of(self.log())

    def connections(self):
        return connections_of(self.log())

    def stderr(self):
        try:
            with open(self.stderr_path, "r", encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


def temp_workdir(prefix="gitea-standin-"):
    """A fresh directory the caller removes with shutil.rmtree."""
    return tempfile.mkdtemp(prefix=prefix)


__all__ = [
    "STANDIN", "PYTHON", "make_ca", "make_cert", "make_test_tls", "write_state", "read_state",
    "read_log", "requests_of", "connections_of", "body", "header_values", "standin_argv",
    "wait_ready", "Standin", "temp_workdir",
]
