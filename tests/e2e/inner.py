"""Runs inside the sandbox as root of its own user namespace.

Starts the HTTPS stand-in when the case asks for one and waits until it
listens (or, for a server that never answers, only listens on its address and
never accepts: the kernel completes the connections and nothing is ever sent),
and Debian's nginx in front of the stand-in or a name server that never
answers when the case asks for them, then runs the command as the fixture uid
in a nested user namespace (no capabilities, every file of the sandbox owned by
that uid) with the exact environment the case gave. Exits with the command's status; the command's
standard output and standard error are this process's own. Its peak resident
memory goes to /state/out/rusage.json.
"""

import glob
import json
import os
import resource
import socket
import subprocess
import sys
import threading
import time

# The stand-in's launcher, bound here from tests/standin.
sys.path.insert(0, "/sut/standin")
import standin_lib  # noqa: E402

HARNESS_ERR = "/state/out/harness.err"
RUSAGE = "/state/out/rusage.json"
READY_TIMEOUT = 20
COMMAND_TIMEOUT = 100


def fail(msg):
    with open(HARNESS_ERR, "w") as f:
        f.write(msg + "\n")
    sys.exit(125)


def happened(s, standin):
    """Whether the event of a signal_on plan has happened."""
    if s["event"] == "mail":
        return any(os.path.exists(os.path.join("/state/mail", d, "pid")) for d in os.listdir("/state/mail"))
    if s["event"].startswith("created:"):
        return standin is not None and s["event"][len("created:"):] in standin.users()
    return standin is not None and any(r["method"] == s["event"] for r in standin.requests())


def signal_when_requested(proc, s, standin):
    """Sends s["signal"] to proc (or its process group) once its event has
    happened; gives up after READY_TIMEOUT or when proc has ended."""
    deadline = time.monotonic() + READY_TIMEOUT
    while proc.poll() is None and time.monotonic() < deadline:
        if happened(s, standin):
            if s["group"]:
                os.killpg(proc.pid, s["signal"])
            else:
                proc.send_signal(s["signal"])
            return
        time.sleep(0.01)


def answer_all_but_the_first_lookup(sock):
    """Leaves every query from the first client socket unanswered (a lookup,
    its A and AAAA queries and their retries, come from one socket); answers
    every other A query with 127.0.0.1 and any other type with no record."""
    first = None
    while True:
        try:
            query, peer = sock.recvfrom(512)
        except OSError:
            return
        first = first or peer
        if peer == first or len(query) < 12:
            continue
        end = 12
        while end < len(query) and query[end] != 0:
            end += 1 + query[end]
        end += 5  # the root label, then the type and the class
        qtype = int.from_bytes(query[end - 4:end - 2], "big")
        answers = b""
        if qtype == 1:
            answers = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01"
        head = query[:2] + b"\x81\x80\x00\x01" + (b"\x00\x01" if answers else b"\x00\x00") + b"\x00\x00\x00\x00"
        sock.sendto(head + query[12:end] + answers, peer)


def answer_every_lookup_with(sock, rcode, delay=0.1):
    """Answers each query, after delay seconds, with no record and rcode
    (2 SERVFAIL, 5 REFUSED), as a name server that cannot or will not."""
    while True:
        try:
            query, peer = sock.recvfrom(512)
        except OSError:
            return
        if len(query) < 12:
            continue
        end = 12
        while end < len(query) and query[end] != 0:
            end += 1 + query[end]
        end += 5  # the root label, then the type and the class
        head = query[:2] + bytes([0x81, 0x80 | rcode]) + b"\x00\x01\x00\x00\x00\x00\x00\x00"
        threading.Timer(delay, sock.sendto, (head + query[12:end], peer)).start()


def mounted(path):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


