#!/usr/bin/python3
"""The booted-system test's scenario, run inside the booted system by
request-scenario.service (booted_test.py puts it there).

It looks at the system as the package left it, takes the administrator's steps
of README.md (Installing), lets members file requests with `touch` and waits a
bounded time for the units to handle them. It asserts nothing itself: it writes
what it saw to /results/result.json, where the test on the host reads and
checks it. The unit powers the system off when this script ends, whatever its
status.
"""

import json
import os
import stat
import subprocess
import sys
import time
import traceback

import gemini_probe  # beside this script in the fixture
import misbehaving  # beside this script in the fixture
from misbehaving import wait_for
import standin_lib
from places import QUEUES, ROOT, STATE_DIR, link, queue

FIXTURE = "/opt/request-test"
RESULTS = "/results"
UNITS = ("request.path", "request.timer", "request.service", "request-check@path.service", "request-check.timer")
# How long the scenario waits for a filed request to be handled: long enough
# for any machine (how soon is the bench's to measure), short of the timer.
HANDLED_WITHIN = 60.0
COMMAND_TIMEOUT = 60


def run(argv, check=True, timeout=COMMAND_TIMEOUT):
    """Runs argv; returns (exit status, standard output, standard error)."""
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          errors="replace", timeout=timeout)
    if check and proc.returncode != 0:
        raise RuntimeError("%s exited %d: %s" % (" ".join(argv), proc.returncode, proc.stderr.strip()))
    return proc.returncode, proc.stdout, proc.stderr


def output(argv):
    return run(argv, check=False)[1].strip()


def journal(unit):
    return run(["journalctl", "-q", "--no-pager", "-o", "cat", "-u", unit], check=False)[1]


def path_facts(path):
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    return {"mode": oct(stat.S_IMODE(st.st_mode)), "uid": st.st_uid, "gid": st.st_gid,
            "dir": stat.S_ISDIR(st.st_mode)}


def queue_entries():
    return {q: sorted(os.listdir(q)) if os.path.isdir(q) else None for q in QUEUES}


