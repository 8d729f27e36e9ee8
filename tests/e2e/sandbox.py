"""A throwaway root in which the real `request` binary runs with its real constants.

Each Sandbox is a fresh directory on the host holding the fixture trees that the
command sees at its fixed paths:

    /etc/passwd, /etc/group, /etc/hosts, /etc/nsswitch.conf   fixture files
    /etc/ssl/certs/ca-certificates.crt                        the test CA (when a stand-in runs)
    /bramlet/requests/QUEUE                                   the queue of each kind of request
    /home                                                     members' homes, /home/gemini/users
                                                              (each link kind's links folder)
    /usr/sbin/sendmail                                        a recording mail program
    /var, /var/lib                                            empty, 0755, as on a host without the package
    /state                                                    what the fakes record and how they behave
                                                              (the command never looks there)

The command runs in new user, mount, network, pid, ipc and uts namespaces made
by bubblewrap: only loopback exists, nothing of the host is writable, and the
host's /bramlet, /home and /etc are never touched. Inside, an outer shell that
is root of its own user namespace may start the HTTPS stand-in for the Gitea API
on 127.0.0.1:443; the command itself runs as the chosen fixture uid in a nested
user namespace without capabilities.

Nothing else is made for the command: as on a stock host, its state folder is
there only where a case makes it (make_home, make_state_dir) or the command
makes it itself. Every file of the sandbox is the running account's own (its
one id maps to the sandbox's owner), so for an account other than root /var is
mounted read-only: as on a host, where /var/lib is root's, it can make nothing
there.

The suites' cases derive from SandboxCase, which gives each a sandbox with an
administrator and runs the command with the suite's token.
"""

import atexit
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
STANDIN_DIR = HERE.parent / "standin"
FAKE_SENDMAIL = HERE / "fake_sendmail"
# Started as /usr/sbin/sendmail in front of FAKE_SENDMAIL; see there.
SENDMAIL_SIGNALS = HERE / "sendmail_signals"

sys.path.insert(0, str(STANDIN_DIR))
import standin_lib  # noqa: E402
import gateway  # noqa: E402

# Exit code ctest reads as "skipped" (SKIP_RETURN_CODE); CI refuses skips.
SKIP = 77

# Every run of the command is bounded, so a hang fails the test instead of the suite.
RUN_TIMEOUT = 120


def binary() -> Path:
    path = os.environ.get("REQUEST_BINARY")
    if not path:
        raise unittest.SkipTest("REQUEST_BINARY is not set (run the suite through ctest)")
    return Path(path)


_settings = None


def build_settings() -> dict:
    """The build's settings as CMake wrote them (settings.json in the build
    tree, from cmake/BuildSettings.cmake): "settings" (name to value),
    "variants" (the test builds' binaries and settings) and "fixed" (the fixed
    paths)."""
    global _settings
    if _settings is None:
        path = os.environ.get("REQUEST_SETTINGS_FILE")
        if not path:
            # Run by hand: the file sits at the top of the command's build tree.
            path = binary().parent.parent / "settings.json"
        with open(path, encoding="utf-8") as f:
            _settings = json.load(f)
    return _settings


def variant_binary(variant) -> Path:
    """The command as the build variant `variant` of tests/e2e/CMakeLists.txt
    has it. Skips (in CI: fails) when it has not been built."""
    variants = build_settings()["variants"]
    if variant not in variants:
        raise AssertionError(f"no build variant {variant!r} (tests/e2e/CMakeLists.txt has {sorted(variants)})")
    path = variants[variant]["binary"]
    if not os.access(path, os.X_OK):
        why = f"no {variant} build of the command at {path} (build target request_{variant})"
        if os.environ.get("CI"):
            raise AssertionError(why)
        raise unittest.SkipTest(why)
    return Path(path)


def setting(name, variant=None):
    """A build setting's value in the command, or in its build variant `variant`."""
    if variant is None:
        return build_settings()["settings"][name]
    return build_settings()["variants"][variant]["settings"][name]


def use_binary(path):
    """Runs path as the command, outside ctest (the demo, the bench), with the
    settings of the build tree it was built in."""
    path = Path(path).resolve()
    os.environ["REQUEST_BINARY"] = str(path)
    os.environ["REQUEST_SETTINGS_FILE"] = str(path.parent.parent / "settings.json")


def fixed(name) -> str:
    """A place fixed in the command (REQUEST_ROOT, HOME_DIR, GEMINI_USERS_DIR,
    STATE_DIR, SENDMAIL) or its ADMIN_GROUP, as the build has it."""
    return build_settings()["fixed"][name]


