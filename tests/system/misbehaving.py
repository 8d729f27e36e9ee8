"""The booted-system test's steps with members who misbehave, and what they
show: each queue alone wakes the path unit, a touch flood is bounded, entries
filed during a run are handled, runs never overlap (the unit's and one by
hand, in both orders), a stop during a held creation is clean, the unit's
exposure figure, and a run after a reboot.

steps() and after_reboot() run inside the booted system (scenario.py calls
them) and only gather facts; check() runs on the host and judges them.
"""

import ctypes
import json
import os
import re
import select
import struct
import subprocess
import threading
import time

import standin_lib  # beside this module in the fixture
import places
from places import QUEUES, RUN_INTERVAL, STATE_DIR, USERS, link, queue

# A touch flood lasts this long, at this many touches a second.
FLOOD_SECONDS = 10
FLOOD_RATE = 10
# Entries for no member in the Gemini queue that root filed, one failure line
# each: more than journald's default limit lets through.
JUNK = 50000
# Entries for no member that one member files, beside another member's
# request: the journal gets the lines of the filer's share and a count.
MEMBER_JUNK = 200000
# Members who file again the moment each run ends, and how many filings in all.
REFILERS = 5
REFILINGS = 100
# Members who file a Gemini request as systemd reloads its units, one after
# another, until the look a minute (request-check.timer) has taken this many
# that request.path missed.
RELOAD_FILINGS = 12
RELOAD_LOOKS = 2
# Runs that fail while a member files the moment each has ended.
FAILED_ROUNDS = 6
# What the README promises for a request filed while another is handled, or
# while request.path was not watching: RUN_INTERVAL seconds and one more.
PROMISED = RUN_INTERVAL + 1
SETTLE_TIMEOUT = 60
JOB_STARTING = "7d4958e842da4a758f6c1cdc7b36dcc5"  # systemd: a unit's start job begins
AGAIN = "entries were filed during the run: running the command again"


def sh(argv, timeout=60, env=None, stdin=None):
    proc = subprocess.run(argv, input=stdin, stdin=None if stdin is not None else subprocess.DEVNULL,
                          capture_output=True, text=True, errors="replace", timeout=timeout, env=env)
    return proc.returncode, proc.stdout, proc.stderr


def wait_for(condition, timeout, step=0.1):
    """Polls condition until it holds; returns the seconds it took, or None."""
    start = time.monotonic()
    while True:
        if condition():
            return round(time.monotonic() - start, 2)
        if time.monotonic() - start > timeout:
            return None
        time.sleep(step)


def steady(count, quiet=2.0, timeout=20):
    """What count() gives once it has not changed for `quiet` seconds (or at
    the timeout): a mailbox's count once the transport's deliveries are done."""
    last, since = count(), time.monotonic()
    deadline = since + timeout
    while time.monotonic() < deadline and time.monotonic() - since < quiet:
        time.sleep(0.2)
        now = count()
        if now != last:
            last, since = now, time.monotonic()
    return last


def prop(name, unit="request.service"):
    """A property of unit, or of the service manager itself for unit None."""
    return sh(["systemctl", "show"] + ([unit] if unit else []) + ["-p", name, "--value"])[1].strip()


def idle():
    return prop("ActiveState") in ("inactive", "failed")


def settle():
    """Waits until no run is going on, and for the mail of the last one."""
    wait_for(idle, SETTLE_TIMEOUT)
    time.sleep(1)


def service_journal(*argv):
    """The journal's entries of request.service (journalctl's argv added)."""
    out = sh(["journalctl", "-q", "--no-pager", "-o", "json", "-u", "request.service"] + list(argv))[1]
    for line in out.splitlines():
        try:
            yield json.loads(line)
        except ValueError:
            continue


def is_start_job(entry):
    return entry.get("MESSAGE_ID") == JOB_STARTING and entry.get("JOB_TYPE", "start") == "start"


def starts():
    """The command's starts so far: the unit's start jobs and its extra rounds."""
    return sum(1 for entry in service_journal() if is_start_job(entry) or entry.get("MESSAGE") == AGAIN)


def start_jobs():
    """The start jobs of request.service so far (each a start of the unit)."""
    return sum(1 for entry in service_journal() if is_start_job(entry))


class Starters:
    """Who started request.service while it is on: with request.timer and
    the look a minute stopped, a start job that no look's line comes with is
    request.path's (the journal's start job does not name what queued it,
    and systemd's $TRIGGER_UNIT keeps an earlier trigger for a start by
    name). Both timers run again afterwards."""
    TIMERS = ["request.timer", "request-check.timer"]

    def __enter__(self):
        sh(["systemctl", "stop"] + self.TIMERS)
        self.mark()
        return self

    def mark(self):
        self.jobs, self.looks = start_jobs(), check_starts()

    def since(self):
        """(start jobs, looks that started a run) since the last mark."""
        return start_jobs() - self.jobs, check_starts() - self.looks

    def __exit__(self, *exc):
        sh(["systemctl", "start"] + self.TIMERS)


def as_member(login, *argv, stdin=None):
    return sh(["runuser", "-u", login, "--"] + list(argv), stdin=stdin)


def file_request(login, kind, name=None):
    as_member(login, "touch", "%s/%s" % (queue(kind), name or login))


def add_member(login, member_folders=False):
    """A member; with member_folders, one who has made every link kind's folder (public_gemini, ...)."""
    sh(["adduser", "--quiet", "--disabled-password", "--gecos", "", login])
    if member_folders:
        as_member(login, "mkdir", *places.member_folders(login))


def entry_gone(kind, login):
    return not os.path.lexists("%s/%s" % (queue(kind), login))


def by_hand(token):
    """The command run by hand as root, as an admin would."""
    began = time.monotonic()
    status, out, err = sh(["/usr/sbin/request"], timeout=900,
                          env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "GITEA_TOKEN": token})
    return {"status": status, "stdout": out, "stderr": err, "began": began, "ended": time.monotonic()}


def in_background(fn, *args):
    done = {}
    worker = threading.Thread(target=lambda: done.update(fn(*args)))
    worker.start()
    return worker, done


