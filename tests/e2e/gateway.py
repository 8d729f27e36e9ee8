"""Debian's nginx in front of the Gitea stand-in, as a site runs it: TLS
under the Gitea host's name on 127.0.0.1:443, the stand-in behind it on
BACKEND_PORT, and a short proxy_read_timeout, so that a backend that answers
too slowly comes back as nginx's own 504 and one that drops the connection as
its 502.

Sandbox.behind_nginx() asks for it; inner.py starts it for each run with
start(), unprivileged where the sandbox can allow it: in a user namespace of
its own, under a uid that is not root there. Its access log (one line per
request: method, target, protocol, status) is read back with access_log().
"""

import ctypes
import os
import signal
import subprocess
import time

NGINX = "/usr/sbin/nginx"
# Where the sandbox has it: its /usr/sbin holds the mail program alone.
INSIDE = "/sut/nginx"
BACKEND_PORT = 8443
READ_TIMEOUT = 2  # seconds nginx waits for the backend's answer
UID = 101  # nginx's uid in its own user namespace: anyone but root


def unavailable():
    """None when nginx can run here, else why not."""
    if not os.access(NGINX, os.X_OK):
        return f"no nginx at {NGINX} (scripts/setup installs Debian's nginx)"
    return None


def config(cert, key, logs, http2):
    """nginx.conf for a gateway whose logs go to the folder logs."""
    return f"""daemon off;
master_process off;
pid /tmp/nginx/nginx.pid;
error_log {logs}/error.log info;
events {{ worker_connections 64; }}
http {{
    log_format gateway '$request_method $request_uri $server_protocol $status';
    access_log {logs}/access.log gateway;
    client_body_temp_path /tmp/nginx/body;
    proxy_temp_path /tmp/nginx/proxy;
    fastcgi_temp_path /tmp/nginx/fastcgi;
    uwsgi_temp_path /tmp/nginx/uwsgi;
    scgi_temp_path /tmp/nginx/scgi;
    server_tokens off;
    server {{
        listen 127.0.0.1:443 ssl{" http2" if http2 else ""};
        ssl_certificate {cert};
        ssl_certificate_key {key};
        location / {{
            proxy_pass https://127.0.0.1:{BACKEND_PORT};
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_read_timeout {READ_TIMEOUT}s;
        }}
    }}
}}
"""


def access_log(logs):
    """(method, target, protocol, status) for each request nginx answered."""
    try:
        with open(os.path.join(logs, "access.log")) as f:
            return [tuple(line.split()) for line in f]
    except FileNotFoundError:
        return []


def _die_with_parent():
    ctypes.CDLL(None).prctl(1, int(signal.SIGKILL), 0, 0, 0)  # PR_SET_PDEATHSIG


def _everyone_may_listen_on_443():
    """Root of the sandbox lets everyone in it listen on port 443 of its
    private network, so that nginx runs under a uid that is not root. Where
    /proc/sys is mounted read-only (a container such as systemd-nspawn's by
    default) that cannot be set, and False comes back."""
    try:
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start", "w") as f:
            f.write("0")
        return True
    except OSError:
        return False


def start(conf, logs, timeout):
    """Starts nginx with conf and waits (bounded) until it listens; returns
    the process, or raises RuntimeError with its error log."""
    os.makedirs("/tmp/nginx", exist_ok=True)
    command = [INSIDE, "-p", logs, "-e", f"{logs}/error.log", "-c", conf]
    if _everyone_may_listen_on_443():
        command = ["/usr/bin/unshare", "--user", f"--map-user={UID}", f"--map-group={UID}", "--"] + command
    else:
        # nginx stays root of the sandbox, which may listen there; as root it
        # wants an account to run as, and the sandbox's passwd has root's.
        command += ["-g", "user root root;"]
    proc = subprocess.Popen(
        command,
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        preexec_fn=_die_with_parent)
    deadline = time.monotonic() + timeout
    # Its pid file is written once its listening socket is open.
    while not os.path.exists("/tmp/nginx/nginx.pid"):
        if proc.poll() is not None or time.monotonic() > deadline:
            stop(proc)
            log = f"{logs}/error.log"
            said = open(log, errors="replace").read() if os.path.exists(log) else "(no error log)"
            raise RuntimeError("nginx did not start: " + said)
        time.sleep(0.02)
    return proc


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
