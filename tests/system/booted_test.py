#!/usr/bin/python3
"""The Debian package on a booted Debian under systemd, one release a run.

    booted_test.py --release SUITE --packages DIR --work DIR [--mta exim4|postfix]

SUITE is a Debian release of the RELEASES table (bookworm, trixie). When it is
the release of this host, DIR of --packages holds the .deb built by the
package_build test; for another release the package is built inside a root of
that release as its administrator would build it (apt-get build-dep ./, then
make package) and checked there with that release's lintian. In the work
folder (in the build tree) this test keeps, per release, a minimal root made
by debootstrap, reused while its package list stays the same, and per run a
throwaway overlay on it. Into the overlay it installs the package with apt and
the test fixtures (a test CA in the trust store, the Gitea stand-in answering
as GITEA_HOST on the container's own loopback, members alice, bob, carol and
dave), then boots it with systemd-nspawn on a private network. Inside,
scenario.py takes the administrator's steps of README.md and files requests;
this side checks what it wrote. The welcome mails are delivered by exim4, or
with --mta postfix by postfix, each from a base system of its own.

It skips (exit 77, the reason on standard output) where it cannot run: not
root, a read-only /sys (a nested sandbox such as ../shared/tools/fresh-machine)
or a systemd-nspawn that cannot start or boot a container. Outside CI it also
skips when a tool is missing or debootstrap cannot fetch the base system.

Everything is bounded in time. The test runs in a mount namespace of its own,
so its mounts go away with it whatever happens; the container is ended by its
process id if it does not power off in time, and it receives SIGTERM (which
asks it to power off) should this test die first.
"""

import argparse
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent.parent
STANDIN_DIR = SOURCE / "tests" / "standin"
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
sys.path.insert(0, str(STANDIN_DIR))
import mails  # noqa: E402  (the exact welcome mails of the end-to-end tests)
import misbehaving  # noqa: E402
import places  # noqa: E402
import sandbox  # noqa: E402
import standin_lib  # noqa: E402
import gemini_probe  # noqa: E402  (beside this script)

SKIP = 77


class Release:
    """What differs between the Debian releases the package is tested on."""

    def __init__(self, suite, number, libraries, units):
        self.suite = suite
        self.number = number
        # The package's shared libraries under this release's names, so that
        # installing it needs no network.
        # (the mail transport comes from MTA_PACKAGES).
        self.base_packages = ("systemd", "systemd-sysv", "dbus", "ca-certificates",
                              "adduser", "python3", "openssl", "molly-brown", "ssl-cert") + libraries
        self.units = units  # where the package's systemd units land


RELEASES = {r.suite: r for r in (
    Release("bookworm", 12, ("libcurl4", "libutf8proc2"), "/lib/systemd/system"),
    Release("trixie", 13, ("libcurl4t64", "libutf8proc3"), "/usr/lib/systemd/system"),
)}
# The mail transport that delivers the welcome mails: Debian's default, or the
# other common one. Each has a base system of its own.
MTA_PACKAGES = {"exim4": ("exim4-daemon-light",), "postfix": ("postfix",)}
MEMBERS = ("alice", "bob", "carol", "dave")
MACHINE = "request-booted-test"
DEBOOTSTRAP_TIMEOUT = 900
PACKAGE_TIMEOUT = 1500
PREPARE_TIMEOUT = 300
BOOT_TIMEOUT = 1500
POWEROFF_GRACE = 30
UNSHARED = "REQUEST_BOOTED_TEST_UNSHARED"
PR_SET_PDEATHSIG = 1


class Skip(Exception):
    pass


class Failed(Exception):
    pass


def in_ci():
    return bool(os.environ.get("CI"))


def skip_or_fail(why):
    """For what a developer's machine may lack but CI must have."""
    if in_ci():
        raise Failed(why + " (CI must run this test)")
    raise Skip(why)


def log(text):
    print("booted-system: " + text, flush=True)


