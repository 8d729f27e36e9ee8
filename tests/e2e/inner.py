"""Runs inside the sandbox as root of its own user namespace.

Starts the HTTPS stand-in when the case asks for one and waits until it
listens (or, for a server that never answers, only listens on its address and
never accepts: the kernel completes the connections and nothing is ever sent),
then runs the command as the fixture uid in a nested user namespace (no
capabilities, every file of the sandbox owned by that uid) with the exact
environment the case gave. Exits with the command's status; the command's
standard output and standard error are this process's own.
"""

import json
import os
import socket
import subprocess
import sys
import time

HARNESS_ERR = "/state/out/harness.err"
READY_TIMEOUT = 20


def fail(msg):
    with open(HARNESS_ERR, "w") as f:
        f.write(msg + "\n")
    sys.exit(125)


def main():
    with open(sys.argv[1]) as f:
        plan = json.load(f)
    standin = None
    if plan.get("standin"):
        s = plan["standin"]
        ready = s["ready_file"]
        if os.path.exists(ready):
            os.unlink(ready)
        with open(s["output"], "ab") as out:
            standin = subprocess.Popen(s["argv"], stdin=subprocess.PIPE, stdout=out,
                                       stderr=subprocess.STDOUT)
        deadline = time.monotonic() + READY_TIMEOUT
        while not os.path.exists(ready):
            if standin.poll() is not None:
                fail(f"stand-in exited with {standin.returncode} before listening")
            if time.monotonic() > deadline:
                fail("stand-in did not start listening in time")
            time.sleep(0.01)
    silent = None
    if plan.get("silent_listener"):
        s = plan["silent_listener"]
        silent = socket.create_server((s["host"], s["port"]), backlog=64)
    cmd = ["/usr/bin/unshare", "--user", f"--map-user={plan['uid']}",
           f"--map-group={plan['gid']}", "--", *plan["command"]]
    rc = subprocess.run(cmd, stdin=subprocess.DEVNULL).returncode
    if standin is not None:
        standin.stdin.close()
        try:
            standin.wait(timeout=10)
        except subprocess.TimeoutExpired:
            standin.kill()
    if silent is not None:
        silent.close()
    sys.exit(rc)


if __name__ == "__main__":
    main()