def path_of(name, *parts):
    """The absolute path the command uses for the fixed place `name` joined
    with parts, e.g. path_of("REQUEST_ROOT", "gemini", "alice"); bytes when
    any part is bytes."""
    if any(isinstance(p, bytes) for p in parts):
        return b"/".join([fixed(name).encode()] + [p if isinstance(p, bytes) else p.encode() for p in parts])
    return "/".join([fixed(name), *parts])


def kinds() -> list:
    """The kinds of request of the build, in the order the command handles
    them: dicts with queue, processor, subject, links_folder, member_folder."""
    return build_settings()["kinds"]


def link_kinds() -> list:
    """The kinds of the link processor (the Gemini kind and any other)."""
    return [k for k in kinds() if k["processor"] == "link"]


def kind(queue) -> dict:
    """The kind of request whose queue is `queue`."""
    return next(k for k in kinds() if k["queue"] == queue)


def gitea_host() -> str:
    return build_settings()["settings"]["GITEA_HOST"]


def api_url(path) -> str:
    """A Gitea API call's URL as the command's failure lines show it."""
    return f"https://{gitea_host()}{fixed('GITEA_API_PATH')}{path}"


def api_path(path) -> str:
    """A Gitea API call's path as the stand-in receives it."""
    return fixed("GITEA_API_PATH") + path


# libcurl's error codes (curl/curl.h) that the tests tell apart.
CURLE_COULDNT_RESOLVE_HOST = 6
CURLE_COULDNT_CONNECT = 7
CURLE_OPERATION_TIMEDOUT = 28
CURLE_GOT_NOTHING = 52
CURLE_PEER_FAILED_VERIFICATION = 60
CURLE_RECV_ERROR = 56
# A peer that hangs up before answering: libcurl 7.88 says it sent nothing,
# libcurl 8 with OpenSSL 3.5 that receiving failed.
HUNG_UP = (CURLE_GOT_NOTHING, CURLE_RECV_ERROR)


def curl_text(code) -> str:
    """libcurl's own text for an error code, as the installed release words it."""
    import ctypes
    lib = ctypes.CDLL("libcurl.so.4")
    lib.curl_easy_strerror.restype = ctypes.c_char_p
    return lib.curl_easy_strerror(code).decode()


def curl_has_http2() -> bool:
    """Whether the installed libcurl speaks HTTP/2 (CURL_VERSION_HTTP2)."""
    import ctypes

    class VersionInfo(ctypes.Structure):
        _fields_ = [("age", ctypes.c_int), ("version", ctypes.c_char_p), ("version_num", ctypes.c_uint),
                    ("host", ctypes.c_char_p), ("features", ctypes.c_int)]
    lib = ctypes.CDLL("libcurl.so.4")
    lib.curl_version_info.restype = ctypes.POINTER(VersionInfo)
    return bool(lib.curl_version_info(10).contents.features & (1 << 16))  # CURLVERSION_NOW


def transport_failure(codes) -> str:
    """A regular expression for the part of a failure line that libcurl
    words: its text for one of codes, then perhaps ": " and its detail."""
    if isinstance(codes, int):
        codes = (codes,)
    texts = "|".join(re.escape(curl_text(c)) for c in codes)
    return f"(?:{texts})(?:: .*)?"


def mail_domain() -> str:
    return build_settings()["settings"]["MAIL_DOMAIN"]


_probe_result = None


def sandbox_available():
    """Returns None when bubblewrap can make the namespaces the tests need, else why not."""
    global _probe_result
    if _probe_result is None:
        bwrap = shutil.which("bwrap")
        if not bwrap:
            _probe_result = "bubblewrap (bwrap) is not installed"
        else:
            probe = subprocess.run(
                [bwrap, "--unshare-user", "--uid", "0", "--gid", "0", "--cap-add", "ALL",
                 "--unshare-net", "--die-with-parent",
                 "--tmpfs", "/", "--bind", "/proc", "/proc", "--dev", "/dev",
                 "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin", "/bin",
                 "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64",
                 "unshare", "--user", "--map-user=1000", "--map-group=1000", "true"],
                capture_output=True, timeout=30)
            _probe_result = "" if probe.returncode == 0 else (
                "cannot create namespaces with bubblewrap: "
                + probe.stderr.decode(errors="replace").strip())
    return _probe_result or None


# The kernel's FUSE device, which the sandbox is given for a FUSE case.
FUSE_DEVICE = "/dev/fuse"


def kernel_has_fuse() -> bool:
    """Whether the running kernel offers FUSE file systems at all."""
    try:
        with open("/proc/filesystems") as f:
            if any(line.split()[-1:] == ["fuse"] for line in f):
                return True
    except OSError:
        pass
    return os.path.isdir("/sys/module/fuse")