def set_script(gitea, kind, script):
    state = gitea.state()
    state[kind] = script
    gitea.set_state(state)


def seen_call(gitea, method, suffix, count=1):
    return sum(1 for r in gitea.requests() if r["method"] == method and r["path"].endswith(suffix)) >= count


def each_queue_alone(gitea, message_count):
    """Each queue filed alone wakes the path unit: the one start that
    handles it is request.path's."""
    add_member("erin", member_folders=True)
    # A quiet spell: no start for RUN_INTERVAL, not even the timer's after boot.
    wait_for(lambda: prop("LastTriggerUSecMonotonic", "request.timer") not in ("", "0"), 60, step=0.5)
    settle()
    time.sleep(RUN_INTERVAL)
    with Starters() as starters:
        file_request("erin", "gemini")
        gemini = wait_for(lambda: os.path.islink(link("erin")) and entry_gone("gemini", "erin"), SETTLE_TIMEOUT,
                          step=0.02)
        settle()
        gemini_by = starters.since()
        starters.mark()
        file_request("erin", "gitea")
        gitea_seconds = wait_for(lambda: entry_gone("gitea", "erin") and message_count("erin") >= 2,
                                 SETTLE_TIMEOUT)
        settle()
        gitea_by = starters.since()
    return {"gemini": gemini, "gitea": gitea_seconds, "gemini_by": gemini_by, "gitea_by": gitea_by}


def flood(message_count):
    """mallory touches her own entry ten times a second while alice's Gemini
    entry, made by mallory, is a folder the runs cannot remove: each run mails
    alice. grace files a request in the middle of it."""
    add_member("mallory")
    add_member("grace")
    as_member("mallory", "mkdir", queue("gemini") + "/alice")
    as_member("mallory", "touch", queue("gemini") + "/alice/junk")
    settle()
    # The run the folder started has mailed alice; the transport may still be
    # delivering that mail, which must not count as the flood's.
    alice_before = steady(lambda: message_count("alice"))
    starts_before = starts()
    began = time.monotonic()
    watcher = None
    touches = 0
    while time.monotonic() - began < FLOOD_SECONDS:
        file_request("mallory", "gitea")
        touches += 1
        if watcher is None and time.monotonic() - began >= FLOOD_SECONDS / 2:
            file_request("grace", "gitea")
            watcher, grace = in_background(lambda: {"seconds": wait_for(
                lambda: entry_gone("gitea", "grace") and message_count("grace") >= 1, SETTLE_TIMEOUT)})
        time.sleep(1.0 / FLOOD_RATE)
    watcher.join(60)
    wait_for(idle, SETTLE_TIMEOUT)
    ended = time.monotonic()
    time.sleep(1)
    alice_mails = steady(lambda: message_count("alice")) - alice_before
    facts = {"touches": touches, "seconds": round(ended - began, 2),
             "starts": starts() - starts_before, "alice_mails": alice_mails,
             "grace_seconds": grace.get("seconds")}
    subprocess.run(["rm", "-rf", queue("gemini") + "/alice", queue("gitea") + "/mallory"])
    return facts


def refiled_during_run(gitea):
    """henry is created and his entry removed; while the same run waits for
    ivy's lookup, henry files again under the name it has just removed."""
    add_member("henry")
    add_member("ivy")
    settle()
    set_script(gitea, "lookup", {"ivy": {"delay": 3}})
    file_request("henry", "gitea")
    file_request("ivy", "gitea")
    seen = wait_for(lambda: seen_call(gitea, "GET", "/users/ivy"), 15)
    removed_first = entry_gone("gitea", "henry")
    file_request("henry", "gitea")
    seconds = wait_for(lambda: entry_gone("gitea", "henry") and entry_gone("gitea", "ivy")
                       and seen_call(gitea, "GET", "/users/henry", 2), 20)
    set_script(gitea, "lookup", {})
    settle()
    return {"ivy_seen": seen is not None, "henry_removed_first": removed_first, "seconds": seconds}


def stop_during_hold(gitea, token, message_count):
    """jack's creation is held up; the unit is stopped while the server has it,
    and a run by hand is started beside the stopping one."""
    add_member("jack")
    add_member("kate")
    settle()
    # kate's entry, filed during the run that is stopped, is the run by
    # hand's: the look for what a run did not see (filed_unwatched) waits.
    sh(["systemctl", "mask", "--runtime"] + AFTER_RUN_CHECKS)
    set_script(gitea, "create", {"jack": {"delay": 4}})
    file_request("jack", "gitea")
    seen = wait_for(lambda: seen_call(gitea, "POST", "/admin/users") and
                    any(json.loads(standin_body(r)).get("username") == "jack"
                        for r in gitea.requests() if r["method"] == "POST"), 15)
    # kate is the run by hand's alone: with the path unit on, her entry could
    # start the service again the moment the stop has ended it.
    sh(["systemctl", "stop", "request.path"])
    file_request("kate", "gitea")
    worker, hand = in_background(by_hand, token)
    began = time.monotonic()
    stop, _, stop_said = sh(["systemctl", "stop", "request.service"], timeout=900)
    stopped = round(time.monotonic() - began, 2)
    facts = {"posted": seen is not None, "stop_status": stop, "stop_said": stop_said.strip(), "stop_seconds": stopped,
             "active": prop("ActiveState"), "result": prop("Result")}
    sh(["systemctl", "start", "request.path"])
    worker.join(900)
    sh(["systemctl", "unmask", "--runtime"] + AFTER_RUN_CHECKS)
    set_script(gitea, "create", {})
    # The run by hand returned once its mail was handed over; delivery follows.
    wait_for(lambda: message_count("kate") >= 1, 10)
    facts.update({
        "by_hand": {k: hand.get(k) for k in ("status", "stdout", "stderr")},
        "jack_creations": len(gitea.creations_for("jack")),
        "kate_creations": len(gitea.creations_for("kate")),
        "jack_mails": message_count("jack"), "kate_mails": message_count("kate"),
        "queue": sorted(os.listdir(QUEUES[0])),
    })
    settle()
    return facts