def tail(path, lines=25):
    try:
        with open(path, "r", encoding="utf-8", errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except FileNotFoundError:
        return "(no %s)\n" % path


# ---- processes ---------------------------------------------------------------

def _die_with_parent():
    # Should this test die, systemd-nspawn gets SIGTERM and powers the container off.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid), encoding="ascii") as f:
            return [int(p) for p in f.read().split()]
    except (FileNotFoundError, ProcessLookupError, ValueError):
        return []


class Nspawn:
    """One systemd-nspawn process and the container it starts, ended for sure."""

    def __init__(self, argv, logfile, env):
        self.logfile = logfile
        with open(logfile, "ab") as out:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                         env=env, start_new_session=True,
                                         preexec_fn=_die_with_parent)
        self.inner = []

    def _note_inner(self):
        # The container's first process; it outlives a killed systemd-nspawn.
        for pid in children(self.proc.pid):
            if pid not in self.inner:
                self.inner.append(pid)

    def wait(self, timeout):
        """Exit status, or None when timeout passed first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self._note_inner()
            status = self.proc.poll()
            if status is not None:
                return status
            time.sleep(0.2)
        return None

    def end(self):
        if self.proc.poll() is not None:
            return  # systemd-nspawn waits for its container
        self._note_inner()
        self.proc.send_signal(signal.SIGTERM)  # the container is asked to power off
        if self.wait(POWEROFF_GRACE) is not None:
            return
        self.proc.kill()
        self.proc.wait(10)
        own = os.readlink("/proc/self/ns/pid")
        for pid in self.inner:
            try:
                # Only the container's first process, in a PID namespace of its
                # own; killing it ends every process of that namespace.
                if os.readlink("/proc/%d/ns/pid" % pid) != own:
                    os.kill(pid, signal.SIGKILL)
            except (FileNotFoundError, ProcessLookupError, PermissionError):
                pass


def nspawn_options(network=False):
    # Where systemd is not the host's init, there is no manager to ask for a
    # scope: the container stays in this test's own cgroup.
    keep = [] if os.path.isdir("/run/systemd/system") else ["--keep-unit"]
    private = [] if network else ["--private-network"]
    return ["-q", "--register=no"] + keep + private + ["--machine=" + MACHINE]


def nspawn_env():
    env = dict(os.environ)
    fs = subprocess.run(["stat", "-f", "-c", "%T", "/sys/fs/cgroup"], capture_output=True,
                        text=True, timeout=10).stdout.strip()
    if fs != "cgroup2fs":
        # The host has the cgroup v1 hierarchy; so must the container.
        env["SYSTEMD_NSPAWN_UNIFIED_HIERARCHY"] = "0"
    return env


def nspawn_run(root, command, logfile, timeout, env, network=False, binds=()):
    """Runs command in the (not booted) container; returns its exit status."""
    argv = (["systemd-nspawn"] + nspawn_options(network) + ["-D", str(root)]
            + ["--bind=%s:%s" % b for b in binds] + command)
    container = Nspawn(argv, logfile, env)
    try:
        status = container.wait(timeout)
        if status is None:
            raise Failed("%s did not end within %d s:\n%s" % (" ".join(command), timeout, tail(logfile)))
        return status
    finally:
        container.end()


# ---- the base system ---------------------------------------------------------

def mirror():
    """The Debian mirror this host's apt uses (deb.debian.org if none is found)."""
    found = []
    try:
        with open("/etc/apt/sources.list.d/debian.sources", encoding="utf-8") as f:
            found += [line.split()[1] for line in f if line.startswith("URIs:") and len(line.split()) > 1]
    except FileNotFoundError:
        pass
    try:
        with open("/etc/apt/sources.list", encoding="utf-8") as f:
            found += [line.split()[1] for line in f if line.startswith("deb ") and len(line.split()) > 2]
    except FileNotFoundError:
        pass
    for uri in found:
        if uri.startswith("http") and uri.rstrip("/").endswith("/debian"):
            return uri
    return "http://deb.debian.org/debian"