def fuse_available():
    """None when a FUSE file system can be mounted in the sandbox (the
    kernel's FUSE_DEVICE and Debian's python3-fusepy), else why not. Under
    CI, a missing python3-fusepy (an install step) fails the case, as a
    missing nginx does. A machine without the device (a kernel without FUSE,
    or a container started without it, as a fresh machine's sandbox is)
    cannot run the case: the case says that skip as "skipped: " and why,
    which make test repeats after each tree's summary, so that it is never
    silent."""
    ci = bool(os.environ.get("CI"))
    if subprocess.run(["/usr/bin/python3", "-c", "import fusepy"], capture_output=True).returncode != 0:
        why = "python3-fusepy is not installed (scripts/setup installs it)"
        if ci:
            raise AssertionError("FUSE case in CI: " + why)
        return why
    if not os.path.exists(FUSE_DEVICE):
        why = f"no {FUSE_DEVICE} on this machine" + (
            " (its kernel has FUSE: a container started without the device)" if kernel_has_fuse() else
            " (its kernel has no FUSE)")
        return why
    return None


def require_sandbox():
    """Skips (or, in CI, fails) when the sandbox cannot be built on this machine."""
    why = sandbox_available()
    if why:
        if os.environ.get("CI"):
            raise AssertionError("end-to-end sandbox unavailable in CI: " + why)
        raise unittest.SkipTest(why)


@dataclass
class Member:
    name: str
    uid: int
    gid: int
    home: str = ""


@dataclass
class RunResult:
    returncode: int
    stdout: bytes
    stderr: bytes
    # Standard output and standard error read from one pipe, in the order written.
    merged: bytes = b""
    # The command's peak resident memory in KiB (None when the run did not get
    # as far as starting it).
    peak_rss_kib: int = None

    def stderr_lines(self):
        return self.stderr.decode("utf-8", "surrogateescape").splitlines(keepends=True)


@dataclass
class Mail:
    args: list
    stdin: bytes
    env: dict
    cwd: str
    # Signal numbers ignored and blocked when the mail program started.
    ignored: set = field(default_factory=set)
    blocked: set = field(default_factory=set)
    # Request entries this call removed (see Sandbox.withdraw_when_mailing).
    withdrawn: list = field(default_factory=list)
    # The descriptors the mail program was started with.
    fds: set = field(default_factory=set)
    # Its process id (the sandbox shares the host's pid namespace).
    pid: int = 0
    # What the command's descriptors 0, 1 and 2 were open on while it mailed
    # ("-": closed).
    parent_fds: list = field(default_factory=list)