def unit_waits_for_hand(gitea, token, message_count):
    """The other order: a run by hand holds the lock, waiting for noah's
    lookup, when mia files; the unit's run waits for it, then handles mia."""
    add_member("noah")
    add_member("mia")
    settle()
    set_script(gitea, "lookup", {"noah": {"delay": 3}})
    sh(["systemctl", "stop", "request.path"])  # noah is the run by hand's alone
    file_request("noah", "gitea")
    worker, hand = in_background(by_hand, token)
    wait_for(lambda: seen_call(gitea, "GET", "/users/noah"), 15)
    sh(["systemctl", "start", "request.path"])
    file_request("mia", "gitea")
    mia = wait_for(lambda: entry_gone("gitea", "mia") and message_count("mia") >= 1, 30)
    worker.join(900)
    set_script(gitea, "lookup", {})
    settle()
    calls = gitea.calls()
    posts = [i for i, r in enumerate(gitea.requests()) if r["method"] == "POST"
             and json.loads(standin_body(r)).get("username") == "noah"]
    mia_lookups = [i for i, (m, p) in enumerate(calls) if m == "GET" and p.endswith("/users/mia")]
    return {"mia_seconds": mia, "noah_creations": len(gitea.creations_for("noah")),
            "noah_lookups": sum(1 for m, p in calls if m == "GET" and p.endswith("/users/noah")),
            "mia_after_noah": bool(posts and mia_lookups and min(mia_lookups) > max(posts)),
            "mia_creations": len(gitea.creations_for("mia")), "noah_mails": message_count("noah"),
            "by_hand": {k: hand.get(k) for k in ("status", "stdout", "stderr")}}


def standin_body(record):
    return standin_lib.body(record)


def handled_in(kind, login, timeout=60):
    """Seconds until login's entry, filed now, is gone (None after timeout)."""
    return wait_for(lambda: entry_gone(kind, login), timeout, step=0.002)


def refiled_after_runs():
    """Members file a Gemini request again the moment a run has ended: the
    instant request-run removes its last listing, just before it exits and
    the path unit watches again. Each filing is handled all the same."""
    members = ["rita%d" % i for i in range(REFILERS)]
    for login in members:
        add_member(login, member_folders=True)
    settle()
    checks_before = check_starts()
    seconds = []
    with RunEnds() as ends:
        for _ in range(REFILINGS // REFILERS):
            filed = {}
            for login in members:
                open(queue("gemini") + "/" + login, "w").close()
                filed[login] = time.monotonic()
            left = set(members)
            deadline = time.monotonic() + 60
            while left and time.monotonic() < deadline:
                for login in sorted(left):
                    if entry_gone("gemini", login):
                        seconds.append(round(time.monotonic() - filed[login], 2))
                        left.discard(login)
                time.sleep(0.002)
            seconds.extend([None] * len(left))
            if left or not ends.wait(30):
                break
    settle()
    return {"seconds": seconds, "check_starts": check_starts() - checks_before}


class RunEnds:
    """request-run's removal of its last listing, the moment before it exits,
    seen through inotify on the runtime folder."""
    IN_DELETE = 0x200

    def __enter__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, b"/run/request", self.IN_DELETE) < 0:
            raise OSError(ctypes.get_errno(), "inotify on /run/request")
        return self

    def wait(self, timeout):
        """Waits for the listing "after" to go; False after timeout."""
        deadline = time.monotonic() + timeout
        while True:
            ready, _, _ = select.select([self.fd], [], [], max(0, deadline - time.monotonic()))
            if not ready:
                return False
            data = os.read(self.fd, 65536)
            while data:
                _, _, _, length = struct.unpack("iIII", data[:16])
                name = data[16:16 + length].rstrip(b"\0")
                data = data[16 + length:]
                if name == b"after":
                    return True

    def __exit__(self, *exc):
        os.close(self.fd)


def check_starts(unit="request-check@*"):
    """The runs request-check@.service (or one instance of it) started, for
    what a run had not seen."""
    return sum(1 for line in sh(["journalctl", "-q", "--no-pager", "-o", "cat", "-u", unit])[1]
               .splitlines() if line == CHECK_STARTED)


CHECK_STARTED = "entries were filed after the last run had listed the queues: starting request.service"
# The looks once a run has ended (for a stop, the one a success starts).
AFTER_RUN_CHECKS = ["request-check@success.service", "request-check@failure.service"]


def filed_during_reloads():
    """Members file a Gemini request as systemd reloads its units, which
    makes request.path's watches anew: a filing in that moment is no change
    to it. With request.timer stopped, each is handled all the same, by
    request.path or, for one it missed, by a run the look a minute started."""
    members = ["sam%d" % i for i in range(RELOAD_FILINGS)]
    for login in members:
        add_member(login, member_folders=True)
    settle()
    sh(["systemctl", "stop", "request.timer"])
    filings = {}
    try:
        for i, login in enumerate(members):
            looks = check_starts("request-check@timer.service")
            reload = subprocess.Popen(["systemctl", "daemon-reload"], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.015 * (i % 8))  # into the reload, at another moment each time
            open(queue("gemini") + "/" + login, "w").close()
            reload.wait(60)
            # A minute for the look, then the run it starts.
            handled = wait_for(lambda: entry_gone("gemini", login), 60 + 2 * PROMISED + 10, step=0.05)
            settle()
            filings[login] = {"handled": handled is not None,
                              "by_look": check_starts("request-check@timer.service") - looks}
            if sum(1 for f in filings.values() if f["by_look"]) >= RELOAD_LOOKS:
                break
    finally:
        sh(["systemctl", "start", "request.timer"])
    return {"filings": filings, "timer": prop("ActiveState", unit="request-check.timer")}