def mailbox(login):
    try:
        with open("/var/mail/" + login, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def message_count(login):
    return sum(1 for line in mailbox(login).split("\n") if line.startswith("From "))


def file_request(login, kind):
    """The member's own step: an entry named after the login, made as that member."""
    run(["runuser", "-u", login, "--", "touch", "%s/%s" % (queue(kind), login)])


def scenario(config, facts):
    # The system as the package left it: nothing on, nothing run.
    facts["installed"] = {
        "enabled": {u: output(["systemctl", "is-enabled", u]) for u in ("request.path", "request.timer")},
        "active": {u: output(["systemctl", "is-active", u]) for u in UNITS},
        "runs": journal("request.service"),
        "paths": {p: path_facts(p) for p in (os.path.dirname(ROOT), ROOT, STATE_DIR) + QUEUES},
        "units": sorted(line for line in output(["dpkg", "-L", "request"]).split("\n")
                        if line.endswith("/request.service")),
    }

    # The administrator's steps (README.md, Installing), as root.
    gitea = standin_lib.Standin(**config["standin"])  # started by its unit
    standin_lib.wait_ready(gitea.ready_path, 20)
    run(["addgroup", "admin"])
    run(["adduser", "root", "admin"])
    run(["install", "-d", "-m", "0700", "/etc/request"])
    run(["install", "-m", "0600", "/dev/null", "/etc/request/gitea.env"])
    with open("/etc/request/gitea.env", "w", encoding="ascii") as f:
        f.write("GITEA_TOKEN=%s\n" % config["token"])
    run(["systemctl", "enable", "--now", "request.path", "request.timer"])
    facts["token_file"] = path_facts("/etc/request/gitea.env")

    # alice files both requests, bob a Gemini space without a public_gemini.
    file_request("alice", "gitea")
    file_request("alice", "gemini")
    file_request("bob", "gemini")
    facts["first"] = {"seconds": wait_for(
        lambda: queue_entries() == {q: [] for q in QUEUES} and message_count("alice") >= 2
        and os.path.islink(link("alice")), HANDLED_WITHIN)}
    time.sleep(0.5)  # a stray third mail would have arrived by now
    facts["first"].update({
        "queues": queue_entries(),
        "link": os.readlink(link("alice")) if os.path.islink(link("alice")) else None,
        "bob_link": os.path.lexists(link("bob")),
        "mail": {login: mailbox(login) for login in ("alice", "bob")},
    })

    gemini(config, facts)

    # carol's lookup is slowed down; dave files while that run is waiting for
    # it, after it has listed the Gitea queue, so only a second round takes him.
    state = gitea.state()
    state["lookup"] = {"carol": {"delay": 3}}
    gitea.set_state(state)
    file_request("carol", "gitea")
    seen = wait_for(lambda: any(r["path"].endswith("/users/carol") for r in gitea.requests()),
                    HANDLED_WITHIN)
    if seen is None:
        raise RuntimeError("no run asked the Gitea stand-in about carol")
    file_request("dave", "gitea")
    facts["during_run"] = {"seconds": wait_for(
        lambda: queue_entries()[QUEUES[0]] == [] and message_count("carol") >= 1
        and message_count("dave") >= 1, HANDLED_WITHIN)}
    facts["during_run"].update({
        "queues": queue_entries(),
        "mail": {login: mailbox(login) for login in ("carol", "dave")},
    })

    facts["after"] = {
        "active": {u: output(["systemctl", "is-active", u]) for u in UNITS},
        "result": output(["systemctl", "show", "request.service", "-p", "Result", "--value"]),
        "status": output(["systemctl", "show", "request.service", "-p", "ExecMainStatus", "--value"]),
        "runs": journal("request.service"),
    }
    facts["misbehaving"] = misbehaving.steps(gitea, config["token"], message_count)


def purge():
    """Retiring it (README.md): the units off, the package purged. What of the
    package's and the command's own is left, and whether the host's data
    stayed."""
    runtime = "/run/" + output(["systemctl", "show", "request.service", "-p", "RuntimeDirectory", "--value"])
    before = {p: os.path.lexists(p) for p in (STATE_DIR, runtime, "/etc/request")}
    run(["systemctl", "disable", "--now", "request.path", "request.timer"])
    # A plain remove keeps the administrator's configuration and state, for a
    # later install; its prerm stops a run that is going on, which may wait
    # for a delivery.
    removed, out, err = run(["apt-get", "remove", "-y", "request"], check=False, timeout=300)
    kept = {p: os.path.lexists(p) for p in ("/etc/request/gitea.env", STATE_DIR)}
    status, more, err2 = run(["apt-get", "purge", "-y", "request"], check=False, timeout=300)
    return {"status": (removed, status), "output": (out + err + more + err2)[-2000:], "before": before,
            "kept_by_remove": kept,
            "left": {p: os.path.lexists(p) for p in before},
            "queues": [q for q in QUEUES if os.path.isdir(q)], "link": os.path.islink(link("alice"))}


def gemini(config, facts):
    """molly-brown as the package's examples set it up, then asked for alice's
    space and for what must stay out of reach."""
    facts["gemini"] = {}
    gemini_probe.members(run)
    facts["gemini"].update(gemini_probe.serve(run, config["release"]))
    facts["gemini"].update(gemini_probe.probe())
    facts["gemini"]["log"] = journal("molly-brown@bramlet.service")[-4000:]


def main():
    facts = {}
    rebooted = os.path.exists(RESULTS + "/result.json")
    open(RESULTS + "/started", "w").close()  # the host knows the boot got this far
    try:
        if rebooted:
            # The second boot: what the first one left is handled.
            with open(RESULTS + "/result.json", encoding="utf-8") as f:
                facts = json.load(f)
            facts["rebooted"] = misbehaving.after_reboot(message_count)
            facts["purged"] = purge()
        else:
            with open(FIXTURE + "/config.json", encoding="utf-8") as f:
                config = json.load(f)
            scenario(config, facts)
    except Exception:  # noqa: BLE001  (everything goes to the host, which judges)
        facts["error"] = facts.get("error", "") + traceback.format_exc()
    with open("/results/journal%s.txt" % ("-rebooted" if rebooted else ""), "w", encoding="utf-8") as f:
        f.write(run(["journalctl", "-b", "--no-pager"], check=False)[1])
    standin_lib.write_json(RESULTS + "/result.json", facts)
    return 0


if __name__ == "__main__":
    sys.exit(main())