@dataclass
class Sandbox:
    """Fixture trees for one test case; call close() (or use as a context manager)."""

    dir: Path = field(default_factory=lambda: Path(tempfile.mkdtemp(prefix="request-e2e-")))
    members: list = field(default_factory=list)
    groups: dict = field(default_factory=dict)  # name -> (gid, [member names])
    # None: no mail program at /usr/sbin/sendmail at all.
    sendmail: Path = FAKE_SENDMAIL
    standin = None  # the Gitea stand-in run inside, see gitea()
    admin = None  # the administrator SandboxCase gives it
    # The build of the command it runs: None for the command itself
    # (REQUEST_BINARY, see binary()), else the name of a build variant of
    # tests/e2e/CMakeLists.txt, e.g. "short_limits".
    variant: str = None
    # Queues (kinds' queue names, "gitea", "gemini", ...) mounted read-only: nothing in them can be
    # removed or added, whoever tries (chmod would not stop the sandbox user,
    # who owns every file).
    readonly_queues: tuple = ()
    # Something listening on 127.0.0.1:443 that completes TCP connections but
    # never reads or answers (instead of the stand-in), see silent_gitea().
    silent_listener = False
    # Paths inside (request entries, say) on which a FUSE file system that
    # answers every look with EACCES is mounted for each run, see
    # tests/e2e/denying_fs.py and fuse_available().
    denying_mounts: tuple = ()
    # Debian's nginx between the command and the stand-in, see behind_nginx().
    nginx: dict = None
    # "udp" or "tcp": the Gitea host's name is not in /etc/hosts and the only
    # name server, on 127.0.0.1 over that protocol, never answers. "first":
    # over UDP, it never answers the first lookup (any query from the socket
    # of the first one it gets) and answers every later one with 127.0.0.1.
    # "servfail" or "refused": over UDP, it answers every query so, a moment
    # later, and the lookup fails.
    stuck_dns: str = None

    def __post_init__(self):
        # Every folder the command is to find, each on purpose: the queue of
        # every kind of request, the homes and each kind's links folder in
        # them, and a host's empty /var/lib; the fixture files and what the
        # fakes record.
        folders = [self.inside(fixed("REQUEST_ROOT"), kind["queue"]) for kind in kinds()]
        folders += [self.home] + [self.inside(kind["links_folder"]) for kind in kinds() if kind["links_folder"]]
        folders += [self.inside("/var/lib"), self.dir / "etc", self.state / "mail", self.state / "out"]
        for folder in folders:
            folder.mkdir(parents=True, exist_ok=True)
        for folder in (self.inside("/var"), self.inside("/var/lib")):
            os.chmod(folder, 0o755)
        self.sendmail_mode("ok")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def setting(self, name):
        """A build setting's value in the command this sandbox runs."""
        return setting(name, self.variant)

    def close(self):
        # Tests may leave read-only modes behind; make everything removable first.
        for root, dirs, _ in os.walk(self.dir):
            for d in dirs:
                p = os.path.join(root, d)
                if not os.path.islink(p):
                    try:
                        os.chmod(p, 0o755)
                    except OSError:
                        pass
        shutil.rmtree(self.dir, ignore_errors=True)

    # Host paths of the trees the command sees.
    def inside(self, path, *parts) -> Path:
        """The host path of the absolute path the command sees (joined with parts)."""
        return self.dir.joinpath(path.lstrip("/"), *parts)

    @property
    def requests(self) -> Path:
        return self.inside(fixed("REQUEST_ROOT"))

    @property
    def home(self) -> Path:
        return self.inside(fixed("HOME_DIR"))

    @property
    def users_dir(self) -> Path:
        """The Gemini kind's links folder."""
        return self.links_dir(kind("gemini"))

    def links_dir(self, link_kind) -> Path:
        """The host path of a link kind's links folder."""
        return self.inside(link_kind["links_folder"])

    @property
    def state(self) -> Path:
        return self.dir / "state"

    def link_trees(self):
        """The top folders (such as /srv) of the links folders that are not in the homes."""
        home = fixed("HOME_DIR")
        tops = {"/" + k["links_folder"].strip("/").split("/")[0] for k in kinds()
                if k["links_folder"] and not (k["links_folder"] + "/").startswith(home + "/")}
        return sorted(tops)

    def state_dir_of(self, who) -> Path:
        """The state folder of a run as who (a Member, or 0 for root): root's
        STATE_DIR, an other account's USER_STATE_DIR in its home."""
        if who == 0:
            return self.inside(fixed("STATE_DIR"))
        return self.inside(who.home, fixed("USER_STATE_DIR"))

    @property
    def state_dir(self) -> Path:
        """The administrator's state folder (see state_dir_of)."""
        return self.state_dir_of(self.admin)

    def make_home(self, member, mode=0o755):
        """Makes member's home (mode), as a host made it for the account."""
        home = self.inside(member.home)
        home.mkdir(parents=True, exist_ok=True)
        os.chmod(home, mode)
        return home

    def make_state_dir(self, who=None, mode=0o700):
        """Makes the state folder of who (default the administrator; see
        state_dir_of), home included, as an earlier run left it."""
        who = self.admin if who is None else who
        if who != 0:
            self.make_home(who)
        folder = self.state_dir_of(who)
        folder.mkdir(parents=True, exist_ok=True)
        os.chmod(folder, mode)
        return folder

    # Fixture building.
    def add_group(self, name, gid, members=()):
        self.groups[name] = (gid, list(members))

    def add_member(self, name, uid, gid=None, groups=(), member_folders=False):
        """A member; with member_folders, one who has made the member's folder
        of every link kind in their home (public_gemini, ...)."""
        gid = uid if gid is None else gid
        self.members.append(Member(name, uid, gid, f"{fixed('HOME_DIR')}/{name}"))
        for g in groups:
            self.groups[g][1].append(name)
        if member_folders:
            for link_kind in link_kinds():
                (self.home / name / link_kind["member_folder"]).mkdir(parents=True, exist_ok=True)
        return self.members[-1]

    def add_admin(self, name="root-admin", uid=1000, gid=1000):
        """An administrator: a member of the "admin" group (made when missing)."""
        if "admin" not in self.groups:
            self.add_group("admin", 900)
        if name not in self.groups:
            self.add_group(name, gid)
        return self.add_member(name, uid, gid, groups=["admin"])

    def request(self, kind, name, kind_of_entry="file"):
        """Files a request; name may be bytes (any bytes a file name can hold)."""
        path = self.requests / kind / (os.fsdecode(name) if isinstance(name, bytes) else name)
        if kind_of_entry == "file":
            path.write_bytes(b"")
        elif kind_of_entry == "dir":
            path.mkdir()
        return path

    def queue(self, kind):
        d = self.requests / kind
        return sorted(os.listdir(d)) if d.is_dir() else None

    def queue_bytes(self, kind):
        """The queue's entry names as bytes, in byte order; None without a queue directory."""
        d = os.fsencode(self.requests / kind)
        return sorted(os.listdir(d)) if os.path.isdir(d) else None

    def snapshot(self):
        """Everything under the sandbox's homes, request root and links folders: a dict from each
        path (bytes, as the command sees it) to its type, permission bits and
        content (files) or target (links). Compare two to see what a run changed."""
        out = {}
        for top in [self.home, self.requests] + [self.inside(t) for t in self.link_trees()]:
            root = os.fsencode(top)
            paths = [root]
            for dirpath, dirnames, filenames in os.walk(root):
                paths += [os.path.join(dirpath, n) for n in dirnames + filenames]
            for path in paths:
                inside = b"/" + os.path.relpath(path, os.fsencode(self.dir))
                mode = os.lstat(path).st_mode & 0o7777
                if os.path.islink(path):
                    out[inside] = ("link", os.readlink(path))
                elif os.path.isdir(path):
                    out[inside] = ("dir", mode)
                else:
                    with open(path, "rb") as f:
                        out[inside] = ("file", mode, f.read())
        return out

    def sendmail_mode(self, mode, recipient=None):
        """How the recording mail program behaves: ok, fail, signal, noread,
        bytewise (reads its input one byte per read, then exits 0), slow
        (waits a second before it reads, then as ok), hang
        (records what it got, then never ends) or wait (records what it got,
        then exits 0 once release_mail() is called). With recipient, only for
        that recipient."""
        if recipient is None:
            (self.state / "sendmail.mode").write_text(mode)
        else:
            (self.state / "sendmail.modes").mkdir(exist_ok=True)
            (self.state / "sendmail.modes" / recipient).write_text(mode)

    def release_mail(self):
        """Lets every mail program in the mode wait end (see sendmail_mode)."""
        (self.state / "sendmail.go").write_text("")

    def wait_for_held_mail(self, count=1, timeout=RUN_TIMEOUT):
        """Waits (bounded) until count calls of the mail program in the mode
        wait have read their message and wait, and returns every call so far
        (see mails)."""
        deadline = time.monotonic() + timeout
        while len(list((self.state / "mail").glob("*/waiting"))) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"no {count} mail programs waiting")
            time.sleep(0.05)
        return self.mails()

    def withdraw_when_mailing(self, recipient, kind, name):
        """Makes the mail program, when it is started for recipient, remove the
        request entry name from queue kind (as a member withdrawing it would)."""
        hooks = self.state / "withdraw"
        hooks.mkdir(exist_ok=True)
        with open(hooks / recipient, "a") as f:
            f.write(f"{fixed('REQUEST_ROOT')}/{kind}/{name}\n")

    def silent_gitea(self):
        """Instead of the stand-in, the Gitea address accepts TCP connections
        (the kernel completes them) and never sends a byte."""
        self.silent_listener = True

    def behind_nginx(self, http2=False):
        """Puts Debian's nginx on 127.0.0.1:443 in front of the stand-in,
        which then listens on gateway.BACKEND_PORT (see tests/e2e/gateway.py);
        with http2, nginx offers HTTP/2 as well. Its logs are in nginx_logs."""
        self.nginx = {"http2": http2}

    @property
    def nginx_logs(self) -> Path:
        return self.state / "nginx"

    def mails(self):
        out = []
        mail_dir = self.state / "mail"
        for d in sorted(mail_dir.iterdir()):
            args = (d / "args").read_bytes().split(b"\0")[:-1]
            env = {}
            for item in (d / "env").read_bytes().split(b"\0"):
                if item:
                    k, _, v = item.partition(b"=")
                    env[k.decode()] = v.decode(errors="surrogateescape")
            masks = dict(line.split(":") for line in (d / "signals").read_text().split("\n") if line)
            sigs = {k: {n for n in range(1, 65) if int(v, 16) >> (n - 1) & 1} for k, v in masks.items()}
            withdrawn = d / "withdrawn"
            # The shell's own descriptors are the close-on-exec ones.
            fds = {int(fd) for fd, flags in (line.split() for line in (d / "fds").read_text().splitlines())
                   if not int(flags, 8) & os.O_CLOEXEC}
            out.append(Mail([a.decode(errors="surrogateescape") for a in args],
                            (d / "stdin").read_bytes(), env,
                            (d / "cwd").read_text().rstrip("\n"),
                            sigs.get("SigIgn", set()), sigs.get("SigBlk", set()),
                            withdrawn.read_text().splitlines() if withdrawn.exists() else [], fds,
                            int((d / "pid").read_text()), (d / "parent_fds").read_text().splitlines()))
        return out

    def gitea(self, token="t0ken", users=(), **script):
        """Puts the Gitea stand-in in this sandbox: it runs for the length of
        every later run(), with the given token, existing users and script
        (see tests/standin/gitea_standin.py). Returns it, to read what it saw.
        It binds the creation's keys in exact case, as Gitea's binding after
        1.25 does, unless the script says otherwise (exact_keys=False)."""
        self.standin = GiteaStandin(self, {"token": token, "users": list(users), "exact_keys": True, **script})
        return self.standin

    def _write_etc(self):
        lines = []
        for m in self.members:
            lines.append(f"{m.name}:x:{m.uid}:{m.gid}::{m.home}:/bin/sh\n")
        (self.dir / "etc/passwd").write_text("root:x:0:0::/root:/bin/sh\n" + "".join(lines))
        (self.dir / "etc/group").write_text("root:x:0:\n" + "".join(
            f"{name}:x:{gid}:{','.join(mem)}\n" for name, (gid, mem) in self.groups.items()))
        gitea = "" if self.stuck_dns else f"127.0.0.1 {gitea_host()}\n"
        (self.dir / "etc/hosts").write_text(f"127.0.0.1 localhost\n{gitea}::1 localhost\n")
        (self.dir / "etc/nsswitch.conf").write_text(
            "passwd: files\ngroup: files\nshadow: files\nhosts: files" + (" dns" if self.stuck_dns else "") + "\n")
        if self.stuck_dns:
            # Long waits, so that a lookup left to the resolver would far
            # outlast every limit of the command.
            (self.dir / "etc/resolv.conf").write_text(
                "nameserver 127.0.0.1\noptions timeout:30 attempts:5" + (" use-vc" if self.stuck_dns == "tcp" else "")
                + "\n")

    def _bwrap_args(self, read_only_var):
        args = ["bwrap", "--unshare-user", "--uid", "0", "--gid", "0", "--cap-add", "ALL",
                # No pid namespace: a fresh /proc cannot be mounted where the
                # host's own /proc is partly covered (inside another sandbox or
                # container), so the host's is bound instead.
                "--unshare-net", "--unshare-ipc", "--unshare-uts",
                "--die-with-parent", "--new-session",
                "--tmpfs", "/", "--bind", "/proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"]
        # The host's system, read-only; merged-/usr links kept as links.
        for top in ("usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32"):
            host = Path("/") / top
            if host.is_symlink():
                args += ["--symlink", os.readlink(host), str(host)]
            elif host.is_dir():
                args += ["--ro-bind", str(host), str(host)]
        # The host's /etc entry by entry, so that the fixture files can stand in
        # for files the host may not have at all (a minimal system has no
        # /etc/hosts).
        fixtures = ("passwd", "group", "hosts", "nsswitch.conf") + (("resolv.conf",) if self.stuck_dns else ())
        args += ["--tmpfs", "/etc"]
        for entry in sorted(os.listdir("/etc")):
            if entry in fixtures:
                continue
            host = Path("/etc") / entry
            if host.is_symlink():
                args += ["--symlink", os.readlink(host), str(host)]
            else:
                args += ["--ro-bind", str(host), str(host)]
        for name in fixtures:
            args += ["--ro-bind", str(self.dir / "etc" / name), f"/etc/{name}"]
        args += ["--remount-ro", "/etc"]
        # Only the mail program (or nothing) at /usr/sbin.
        sendmail = fixed("SENDMAIL")
        args += ["--tmpfs", os.path.dirname(sendmail)]
        if self.sendmail == FAKE_SENDMAIL:
            args += ["--ro-bind", str(SENDMAIL_SIGNALS), sendmail,
                     "--ro-bind", str(FAKE_SENDMAIL), "/sut/fake_sendmail"]
        elif self.sendmail is not None:
            args += ["--ro-bind", str(self.sendmail), sendmail]
        args += ["--bind", str(self.requests), fixed("REQUEST_ROOT")]
        for kind in self.readonly_queues:
            args += ["--ro-bind", str(self.requests / kind), f"{fixed('REQUEST_ROOT')}/{kind}"]
        # A kind's links folder outside the homes comes with the whole tree
        # it is in (/srv for /srv/gemini/users), as the homes do: the cases
        # change the folders on the way to it.
        for top in self.link_trees():
            args += ["--bind", str(self.inside(top)), top]
        args += ["--bind", str(self.home), fixed("HOME_DIR"),
                 "--ro-bind" if read_only_var else "--bind", str(self.inside("/var")), "/var",
                 "--bind", str(self.state), "/state",
                 "--ro-bind", str(variant_binary(self.variant) if self.variant else binary()), "/sut/request",
                 "--ro-bind", str(HERE / "inner.py"), "/sut/inner.py",
                 "--ro-bind", str(HERE / "denying_fs.py"), "/sut/denying_fs.py",
                 "--ro-bind", str(STANDIN_DIR), "/sut/standin"]
        if self.denying_mounts:
            args += ["--dev-bind", FUSE_DEVICE, "/dev/fuse"]
        if self.standin is not None:
            args += self.standin.bwrap_args()
        if self.nginx is not None:
            args += ["--ro-bind", gateway.NGINX, gateway.INSIDE, "--ro-bind", str(HERE / "gateway.py"), "/sut/gateway.py"]
        return args

    def run(self, as_user, env=None, args=(), merged=False, token=None,
            closed_fds=(), stderr_reader_gone=False, signal_on=None, ignored_signals=(), journal_stream=False):
        """Runs the command as the fixture member `as_user` (a Member, a name or a uid).

        env: the whole environment of the command (PATH is added); token: GITEA_TOKEN.
        merged: read standard output and standard error through one pipe.
        closed_fds: standard descriptors (0, 1, 2) the command is started without.
        stderr_reader_gone: standard error is a pipe whose reading end is closed.
        journal_stream: JOURNAL_STREAM names the command's standard error, as
        systemd's does a service's stream to the journal: each line then
        starts with its priority ("<3>" for err).
        ignored_signals: signal numbers the command is started with ignored.
        signal_on: (signal number, event[, "group"]): the signal is sent to the
        command as soon as the stand-in has received a request whose method is
        event, or, for the event "mail", as soon as the mail program has
        started, or, for "created:LOGIN", as soon as the stand-in holds the
        account LOGIN; with "group", to the command's whole process group (the
        command then leads one, as a job in a shell does), as a terminal's
        Ctrl-C or hang-up is.
        """
        require_sandbox()
        if isinstance(as_user, Member):
            uid, gid = as_user.uid, as_user.gid
        elif isinstance(as_user, int):
            uid, gid = as_user, as_user
        else:
            m = next(m for m in self.members if m.name == as_user)
            uid, gid = m.uid, m.gid
        self._write_etc()
        cmd_env = {"PATH": "/usr/bin:/bin"}
        if token is not None:
            cmd_env["GITEA_TOKEN"] = token
        cmd_env.update(env or {})
        if self.nginx is not None:
            self.standin.requested_port = gateway.BACKEND_PORT
            self.nginx_logs.mkdir(exist_ok=True)
            inside = {what: "/state/" + os.path.relpath(self.standin.tls[what], self.state) for what in ("cert", "key")}
            (self.nginx_logs / "nginx.conf").write_text(
                gateway.config(inside["cert"], inside["key"], "/state/nginx", self.nginx["http2"]))
        plan = {
            "uid": uid, "gid": gid,
            "command": ["/usr/bin/env", "-i",
                        *(f"{k}={v}" for k, v in cmd_env.items()), "/sut/request", *args],
            "standin": self.standin.settings(workdir="/state") if self.standin is not None else None,
            "silent_listener": {"host": "127.0.0.1", "port": 443} if self.silent_listener else None,
            "closed_fds": list(closed_fds),
            "ignored_signals": [int(s) for s in ignored_signals],
            "stderr_reader_gone": stderr_reader_gone,
            "journal_stream": journal_stream,
            "denying_mounts": [os.fsdecode(p) for p in self.denying_mounts],
            "signal_on": ({"signal": signal_on[0], "event": signal_on[1], "group": "group" in signal_on[2:]}
                          if signal_on else None),
            "nginx": {"conf": "/state/nginx/nginx.conf", "logs": "/state/nginx"} if self.nginx else None,
            "stuck_dns": self.stuck_dns,
        }
        (self.state / "out/run.json").write_text(json.dumps(plan))
        rusage = self.state / "out/rusage.json"
        if rusage.exists():
            rusage.unlink()
        inner = ["/usr/bin/python3", "/sut/inner.py", "/state/out/run.json"]
        proc = subprocess.run(
            self._bwrap_args(read_only_var=uid != 0) + ["--", *inner],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT if merged else subprocess.PIPE,
            timeout=RUN_TIMEOUT)
        harness_err = (self.state / "out/harness.err")
        if proc.returncode == 125 and harness_err.exists():
            raise AssertionError("sandbox setup failed: " + harness_err.read_text())
        peak = json.loads(rusage.read_text())["maxrss_kib"] if rusage.exists() else None
        if merged:
            return RunResult(proc.returncode, b"", b"", proc.stdout, peak)
        return RunResult(proc.returncode, proc.stdout, proc.stderr, peak_rss_kib=peak)