def filed_as_failed_runs_end(gitea):
    """Runs that fail (a gateway answers 503 to every Gitea lookup, so that
    each run gives up on the server with requests left, its status 1) while
    a member files a Gemini request the moment each has ended: each is
    handled within the README's figure, most of them by a run the look that
    a failed run ends with (request-check@failure) started."""
    failing = ["fay%d" % i for i in range(4)]  # one more than the failures in a row given up after
    members = ["tess%d" % i for i in range(FAILED_ROUNDS)]
    for login in failing:
        add_member(login)
    for login in members:
        add_member(login, member_folders=True)
    settle()
    set_script(gitea, "lookup", {"*": {"status": 503}})
    checks_before = check_starts("request-check@failure.service")
    seconds, results = [], []
    for login in members:
        with RunEnds() as ends:
            for name in failing:  # filed again: a change, and a run that fails
                file_request(name, "gitea")
            if not ends.wait(60):
                break
            open(queue("gemini") + "/" + login, "w").close()
            seconds.append(wait_for(lambda: entry_gone("gemini", login), 60, step=0.002))
        wait_for(idle, SETTLE_TIMEOUT)
        results.append(prop("Result"))
        settle()
    set_script(gitea, "lookup", {})
    for name in failing:
        try:
            os.unlink(queue("gitea") + "/" + name)
        except FileNotFoundError:
            pass
    settle()
    return {"seconds": seconds, "results": results,
            "check_starts": check_starts("request-check@failure.service") - checks_before}


def filed_unwatched(gitea):
    """Requests filed while the path unit does not watch: during a run that is
    then stopped, and while the path unit is stopped for a reinstall of the
    package. Each is handled once the stop or the reinstall is over."""
    add_member("uma", member_folders=True)
    add_member("vic")
    add_member("wes", member_folders=True)
    settle()
    set_script(gitea, "create", {"vic": {"delay": 3}})
    file_request("vic", "gitea")
    wait_for(lambda: any(json.loads(standin_body(r)).get("username") == "vic"
                         for r in gitea.requests() if r["method"] == "POST"), 15)
    file_request("uma", "gemini")
    sh(["systemctl", "stop", "request.service"], timeout=900)
    facts = {"after_stop": handled_in("gemini", "uma")}
    set_script(gitea, "create", {})
    settle()
    sh(["systemctl", "stop", "request.path"])
    file_request("wes", "gemini")
    deb = sorted(n for n in os.listdir("/var/tmp") if n.startswith("request_") and n.endswith(".deb"))
    status, out, err = sh(["dpkg", "-i", "/var/tmp/" + deb[-1]], timeout=300)
    facts.update({"reinstall_status": status, "reinstall_said": (out + err)[-1500:],
                  "after_reinstall": handled_in("gemini", "wes"), "path": prop("ActiveState", unit="request.path")})
    settle()
    return facts


def member_flood():
    """mallory files MEMBER_JUNK Gemini entries for no member, and nell her own
    request (she has no public_gemini) right after; another service wrote a
    line at err before it all. Every junk entry is handled and accounted
    for, nell's line and the other service's are there, and the journal
    gets no more than each run's share of mallory's lines."""
    add_member("mallory")
    add_member("nell")
    settle()
    marker = "a line of another service before the flood " + os.urandom(4).hex()
    sh(["logger", "-p", "auth.err", "-t", "sshd", marker])
    cursor = sh(["journalctl", "-q", "-n", "0", "--show-cursor", "-u", "request.service"])[1].strip()
    cursor = cursor.rsplit("cursor: ", 1)[-1]
    starts_before = starts()
    as_member("mallory", "python3", "-c", "import sys\nfor i in range(int(sys.argv[2])):\n"
              "    open('%s/junk%06d' % (sys.argv[1], i), 'w').close()", queue("gemini"), str(MEMBER_JUNK))
    file_request("nell", "gemini")
    gone = wait_for(lambda: entry_gone("gemini", "nell") and not any(
        n.startswith("junk") for n in os.listdir(QUEUES[1])), 600, step=0.5)
    settle()
    lines = sh(["journalctl", "-q", "--no-pager", "-o", "cat", "-u", "request.service", "--after-cursor", cursor],
               timeout=120)[1].splitlines()
    shown = [line for line in lines if line.startswith("failed to process gemini request for junk")]
    counts = [re.match(r"(\d+) more gemini requests filed by mallory \(uid \d+\) failed: ", line)
              for line in lines]
    return {"handled": gone is not None, "rounds": starts() - starts_before, "shown": len(shown),
            "counted": [int(m.group(1)) for m in counts if m],
            "nell": sum(1 for line in lines if line == "failed to process gemini request for nell: "
                        "public_gemini missing for nell"),
            "lines": len(lines),
            "other_service": sum(1 for line in sh(["journalctl", "-q", "--no-pager", "-o", "cat", "-p", "err",
                                                   "-t", "sshd"])[1].splitlines() if line == marker),
            "suppressed": sum(1 for line in sh(["journalctl", "-q", "--no-pager", "-o", "cat", "-b"])[1]
                              .splitlines() if "Suppressed" in line)}


def junk_and_priorities():
    """A Gemini queue full of entries for no member: every line of that run
    stays in the journal, at warning, and none of them at err."""
    settle()
    before = len(journal_lines())
    for i in range(JUNK):
        open(queue("gemini") + "/junk%05d" % i, "w").close()
    gone = wait_for(lambda: not any(n.startswith("junk") for n in os.listdir(QUEUES[1])), 120, step=0.5)
    settle()
    lines = journal_lines()[before:]
    junk = [line for line in lines if "junk" in line]
    return {"handled": gone is not None, "lines": len(junk),
            "warning": sum(1 for line in journal_lines("warning") if "junk" in line),
            "err": sum(1 for line in journal_lines("err") if "junk" in line),
            "suppressed": sum(1 for line in sh(["journalctl", "-q", "--no-pager", "-o", "cat", "-b"])[1]
                              .splitlines() if "Suppressed" in line and "request.service" in line)}


def journal_lines(priority=None):
    argv = ["journalctl", "-q", "--no-pager", "-o", "cat", "-u", "request.service"]
    if priority:
        argv += ["-p", priority]
    return sh(argv, timeout=120)[1].splitlines()


# What a run may write, tried from inside request.service itself (its
# command swapped for WRITE_PROBE for one start): root's own files, each a
# way to run code as root, and /run (a unit in /run/systemd/system runs as
# root outside any sandbox at the next daemon-reload; sudo's time stamps;
# the host's lock files), refused; the command's own places and the unit's
# runtime folder writable.
ROOT_FILES = ("/root/.ssh/authorized_keys", "/var/spool/cron/crontabs/root",
              "/var/lib/dpkg/info/request-probe.postinst")