def base_root(work, release, mta):
    """The release's cached debootstrap root with the mail transport mta; made
    (a few minutes) when missing or stale."""
    name = "base" if mta == "exim4" else "base-" + mta
    base = work / name
    stamp = work / (name + ".stamp")
    fresh = work / (name + ".new")
    source = mirror()
    packages = release.base_packages + MTA_PACKAGES[mta]
    key = json.dumps({"suite": release.suite, "variant": "minbase", "packages": packages})
    if base.is_dir() and stamp.is_file() and stamp.read_text() == key:
        return base
    subprocess.run(["rm", "-rf", "--one-file-system", str(base), str(fresh), str(stamp)], check=True, timeout=300)
    logfile = work / (name + "-debootstrap.log")
    log("making the %s base system with debootstrap from %s (kept for later runs)" % (release.suite, source))
    try:
        proc = subprocess.run(["debootstrap", "--variant=minbase", "--include=" + ",".join(packages),
                               release.suite, str(fresh), source], stdin=subprocess.DEVNULL,
                              stdout=open(logfile, "wb"), stderr=subprocess.STDOUT,
                              timeout=DEBOOTSTRAP_TIMEOUT)
        status = proc.returncode
    except subprocess.TimeoutExpired:
        status = "timed out after %d s" % DEBOOTSTRAP_TIMEOUT
    if status != 0:
        subprocess.run(["rm", "-rf", "--one-file-system", str(fresh)], timeout=300)
        skip_or_fail("debootstrap failed (%s):\n%s" % (status, tail(logfile)))
    fresh.rename(base)
    stamp.write_text(key)
    return base


def host_suite():
    try:
        with open("/etc/os-release", encoding="utf-8") as f:
            for line in f:
                if line.startswith("VERSION_CODENAME="):
                    return line.split("=", 1)[1].strip().strip('"')
    except FileNotFoundError:
        pass
    return None


class Overlay:
    """A throwaway writable copy of a root; what changed stays in DIR/upper."""

    def __init__(self, lower, folder):
        self.root = folder / "root"
        for d in ("upper", "work", "root"):
            (folder / d).mkdir(parents=True)
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        "lowerdir=%s,upperdir=%s,workdir=%s" % (lower, folder / "upper", folder / "work"),
                        str(self.root)], check=True, timeout=60)

    def __enter__(self):
        return self.root

    def __exit__(self, *_):
        subprocess.run(["umount", str(self.root)], timeout=60)


# An administrator of that release builds the package from a copy of the
# source tree: the build dependencies with apt as root, then `make package` as
# an ordinary user; the release's own lintian checks it as package_test does
# on this host. The Gitea client's own tests run there too, on that release's
# libcurl: libcurl 7 and 8 report a server that hangs up inside an answer's
# head differently, and each of the client's branches for it must run
# somewhere, whichever release the host is.
BUILD_PACKAGE = """set -eu
export DEBIAN_FRONTEND=noninteractive
useradd -m -s /bin/sh builder
mv /root/request /home/builder/request
chown -R builder: /home/builder/request
cd /home/builder/request
apt-get update -qq
apt-get build-dep -y -qq ./ >/dev/null
apt-get install -y -qq --no-install-recommends lintian >/dev/null
apt-get install -y -qq --no-install-recommends googletest libgtest-dev libnss-wrapper mandoc python3-trustme openssl \
  >/dev/null
runuser -u builder -- make package GITEA_HOST="$1" MAIL_DOMAIN="$2"
runuser -u builder -- tests/system/package_test lint build/package
runuser -u builder -- cmake -S . -B build/gitea-client -DREQUEST_WERROR=ON >/dev/null
runuser -u builder -- cmake --build build/gitea-client --target request_gitea_api_test -j "$(nproc)" >/dev/null
runuser -u builder -- build/gitea-client/request/gitea/request_gitea_api_test --gtest_brief=1
"""