_made_tls = None


def _test_tls(directory):
    """The test CA and the stand-in's certificate, copied into directory.
    Their RSA keys take a while to make, so one set serves every sandbox of
    this process; each sandbox trusts that CA alone."""
    global _made_tls
    if _made_tls is None:
        made = tempfile.mkdtemp(prefix="request-e2e-tls-")
        atexit.register(shutil.rmtree, made, True)
        _made_tls = standin_lib.make_test_tls(made, dns=(gitea_host(), "localhost"), ips=("127.0.0.1",))
    directory.mkdir(exist_ok=True)
    return {what: shutil.copy(path, directory) for what, path in _made_tls.items()}


class GiteaStandin(standin_lib.Standin):
    """The HTTPS stand-in for the Gitea API as a sandbox runs it: inside, on
    127.0.0.1:443, reached by the command under its real GITEA_HOST, with the
    test CA as the only one the sandbox trusts. This side reads what it saw;
    inner.py starts it, from settings(workdir="/state"), for each run."""

    def __init__(self, sb, state):
        self.tls = _test_tls(sb.state / "tls")
        super().__init__(sb.state, self.tls["cert"], self.tls["key"], state, port=443, name="gitea",
                         api_base=fixed("GITEA_API_PATH"))

    def bwrap_args(self):
        return ["--tmpfs", "/etc/ssl/certs",
                "--ro-bind", self.tls["ca_cert"], "/etc/ssl/certs/ca-certificates.crt"]