RUN_FOLDERS = ("/run/systemd/system", "/run/sudo", "/run/lock")
RUNTIME = "/run/request"
COMMAND_PLACES = QUEUES + places.LINKS_FOLDERS + (STATE_DIR,)
# WRITE_PROBE SUID_FOLDER PATH...: every step is tried whatever the others
# did, and what it saw is printed in any case.
WRITE_PROBE = """import ctypes, errno, json, os, sys
seen = {}
def name(e):
    return errno.errorcode.get(e.errno, str(e.errno))
try:
    for path in sys.argv[2:]:
        try:
            if os.path.isdir(path):
                path = os.path.join(path, "request-probe")
            with open(path, "a"):
                pass
            os.unlink(path)
            seen[path] = "written"
        except OSError as e:
            seen[path] = name(e)
    # What root could do outside the unit and not inside: change the
    # process's personality (LockPersonality), make a user namespace
    # (RestrictNamespaces), make a setuid file (RestrictSUIDSGID). Each is
    # "done" or the error's name.
    libc = ctypes.CDLL(None, use_errno=True)
    def tried(what, rc):
        seen[what] = "done" if rc == 0 else errno.errorcode.get(ctypes.get_errno(), "?")
    tried("personality", 0 if libc.personality(0x0008) != -1 else -1)  # PER_LINUX32
    tried("user namespace", libc.unshare(0x10000000))  # CLONE_NEWUSER
    suid = os.path.join(sys.argv[1], "request-probe-suid")
    try:
        open(suid, "w").close()
    except OSError as e:
        seen["setuid file"] = "no file made in %s: %s" % (sys.argv[1], name(e))
    else:
        try:
            os.chmod(suid, 0o4755)
            seen["setuid file"] = "done"
        except OSError as e:
            seen["setuid file"] = name(e)
        os.unlink(suid)
finally:
    print("write probe: " + json.dumps(seen), flush=True)
"""


def write_reach(unit="request.service", suid_folder=STATE_DIR,
                paths=ROOT_FILES + RUN_FOLDERS + COMMAND_PLACES + (RUNTIME,)):
    """Which of paths a start of unit can write, as path -> "written" or the
    error's name (and what it may do, as WRITE_PROBE tries)."""
    settle()
    for folder in ("/root/.ssh", "/var/spool/cron/crontabs"):
        os.makedirs(folder, mode=0o700, exist_ok=True)
    os.makedirs("/run/sudo/ts", mode=0o700, exist_ok=True)  # as sudo makes it
    with open("/run/request-write-probe.py", "w") as f:
        f.write(WRITE_PROBE)
    dropin = "/run/systemd/system/%s.d/write-probe.conf" % unit
    os.makedirs(os.path.dirname(dropin), exist_ok=True)
    with open(dropin, "w") as f:
        f.write("[Service]\nExecStart=\nExecStart=/usr/bin/python3 /run/request-write-probe.py %s %s\n"
                % (suid_folder, " ".join(paths)))
    sh(["systemctl", "stop", "request.path"])
    try:
        sh(["systemctl", "daemon-reload"])
        sh(["systemctl", "start", unit], timeout=120)
    finally:
        os.unlink(dropin)
        sh(["systemctl", "daemon-reload"])
        sh(["systemctl", "start", "request.path"])
    out = sh(["journalctl", "-q", "--no-pager", "-o", "cat", "-u", unit])[1]
    said = [line for line in out.splitlines() if line.startswith("write probe: ")]
    return json.loads(said[-1][len("write probe: "):]) if said else None


# The look at the queues, tried the same way: it writes nothing of the host
# (its own /tmp aside), /run included.
CHECK_PROBE = "request-check@probe.service"


def exposure():
    out = sh(["systemd-analyze", "security", "--no-pager", "request.service"])[1]
    for line in out.splitlines():
        if "Overall exposure level" in line:
            return {"line": line.strip(), "score": float(line.split(":")[1].split()[0])}
    return {"line": out[-500:], "score": None}


def runtime_modes():
    found = {}
    for path in ("/run/request",):
        if os.path.isdir(path):
            found[path] = oct(os.stat(path).st_mode & 0o7777)
            for name in os.listdir(path):
                found[path + "/" + name] = oct(os.stat(path + "/" + name).st_mode & 0o7777)
    return found


# Members' own delivery programs, each run from the member's .forward: one
# through nice (a change of its scheduling priority), one that maps memory
# writable and executable, as a JIT does. Each adds the mail it is handed to
# a file of the member's.
DELIVERY_PROGRAMS = {
    "pia": "#!/bin/sh\nexec /usr/bin/nice -n 5 /bin/sh -c 'cat >> /home/pia/delivered'\n",
    "quinn": "#!/usr/bin/python3\nimport mmap, sys\n"
             "mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)\n"
             "open('/home/quinn/delivered', 'ab').write(sys.stdin.buffer.read())\n",
}
BY_HAND = "Subject: by hand\n\nsent outside request.service\n"


def delivered_subjects(login):
    try:
        with open("/home/%s/delivered" % login, "rb") as f:
            mail = f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return []
    return [line for line in mail.splitlines() if line.startswith("Subject:")]