def build_package(base, work, release, env):
    """The package built inside a root of the release; returns the .deb (the
    package itself, not its debug symbols)."""
    out = work / "package"
    subprocess.run(["rm", "-rf", "--one-file-system", str(out), str(work / "build")], check=True, timeout=300)
    archives = work / "apt-archives"  # kept, so a later build downloads nothing again
    (archives / "partial").mkdir(parents=True, exist_ok=True)
    with Overlay(base, work / "build") as root:
        src = root / "root/request"
        src.mkdir(parents=True)
        subprocess.run(["sh", "-c", "tar -C \"$1\" --exclude=./.git --exclude='./build*' --exclude=./.cache "
                        "--exclude=__pycache__ -cf - . | tar -C \"$2\" -xf -", "copy", str(SOURCE), str(src)],
                       check=True, timeout=300)
        shutil.copy("/etc/resolv.conf", root / "etc/resolv.conf")
        logfile = work / "package.log"
        logfile.unlink(missing_ok=True)  # this build's log only
        log("building the package inside a %s root (apt-get build-dep ./, make package, lintian, "
            "the Gitea client's tests)" % release.suite)
        status = nspawn_run(root, ["/bin/sh", "-c", BUILD_PACKAGE, "build",
                                   mails.gitea_host(), sandbox.mail_domain()],
                            logfile, PACKAGE_TIMEOUT, env, network=True,
                            binds=[(archives, "/var/cache/apt/archives")])
        if status != 0:
            raise Failed("building or checking the package on %s failed (%d):\n%s"
                         % (release.suite, status, tail(logfile, 40)))
        out.mkdir()
        for built in (root / "home/builder/request/build/package").glob("request_*"):
            shutil.copy(built, out)
    debs = sorted(out.glob("request_*.deb"))
    if len(debs) != 1:
        raise Failed("the %s build left no single request_*.deb in %s" % (release.suite, out))
    return debs[0]


# ---- one run -----------------------------------------------------------------

STANDIN_UNIT = """[Unit]
Description=Gitea stand-in for the booted-system test

[Service]
ExecStart={argv}

[Install]
WantedBy=multi-user.target
"""

SCENARIO_UNIT = """[Unit]
Description=The booted-system test's scenario
After=multi-user.target gitea-standin.service
SuccessAction=poweroff
FailureAction=poweroff

[Service]
Type=oneshot
ExecStart=/usr/bin/python3 {fixture}/scenario.py
StandardOutput=journal+console
TimeoutStartSec=1200

[Install]
WantedBy=multi-user.target
"""

# The test's own fixtures: the things a real host has that a bare base lacks.
PREPARE = """set -eu
update-ca-certificates >/dev/null
echo '127.0.0.1 {host}' >> /etc/hosts
for login in {members}; do
  adduser --quiet --disabled-password --gecos '' "$login"
done
runuser -u alice -- mkdir {member_folders}
{links_folders}
systemctl enable gitea-standin.service request-scenario.service
"""


def gitea_standin(results, fixture, state=None):
    """The stand-in's files (results/standin) and certificate (in fixture),
    on 127.0.0.1:443."""
    return standin_lib.Standin(results / "standin", fixture / "server.pem", fixture / "server.key", state,
                               port=443, api_base=sandbox.fixed("GITEA_API_PATH"))