_SUITE_TOKEN = object()


class SandboxCase(unittest.TestCase):
    """A case with a fresh sandbox, self.sb: an administrator (self.admin, also
    sb.admin; none when ADMIN is false) and the group "users" (gid 100).
    run_command() and run_admin() give the command the suite's TOKEN as
    GITEA_TOKEN and check that no token shows on either stream."""

    # Each suite's own, long enough that no output holds it by chance.
    TOKEN = None
    ADMIN = True

    def setUp(self):
        self.sb = self.new_sandbox()
        self.admin = self.sb.admin

    def new_sandbox(self, **kw):
        """Another sandbox like self.sb (kw for Sandbox, e.g. variant), removed
        after the case."""
        sb = Sandbox(**kw)
        self.addCleanup(sb.close)
        sb.admin = sb.add_admin() if self.ADMIN else None
        sb.add_group("users", 100)
        return sb

    def run_command(self, as_user, sb=None, token=_SUITE_TOKEN, **kw):
        """Sandbox.run in sb (default self.sb); token: GITEA_TOKEN, the suite's unless given."""
        token = self.TOKEN if token is _SUITE_TOKEN else token
        res = (sb or self.sb).run(as_user, token=token, **kw)
        # The token is a secret: never echoed on either stream.
        for secret in {t for t in (token, self.TOKEN) if t}:
            for stream in (res.stdout, res.stderr, res.merged):
                self.assertNotIn(secret.encode(), stream)
        return res

    def require_nginx(self):
        """Skips (in CI: fails) the case, or the subtest it is in, where
        Debian's nginx cannot run (see behind_nginx)."""
        why = gateway.unavailable()
        if why:
            if os.environ.get("CI"):
                raise AssertionError("nginx unavailable in CI: " + why)
            print("skipped: nginx case: " + why)
            self.skipTest(why)

    def run_admin(self, sb=None, **kw):
        sb = sb or self.sb
        return self.run_command(sb.admin, sb, **kw)

    def add_gemini(self, login, sb=None):
        """A member with every link kind's folder and a Gemini request."""
        sb = sb or self.sb
        sb.add_member(login, 1100 + len(sb.members), 100, member_folders=True)
        sb.request("gemini", login)


def main():
    """Entry for `python3 -m unittest`-style suites run by ctest: skips become exit 77."""
    why = sandbox_available()
    if why and not os.environ.get("CI"):
        print("skipped: " + why)
        raise SystemExit(SKIP)
    prog = unittest.main(module="__main__", exit=False, verbosity=2)
    raise SystemExit(0 if prog.result.wasSuccessful() else 1)