def delivery_programs(message_count):
    """Each member with a delivery program is sent a mail by hand, outside
    the unit, then files a Gitea request: the welcome mail fares as the mail
    by hand did (the transport's own service may refuse a program too, as
    Debian 13's postfix does one that maps memory writable and executable)."""
    # Root's mail: exim4 delivers it to the mailbox "mail" (never as root).
    to_root = lambda: message_count("root") + message_count("mail")  # noqa: E731
    for login, program in DELIVERY_PROGRAMS.items():
        add_member(login)
        as_member(login, "sh", "-c", "umask 022; cat > /home/%s/deliver; chmod 755 /home/%s/deliver; "
                  "printf '|/home/%s/deliver\\n' > /home/%s/.forward" % ((login,) * 4), stdin=program)
    root_before = to_root()
    for login in DELIVERY_PROGRAMS:
        sh(["/usr/sbin/sendmail", login], stdin=BY_HAND)
    # Each mail either reaches its program or bounces to root.
    fared = lambda before, root: (sum(1 for login in DELIVERY_PROGRAMS  # noqa: E731
                                      if len(delivered_subjects(login)) > len(before.get(login, [])))
                                  + to_root() - root >= len(DELIVERY_PROGRAMS))
    wait_for(lambda: fared({}, root_before), 30)
    by_hand = {login: delivered_subjects(login) for login in DELIVERY_PROGRAMS}
    root_by_hand = to_root() - root_before
    for login in DELIVERY_PROGRAMS:
        file_request(login, "gitea")
    wait_for(lambda: all(entry_gone("gitea", login) for login in DELIVERY_PROGRAMS)
             and fared(by_hand, root_before + root_by_hand), 30)
    settle()
    return {"by_hand": by_hand, "root_by_hand": root_by_hand,
            "after_request": {login: delivered_subjects(login) for login in DELIVERY_PROGRAMS},
            "entries_gone": all(entry_gone("gitea", login) for login in DELIVERY_PROGRAMS),
            "root_after_request": to_root() - root_before - root_by_hand}


# A delivery program that takes its time, so that the stop below comes while
# it runs, and notes each SIGTERM it gets (a shell could not: exim starts it
# with the signal ignored).
SLOW_PROGRAM = """#!/usr/bin/python3
import signal, sys, time
got = []
signal.signal(signal.SIGTERM, lambda *_: got.append("SIGTERM"))
open("/home/rex/delivering", "w").close()
end = time.monotonic() + 3
while time.monotonic() < end:
    time.sleep(0.1)
open("/home/rex/delivered", "ab").write(sys.stdin.buffer.read())
open("/home/rex/signals", "w").write(" ".join(got))
"""


def stop_during_delivery():
    """rex's welcome mail is being delivered through his own slow program
    (with exim, by a process it leaves in the unit when its sendmail returns)
    when the unit is stopped: only request-run is told to stop (the program
    gets no signal), and it waits for the delivery, so the mail arrives whole
    and nothing is killed."""
    add_member("rex")
    as_member("rex", "sh", "-c", "umask 022; cat > /home/rex/deliver; chmod 755 /home/rex/deliver; "
              "printf '|/home/rex/deliver\\n' > /home/rex/.forward", stdin=SLOW_PROGRAM)
    settle()
    file_request("rex", "gitea")
    delivering = wait_for(lambda: os.path.exists("/home/rex/delivering"), 30)
    stop, _, said = sh(["systemctl", "stop", "request.service"], timeout=900)
    wait_for(lambda: os.path.exists("/home/rex/signals"), 15)
    settle()
    signals = open("/home/rex/signals").read() if os.path.exists("/home/rex/signals") else None
    return {"delivering": delivering is not None, "stop": stop, "stop_said": said.strip(),
            "delivered": delivered_subjects("rex"), "signals": signals, "result": prop("Result"),
            "killed": [line for line in sh(["journalctl", "-q", "--no-pager", "-o", "cat", "-b"])[1].splitlines()
                       if line.startswith("request.service: Killing process")]}


def steps(gitea, token, message_count):
    facts = {}
    facts["alone"] = each_queue_alone(gitea, message_count)
    facts["flood"] = flood(message_count)
    facts["refiled"] = refiled_during_run(gitea)
    facts["stop"] = stop_during_hold(gitea, token, message_count)
    facts["hand_first"] = unit_waits_for_hand(gitea, token, message_count)
    facts["stop_during_delivery"] = stop_during_delivery()
    facts["junk"] = junk_and_priorities()
    facts["refiled_after_runs"] = refiled_after_runs()
    facts["filed_unwatched"] = filed_unwatched(gitea)
    facts["reloads"] = filed_during_reloads()
    facts["failed_runs"] = filed_as_failed_runs_end(gitea)
    facts["member_flood"] = member_flood()
    facts["delivery_programs"] = delivery_programs(message_count)
    facts["exposure"] = exposure()
    facts["write_reach"] = write_reach()
    facts["check_reach"] = write_reach(CHECK_PROBE, "/tmp", RUN_FOLDERS + (RUNTIME,) + COMMAND_PLACES)
    facts["stop_timeout"] = timespan(prop("TimeoutStopUSec"))
    # Each run waited for the transport's background delivery: systemd found
    # nothing of it left to kill when the unit ended.
    facts["killed"] = [line for line in sh(["journalctl", "-q", "--no-pager", "-o", "cat", "-b"])[1].splitlines()
                       if line.startswith("request.service: Killing process")]
    facts["runtime"] = runtime_modes()
    # A request left for the next boot: the path unit is off from before it is
    # filed until the boot (started again, it would start a run for it). The
    # timer's calendar runs are off for that boot, so that only its run after
    # boot can handle it (a quarter hour may begin within seconds).
    add_member("olga")
    sh(["systemctl", "stop", "request.path"])
    file_request("olga", "gitea")
    # An empty assignment clears every trigger of the timer: the unit's own
    # run after boot is set again as it was.
    on_boot, _ = boot_run_timing()
    os.makedirs(os.path.dirname(NO_CALENDAR), exist_ok=True)
    with open(NO_CALENDAR, "w") as f:
        f.write("[Timer]\nOnCalendar=\nOnBootSec=%gs\n" % on_boot)
    return facts


NO_CALENDAR = "/etc/systemd/system/request.timer.d/no-calendar.conf"


def timespan(text):
    """Seconds in a time span as systemctl shows it ("15s", "1min 30s", "500ms")."""
    units = {"us": 1e-6, "ms": 1e-3, "s": 1, "min": 60, "h": 3600}
    return sum(float(n) * units[u] for n, u in re.findall(r"([0-9.]+)(us|ms|s|min|h)\b", text))


def boot_run_timing():
    """request.timer's OnBootSec= and AccuracySec=, in seconds (None for a
    timer without a run after boot)."""
    on_boot = re.search(r"OnBootUSec=([^;}]*)", prop("TimersMonotonic", unit="request.timer"))
    return (timespan(on_boot.group(1)) if on_boot else None,
            timespan(prop("AccuracyUSec", unit="request.timer")))