def prepare(root, run, deb, env, release):
    """Installs the package and the fixtures; returns the fixture and results
    folders and the stand-in as this side sees it."""
    fixture = run / "fixture"
    results = run / "results"
    for d in (fixture, results / "standin"):
        d.mkdir(parents=True)
    results.chmod(0o755)
    tls = standin_lib.make_test_tls(str(run / "tls"), dns=(mails.gitea_host(),), ips=("127.0.0.1",))
    for helper in (standin_lib.STANDIN, standin_lib.__file__, HERE / "scenario.py", HERE / "gemini_probe.py",
                   HERE / "misbehaving.py", HERE / "places.py", os.environ["REQUEST_SETTINGS_FILE"]):
        shutil.copy(helper, fixture)
    shutil.copy(tls["cert"], fixture / "server.pem")
    shutil.copy(tls["key"], fixture / "server.key")
    token = os.urandom(20).hex()
    gitea = gitea_standin(results, fixture, {"token": token, "users": []})
    # The same stand-in at the paths the booted system has.
    inside = gitea_standin(Path("/results"), Path("/opt/request-test"))
    (fixture / "config.json").write_text(json.dumps({"token": token, "standin": inside.settings(),
                                                     "release": release.suite}))

    shutil.copy(tls["ca_cert"], root / "usr/local/share/ca-certificates/request-test-ca.crt")
    units = root / "etc/systemd/system"
    # Started by systemd: its standard input is /dev/null, so it does not
    # watch it; the system powers off before its lifetime is out.
    argv = inside.argv(watch_stdin=False, max_lifetime=1200, standin="/opt/request-test/gitea_standin.py")
    (units / "gitea-standin.service").write_text(STANDIN_UNIT.format(argv=" ".join(argv)))
    (units / "request-scenario.service").write_text(SCENARIO_UNIT.format(fixture="/opt/request-test"))
    (root / "opt/request-test").mkdir(parents=True)
    (root / "results").mkdir()

    target = root / "var/tmp" / deb.name
    shutil.copy(deb, target)
    target.chmod(0o644)
    logfile = run / "install.log"
    log("installing %s with apt" % deb.name)
    status = nspawn_run(root, ["/usr/bin/apt-get", "install", "-y", "/var/tmp/" + deb.name],
                        logfile, PREPARE_TIMEOUT, env)
    if status != 0:
        raise Failed("apt-get install of the package failed (%d):\n%s" % (status, tail(logfile)))
    script = PREPARE.format(host=mails.gitea_host(), members=" ".join(MEMBERS),
                            member_folders=" ".join(places.member_folders("alice")),
                            links_folders="\n".join("install -d -m 0755 %s %s" % (os.path.dirname(f), f)
                                                     for f in places.LINKS_FOLDERS))
    status = nspawn_run(root, ["/bin/sh", "-c", script], run / "prepare.log", PREPARE_TIMEOUT, env)
    if status != 0:
        raise Failed("preparing the system failed (%d):\n%s" % (status, tail(run / "prepare.log")))
    return fixture, results, gitea


def boot(root, fixture, results, run, env):
    console = run / "console.log"
    argv = ["systemd-nspawn", "--boot"] + nspawn_options() + [
        "-D", str(root), "--bind-ro=%s:/opt/request-test" % fixture, "--bind=%s:/results" % results]
    log("booting it")
    container = Nspawn(argv, console, env)
    try:
        status = container.wait(BOOT_TIMEOUT)
    finally:
        container.end()
    text = console.read_text(encoding="utf-8", errors="replace") if console.exists() else ""
    text = re.sub(r"\x1b\[[0-9;]*m", "", text)
    # Until multi-user.target nothing of the package runs (its units are off),
    # so a boot that ends sooner is this machine's, not the package's, doing.
    if not (results / "started").exists() and "Reached target multi-user.target" not in text:
        raise Skip("systemd-nspawn could not boot the system to multi-user.target:\n" + tail(console))
    if status is None:
        raise Failed("the booted system did not power off within %d s:\n%s" % (BOOT_TIMEOUT, tail(console, 40)))
    result = results / "result.json"
    if not result.exists():
        raise Failed("the scenario wrote no result:\n" + tail(console, 60))
    return json.loads(result.read_text(encoding="utf-8"))


# ---- checks ------------------------------------------------------------------

def messages(mbox):
    """The messages of an mbox file as (headers, body) texts."""
    found = []
    for chunk in ("\n" + mbox).split("\nFrom ")[1:]:
        head, _, body = chunk.partition("\n\n")
        found.append((head, body.rstrip("\n")))
    return found


def welcome_body(message):
    """The body of one of the exact welcome mails the mail program receives."""
    return message.decode("utf-8").partition("\n\n")[2].rstrip("\n")


def subject(head):
    for line in head.split("\n"):
        if line.startswith("Subject: "):
            return line[len("Subject: "):]
    return None


class Checks:
    def __init__(self):
        self.failures = []

    def equal(self, what, got, want):
        if got != want:
            self.failures.append("%s: got %r, want %r" % (what, got, want))

    def true(self, what, value):
        if not value:
            self.failures.append(what)