def start_denying_mount(path):
    """Mounts the denying FUSE file system on path (a folder) and waits
    until it is there."""
    # The sandbox has no ldconfig (/usr/sbin is the mail program's alone) for
    # fusepy to find the library with.
    env = dict(os.environ)
    found = glob.glob("/usr/lib/*/libfuse.so.2") + glob.glob("/lib/*/libfuse.so.2")
    if found:
        env["FUSE_LIBRARY_PATH"] = found[0]
    daemon = subprocess.Popen(["/usr/bin/python3", "/sut/denying_fs.py", path], env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + READY_TIMEOUT
    while not mounted(path):
        if daemon.poll() is not None or time.monotonic() > deadline:
            fail(f"FUSE mount on {path} failed: " + daemon.stderr.read().decode(errors="replace"))
        time.sleep(0.02)
    return daemon


def main():
    with open(sys.argv[1]) as f:
        plan = json.load(f)
    standin = None
    if plan.get("standin"):
        try:
            standin = standin_lib.Standin(**plan["standin"]).start(READY_TIMEOUT)
        except RuntimeError as e:
            fail(str(e))
    nginx = None
    if plan.get("nginx"):
        import gateway
        try:
            nginx = gateway.start(plan["nginx"]["conf"], plan["nginx"]["logs"], READY_TIMEOUT)
        except RuntimeError as e:
            fail(str(e))
    # A name server that never answers: queries pile up unread, and
    # connections are completed by the kernel and never read. Or one that
    # leaves the first lookup unanswered and answers the later ones.
    dns = []
    if plan.get("stuck_dns") == "first":
        dns = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM)]
        dns[0].bind(("127.0.0.1", 53))
        threading.Thread(target=answer_all_but_the_first_lookup, args=(dns[0],), daemon=True).start()
    elif plan.get("stuck_dns") in ("servfail", "refused"):
        dns = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM)]
        dns[0].bind(("127.0.0.1", 53))
        rcode = 2 if plan["stuck_dns"] == "servfail" else 5
        threading.Thread(target=answer_every_lookup_with, args=(dns[0], rcode), daemon=True).start()
    elif plan.get("stuck_dns"):
        dns = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM), socket.create_server(("127.0.0.1", 53))]
        dns[0].bind(("127.0.0.1", 53))
    silent = None
    if plan.get("silent_listener"):
        s = plan["silent_listener"]
        silent = socket.create_server((s["host"], s["port"]), backlog=64)
    mounts = [start_denying_mount(path) for path in plan.get("denying_mounts") or []]
    command = plan["command"]
    if plan.get("journal_stream"):
        # The stream's device and inode, as systemd names the one it hands a
        # service; the command is started by env -i, whose arguments set its
        # whole environment.
        st = os.fstat(2)
        command = command[:2] + [f"JOURNAL_STREAM={st.st_dev}:{st.st_ino}"] + command[2:]
    if plan.get("closed_fds"):
        closes = " ".join(f"{fd}<&-" for fd in plan["closed_fds"])
        command = ["/bin/sh", "-c", f'exec "$@" {closes}', "sh", *command]
    if plan.get("ignored_signals"):
        # After unshare, which sets some signals back to their defaults: an
        # ignored signal stays ignored across exec, as a caller's would.
        ignore = ("import os, signal, sys\n"
                  "for sig in sys.argv[1].split(','): signal.signal(int(sig), signal.SIG_IGN)\n"
                  "os.execv(sys.argv[2], sys.argv[2:])")
        command = ["/usr/bin/python3", "-c", ignore, ",".join(map(str, plan["ignored_signals"])), *command]
    cmd = ["/usr/bin/unshare", "--user", f"--map-user={plan['uid']}",
           f"--map-group={plan['gid']}", "--", *command]
    stderr = None
    if plan.get("stderr_reader_gone"):
        reader, stderr = os.pipe()
        os.close(reader)
    # unshare and env exec the command, so the child's pid is the command's.
    group = bool(plan.get("signal_on") and plan["signal_on"]["group"])
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stderr=stderr, process_group=0 if group else None)
    if stderr is not None:
        os.close(stderr)
    if plan.get("signal_on"):
        signal_when_requested(proc, plan["signal_on"], standin)
    try:
        rc = proc.wait(timeout=COMMAND_TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        rc = proc.wait()
    if rc < 0:
        rc = 128 - rc  # as a shell reports death by a signal
    # The command is the first child waited for (the stand-in is still
    # running), so this is its peak resident memory, or that of a mail program
    # it started if that was larger.
    with open(RUSAGE, "w") as f:
        json.dump({"maxrss_kib": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}, f)
    for daemon in mounts:
        daemon.kill()
        daemon.wait()
    if nginx is not None:
        gateway.stop(nginx)
    if standin is not None:
        standin.stop()
    for s in dns:
        s.close()
    if silent is not None:
        silent.close()
    sys.exit(rc)


if __name__ == "__main__":
    main()