def first_start_after_boot():
    """Seconds from this boot (in a container: its manager's start, which is
    what OnBootSec= counts from) to the first start job of request.service,
    or None when there was none."""
    boot = int(prop("UserspaceTimestampMonotonic", unit=None))
    first = next((entry for entry in service_journal("-b") if is_start_job(entry)), None)
    return None if first is None else (int(first["__MONOTONIC_TIMESTAMP"]) - boot) / 1e6


def after_reboot(message_count):
    """Second boot: olga's request, filed before it, is handled soon after,
    by the timer's run after boot (its calendar runs are off for this boot)."""
    seconds = wait_for(lambda: entry_gone("gitea", "olga") and message_count("olga") >= 1, 60)
    facts = {"seconds": seconds, "began": first_start_after_boot(), "timing": boot_run_timing()}
    os.unlink(NO_CALENDAR)
    os.rmdir(os.path.dirname(NO_CALENDAR))
    sh(["systemctl", "daemon-reload"])
    return facts


# ---- on the host -------------------------------------------------------------

def report(facts, log):
    m = facts["misbehaving"]
    fl, st = m["flood"], m["stop"]
    rl, fr = m["reloads"], m["failed_runs"]
    log("filed alone after a quiet spell: Gemini handled in %.2f s, Gitea in %.2f s; of %d filings during "
        "daemon-reloads %d were missed by request.path and taken by the look a minute; of %d filed as a failed "
        "run ended, %d were started by request-check@failure, the slowest handled in %.2f s"
        % (m["alone"]["gemini"], m["alone"]["gitea"], len(rl["filings"]),
           sum(1 for f in rl["filings"].values() if f["by_look"]), len(fr["seconds"]),
           fr["check_starts"], max(fr["seconds"])))
    log("a %.0f s touch flood (%d touches): %d starts, %d mails to the victim, another member's "
        "request handled in %.1f s; a stop during a held creation took %.1f s; %s; "
        "a request filed before a reboot handled %.1f s into the scenario after it"
        % (FLOOD_SECONDS, fl["touches"], fl["starts"], fl["alice_mails"], fl["grace_seconds"],
           st["stop_seconds"], m["exposure"]["line"].lstrip("→ "), facts["rebooted"]["seconds"]))