def check(facts, gitea, release):
    c = Checks()
    if "error" in facts:
        c.failures.append("the scenario stopped:\n" + facts["error"])
    installed = facts.get("installed", {})
    # Installing turns nothing on and starts no run.
    c.equal("units enabled after installing", installed.get("enabled"),
            {"request.path": "disabled", "request.timer": "disabled"})
    c.equal("units active after installing", installed.get("active"),
            {"request.path": "inactive", "request.timer": "inactive", "request.service": "inactive",
             "request-check@path.service": "inactive", "request-check.timer": "inactive"})
    c.equal("runs before the administrator turned the units on", installed.get("runs"), "")
    paths = installed.get("paths", {})
    # The state folder root's alone from the start: the lock and the record
    # of creations in flight are nobody else's to list.
    made = ((places.ROOT, "0o755"), (places.STATE_DIR, "0o700")) + tuple((q, "0o1733") for q in places.QUEUES)
    for path, mode in made:
        c.equal("%s as the package made it" % path, paths.get(path),
                {"mode": mode, "uid": 0, "gid": 0, "dir": True})

    c.equal("where the units are", installed.get("units"), [release.units + "/request.service"])

    state = gitea.state()
    users = state.get("users", {})

    first = facts.get("first", {})
    c.true("alice's requests were not handled (queues %r)" % first.get("queues"),
           first.get("seconds") is not None)
    c.equal("queues after alice's and bob's requests", first.get("queues"),
            {q: [] for q in places.QUEUES})
    c.equal("alice's link", first.get("link"), places.member_folder("alice"))
    c.equal("a link for bob, who has no public_gemini", first.get("bob_link"), False)
    alice = messages(first.get("mail", {}).get("alice", ""))
    c.equal("subjects of alice's mails", sorted(subject(h) for h, _ in alice), ["gemini", "gitea"])
    password = users.get("alice", {}).get("password")
    c.true("the stand-in created no account for alice", password)
    for head, body in alice:
        if subject(head) == "gitea" and password:
            # The password in the delivered mail is the one the server received.
            c.equal("alice's Gitea welcome as delivered", body,
                    welcome_body(mails.gitea_message("alice", password)))
        if subject(head) == "gemini":
            c.equal("alice's Gemini welcome as delivered", body, welcome_body(mails.gemini_message("alice")))
    c.equal("bob's mail", first.get("mail", {}).get("bob"), "")

    during = facts.get("during_run", {})
    c.true("dave's request, filed during a run, was not handled (queues %r)"
           % during.get("queues"), during.get("seconds") is not None)
    for login in ("carol", "dave"):
        mail = messages(during.get("mail", {}).get(login, ""))
        password = users.get(login, {}).get("password")
        c.true("the stand-in created no account for " + login, password)
        c.equal("%s's mails" % login, [body for _, body in mail],
                [welcome_body(mails.gitea_message(login, password or ""))])

    after = facts.get("after", {})
    c.equal("the timer", after.get("active", {}).get("request.timer"), "active")
    c.equal("the path unit and the look a minute",
            [after.get("active", {}).get(u) for u in ("request.path", "request-check.timer")], ["active", "active"])
    runs = after.get("runs", "")
    c.true("bob's failure is not in the journal:\n" + runs,
           "failed to process gemini request for bob: public_gemini missing for bob" in runs.split("\n"))
    c.true("the token is in the journal", state.get("token") and state["token"] not in runs)
    c.equal("the last run's result", (after.get("result"), after.get("status")), ("success", "0"))
    c.failures += gemini_probe.judge(facts.get("gemini"))
    misbehaving.check(facts, c)

    # Removed, the package keeps the token and the state; purged, it leaves
    # nothing of its own or of the command's: no token, no state, no runtime
    # folder. The host's queues and links stay.
    purged = facts.get("purged", {})
    c.equal("apt-get remove's and purge's status (%s)" % purged.get("output"), purged.get("status"), [0, 0])
    c.equal("the token and the state after a plain remove", purged.get("kept_by_remove"),
            {"/etc/request/gitea.env": True, places.STATE_DIR: True})
    before = purged.get("before", {})
    c.equal("the token, the state and the runtime folder before the purge", before,
            {p: True for p in before} if before else None)
    c.equal("what the purge left of them", purged.get("left"), {p: False for p in before})
    c.equal("the queues after the purge", purged.get("queues"), list(places.QUEUES))
    c.equal("alice's link after the purge", purged.get("link"), True)
    return c.failures


# ---- driver ------------------------------------------------------------------

def clean_run_dir(run):
    """Removes the previous run's folder (no mount can be left in it: each run
    had its own mount namespace)."""
    subprocess.run(["rm", "-rf", "--one-file-system", str(run)], check=True, timeout=300)


def ensure_unshared():
    """Re-executes this test in a private mount namespace (once)."""
    if os.environ.get(UNSHARED):
        return
    env = dict(os.environ, **{UNSHARED: "1"})
    argv = ["unshare", "--mount", "--propagation", "private", sys.executable] + sys.argv
    os.execvpe("unshare", argv, env)


def writable(path):
    return os.access(path, os.W_OK)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--release", required=True, choices=sorted(RELEASES))
    parser.add_argument("--packages", required=True, type=Path)
    parser.add_argument("--work", required=True, type=Path)
    parser.add_argument("--mta", choices=sorted(MTA_PACKAGES), default="exim4")
    args = parser.parse_args()
    release = RELEASES[args.release]
    global MACHINE
    MACHINE += "-%s-%s" % (release.suite, args.mta)  # each run's container a name of its own

    if os.geteuid() != 0:
        raise Skip("needs root (debootstrap, mounts, systemd-nspawn); CI runs it as root")
    if not writable("/sys") or not writable("/sys/fs/cgroup"):
        raise Skip("/sys is read-only here (inside another sandbox?): systemd-nspawn cannot boot a container")
    for tool in ("systemd-nspawn", "debootstrap", "unshare"):
        if shutil.which(tool) is None:
            skip_or_fail("%s is missing; ./scripts/setup installs it" % tool)
    native = host_suite() == release.suite
    if native:
        debs = sorted(args.packages.glob("request_*.deb"))
        if len(debs) != 1:
            raise Skip("no single request_*.deb in %s: the package_build test did not build one" % args.packages)
    ensure_unshared()

    work = args.work.resolve() / release.suite
    work.mkdir(parents=True, exist_ok=True)
    env = nspawn_env()
    base = base_root(work, release, args.mta)
    run = work / ("run" if args.mta == "exim4" else "run-" + args.mta)
    clean_run_dir(run)
    # What the run changed stays in run/upper for a look afterwards.
    with Overlay(base, run) as root:
        probe = nspawn_run(root, ["/bin/true"], run / "probe.log", 60, env)
        if probe != 0:
            raise Skip("systemd-nspawn cannot start a container here:\n" + tail(run / "probe.log"))
        deb = debs[0] if native else build_package(base, work, release, env)
        fixture, results, gitea = prepare(root, run, deb, env, release)
        facts = boot(root, fixture, results, run, env)
        if "error" not in facts:
            # The scenario left a request for after a reboot: boot once more.
            facts = boot(root, fixture, results, run, env)
    failures = check(facts, gitea, release)
    log("molly-brown on %s answered:\n%s" % (release.suite, gemini_probe.summary(facts.get("gemini") or {})))
    if failures:
        raise Failed("\n".join(failures) + "\n\njournal and console: %s, %s" % (results / "journal.txt",
                                                                               run / "console.log"))
    log("passed on %s with %s: the units handled alice's, bob's, carol's and dave's requests "
        "(%.1f s after filing, %.1f s for the one filed during a run)"
        % (release.suite, args.mta, facts["first"]["seconds"], facts["during_run"]["seconds"]))
    misbehaving.report(facts, log)


def on_signal(signum, _frame):
    raise Failed("stopped by signal %d" % signum)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        main()
    except Skip as why:
        print("SKIPPED: booted-system test: %s" % why, flush=True)
        sys.exit(SKIP)
    except Failed as why:
        print("FAILED: booted-system test: %s" % why, flush=True)
        sys.exit(1)