def check(facts, c):
    m = facts.get("misbehaving", {})
    alone = m.get("alone", {})
    # One start each, request.path's: no look started it (how soon is the
    # bench's to measure).
    c.equal("a Gemini and a Gitea request filed alone after a quiet spell: handled, and (start jobs, looks "
            "that started a run) for each (%r s, %r s)" % (alone.get("gemini"), alone.get("gitea")),
            (alone.get("gemini") is not None, alone.get("gemini_by"), alone.get("gitea") is not None,
             alone.get("gitea_by")),
            (True, [1, 0], True, [1, 0]))

    fl = m.get("flood", {})
    # One start at once, then at most one per interval for the flood and the
    # round its last touch starts.
    most = 1 + int(fl.get("seconds", 0) // RUN_INTERVAL)
    c.true("the flood started %r runs in %r s (at most %d)" % (fl.get("starts"), fl.get("seconds"), most),
           fl.get("starts") is not None and 1 <= fl["starts"] <= most)
    c.true("the flood mailed alice %r times for %r starts" % (fl.get("alice_mails"), fl.get("starts")),
           fl.get("alice_mails") is not None and fl["alice_mails"] <= fl.get("starts", 0))
    c.true("grace's request during the flood took %r s (at most %d)" % (fl.get("grace_seconds"), PROMISED),
           fl.get("grace_seconds") is not None and fl["grace_seconds"] <= PROMISED)

    rf = m.get("refiled", {})
    c.true("henry's entry was not removed before he filed again (%r)" % rf,
           rf.get("ivy_seen") and rf.get("henry_removed_first"))
    c.true("henry's entry filed again during the run was not handled (%r)" % rf, rf.get("seconds") is not None)

    st = m.get("stop", {})
    c.true("jack's creation was never sent", st.get("posted"))
    c.equal("the stop during a held creation (systemctl said %r)" % st.get("stop_said"),
            (st.get("stop_status"), st.get("active"), st.get("result")), (0, "inactive", "success"))
    c.equal("jack's creations and mails", (st.get("jack_creations"), st.get("jack_mails")), (1, 1))
    c.equal("kate's creations and mails", (st.get("kate_creations"), st.get("kate_mails")), (1, 1))
    c.equal("the run by hand beside the stop", st.get("by_hand"), {"status": 0, "stdout": "", "stderr": ""})
    c.equal("the Gitea queue after the stop", st.get("queue"), [])

    hf = m.get("hand_first", {})
    c.true("mia's request, filed during a run by hand, was not handled (%r)" % hf,
           hf.get("mia_seconds") is not None)
    c.equal("noah's lookups, creations and mails, mia's creations",
            (hf.get("noah_lookups"), hf.get("noah_creations"), hf.get("noah_mails"), hf.get("mia_creations")),
            (1, 1, 1, 1))
    c.true("the unit's run looked mia up before the run by hand had created noah",
           hf.get("mia_after_noah"))
    c.equal("the run by hand", hf.get("by_hand"), {"status": 0, "stdout": "", "stderr": ""})

    ex = m.get("exposure", {})
    c.true("exposure of request.service: %r (at most 3.0)" % ex.get("line"),
           ex.get("score") is not None and ex["score"] <= 3.0)
    for path, mode in m.get("runtime", {}).items():
        c.equal("mode of " + path, mode, "0o700" if path == "/run/request" else "0o600")
    jk = m.get("junk", {})
    c.equal("a run over %d junk entries: handled, lines kept, at warning, at err, suppressed" % JUNK,
            (jk.get("handled"), jk.get("lines"), jk.get("warning"), jk.get("err"), jk.get("suppressed")),
            (True, JUNK, JUNK, 0, 0))
    rf = m.get("refiled_after_runs", {})
    took = rf.get("seconds") or [None]
    slow = [s for s in took if s is None or s > PROMISED]
    # All but the first round of filings come as a run ends: most of them
    # before request.path watches again, each then started by the look after
    # the run.
    c.true("of %d Gemini requests filed as a run ended, %d took over %d s (slowest %r), and %r runs were "
           "started for entries a run had not seen (at least %d)"
           % (len(took), len(slow), PROMISED, None if None in took else max(took), rf.get("check_starts"),
              REFILINGS // REFILERS // 2),
           len(took) >= REFILINGS and not slow and (rf.get("check_starts") or 0) >= REFILINGS // REFILERS // 2)
    fu = m.get("filed_unwatched", {})
    for when in ("after_stop", "after_reinstall"):
        c.true("a request filed while request.path did not watch took %r s %s (at most %d)"
               % (fu.get(when), when.replace("_", " the "), PROMISED),
               fu.get(when) is not None and fu[when] <= PROMISED)
    c.equal("the reinstall's status (%r) and request.path after it" % fu.get("reinstall_said"),
            (fu.get("reinstall_status"), fu.get("path")), (0, "active"))
    mf = m.get("member_flood", {})
    share = places.SETTINGS["settings"]["JOURNAL_FAILURES_PER_FILER"]
    # A round's lines: mallory's share and her count, nell's line, the
    # script's note of another round, and systemd's own about the unit.
    most = share + 8
    c.true("%r rounds over one member's %d junk entries wrote %r lines (at most %d a round), %r of them "
           "mallory's, counted %r" % (mf.get("rounds"), MEMBER_JUNK, mf.get("lines"), most, mf.get("shown"),
                                      mf.get("counted")),
           mf.get("handled") and mf.get("rounds") and mf["shown"] <= share * mf["rounds"]
           and mf["shown"] + sum(mf["counted"]) == MEMBER_JUNK and mf["lines"] <= most * mf["rounds"])
    c.equal("the other member's line, the other service's older line, lines suppressed",
            (mf.get("nell"), mf.get("other_service"), mf.get("suppressed")), (1, 1, 0))
    c.equal("processes of request.service killed when it ended", m.get("killed"), [])
    sd = m.get("stop_during_delivery", {})
    c.equal("a stop while rex's own delivery program ran (systemctl said %r): it had begun, systemctl's status, "
            "what rex got, the signals his program got, the unit's result, processes killed" % sd.get("stop_said"),
            (sd.get("delivering"), sd.get("stop"), sd.get("delivered"), sd.get("signals"), sd.get("result"),
             sd.get("killed")),
            (True, 0, ["Subject: gitea"], "", "success", []))
    # A stop waits for the request a run holds (a creation, its second lookup
    # and the mail) and then for the delivery.
    settings = places.SETTINGS["settings"]
    longest = 2 * settings["GITEA_CALL_TIMEOUT"] + settings["MAIL_TIMEOUT"] + 30
    c.true("request.service's stop timeout is %r s (at least %d)" % (m.get("stop_timeout"), longest),
           (m.get("stop_timeout") or 0) >= longest)

    c.equal("what a start of request.service may write and do", m.get("write_reach"),
            {**{path: "EROFS" for path in ROOT_FILES},
             **{os.path.join(path, "request-probe"): "EROFS" for path in RUN_FOLDERS},
             **{os.path.join(path, "request-probe"): "written" for path in COMMAND_PLACES + (RUNTIME,)},
             "personality": "EPERM", "user namespace": "EPERM", "setuid file": "EPERM"})

    c.equal("what a start of request-check@.service may write and do", m.get("check_reach"),
            {**{os.path.join(path, "request-probe"): "EROFS" for path in RUN_FOLDERS + (RUNTIME,) + COMMAND_PLACES},
             "personality": "EPERM", "user namespace": "EPERM", "setuid file": "EPERM"})

    rl = m.get("reloads", {})
    filings = rl.get("filings", {})
    # Each filing handled, by request.path or by a run the look a minute
    # started (request.timer was off).
    c.true("filings during daemon-reloads, handled and how many runs the look a minute started for each: %r"
           % filings, filings and all(f["handled"] for f in filings.values()))
    c.equal("request-check.timer", rl.get("timer"), "active")
    fr = m.get("failed_runs", {})
    took = fr.get("seconds") or [None]
    c.true("of %d Gemini requests filed as a failed run ended (results %r), %r took over %d s, and %r runs "
           "were started by the look a failure ends with (at least 1)"
           % (len(took), fr.get("results"), [s for s in took if s is None or s > PROMISED], PROMISED,
              fr.get("check_starts")),
           len(took) == FAILED_ROUNDS and all(s is not None and s <= PROMISED for s in took)
           and set(fr.get("results") or ["none"]) == {"exit-code"} and (fr.get("check_starts") or 0) >= 1)

    dp = m.get("delivery_programs", {})
    by_hand = dp.get("by_hand", {})
    c.true("a mail sent by hand reached the delivery program that runs nice (%r)" % by_hand,
           by_hand.get("pia") == ["Subject: by hand"])
    c.equal("what members' own delivery programs got of the welcome mail, beside the mail by hand",
            dp.get("after_request"),
            {login: got + ["Subject: gitea"] if got else [] for login, got in by_hand.items()})
    c.equal("the requests' entries gone, and bounces to root of the welcome mails (as many as of the mails by hand)",
            (dp.get("entries_gone"), dp.get("root_after_request")), (True, dp.get("root_by_hand")))

    rb = facts.get("rebooted", {})
    c.true("olga's request, filed before a reboot, was not handled after it (%r)" % rb,
           rb.get("seconds") is not None)
    # The README's run after boot: at OnBootSec=, within a second, plus one
    # for the start job. Under systemd's default accuracy of a minute, the
    # run may come at any point of that minute, often enough on time here.
    on_boot, accuracy = rb.get("timing") or (None, None)
    c.true("request.timer's run after boot is due %r s into it, within %r s (at most 1)" % (on_boot, accuracy),
           on_boot is not None and accuracy is not None and accuracy <= 1)
    c.true("the first run after the reboot began %r s into it (due at %r s)" % (rb.get("began"), on_boot),
           None not in (rb.get("began"), on_boot) and on_boot <= rb["began"] <= on_boot + 2)
