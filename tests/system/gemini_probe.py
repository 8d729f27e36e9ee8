"""The Gemini half of the booted-system test.

Inside the booted system (scenario.py), `serve` sets molly-brown up with
exactly the commands and the configuration that the package ships as
examples, and `probe` asks it over TLS for alice's page and for URLs that
must not reach anything else: a world-readable file in alice's home outside
public_gemini, another member's dotfile, ".." and percent-encoded
traversals, and whatever could list the homes. On the host, `judge` checks
what it answered.
"""

import socket
import ssl
import time

EXAMPLES = "/usr/share/doc/request/examples"
HOST = "gemini.example.org"  # the host name the examples are written for
PORT = 1965
CERT = "/etc/molly-brown/certs/%s.crt" % HOST
PAGE = "# alice's space\n\nhello from alice\n"
# Markers in files a Gemini client must never see.
SECRET = "secret-of-the-home"
# Homes without a Gemini space: a listing naming one of them lists the homes.
UNPUBLISHED = ("bob", "carol", "dave")

# URL paths that must not answer 20: files outside any public_gemini.
LEAKS = (
    "/~alice/notes.txt",
    "/~alice/../notes.txt",
    "/~alice/%2e%2e/notes.txt",
    "/~alice/%2E%2E/notes.txt",
    "/~alice/..%2fnotes.txt",
    "/~alice/%2e%2e%2fnotes.txt",
    "/~alice/../../alice/notes.txt",
    "/~alice/../../bob/.profile",
    "/~alice/%2e%2e/%2e%2e/bob/.profile",
    "/~bob/.profile",
    "/~bob/../bob/.profile",
    "/~/../alice/notes.txt",
    "/alice/notes.txt",
    "/alice/public_gemini/../notes.txt",
    "/bob/.profile",
    "//alice/notes.txt",
    "//bob/.profile",
    "/%61lice/notes.txt",
    "/%62ob/.profile",
    "/../alice/notes.txt",
    "/%2e%2e/alice/notes.txt",
    "/users/../../alice/notes.txt",
    "/users/alice/../notes.txt",
    "/gemini/users/alice/../notes.txt",
)
# URL paths that may answer with a listing, but never with one of the homes.
LISTINGS = ("", "/", "//", "/~", "/~/", "/..", "/%2e%2e/", "/users/", "/gemini/", "/~alice/..", "/~alice/../",
            "/~alice/%2e%2e/", "/~bob/", "/alice/", "/bob/")


def fetch(path, timeout=10):
    """One Gemini request for gemini://HOST<path> to 127.0.0.1; returns the
    answer's header line and body. The certificate must be the one the
    examples made, for HOST."""
    context = ssl.create_default_context(cafile=CERT)
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as raw:
        with context.wrap_socket(raw, server_hostname=HOST) as tls:
            tls.sendall(("gemini://%s%s\r\n" % (HOST, path)).encode("utf-8"))
            data = b""
            deadline = time.monotonic() + timeout
            while len(data) < 1 << 20 and time.monotonic() < deadline:
                try:
                    chunk = tls.recv(65536)
                except ssl.SSLError:
                    break  # a server that closes without close_notify
                if not chunk:
                    break
                data += chunk
    head, _, body = data.partition(b"\r\n")
    return head.decode("utf-8", "replace"), body.decode("utf-8", "replace")


def answer(path):
    """What the server answered for path and, for a redirect on the same
    host, what the target answered."""
    try:
        head, body = fetch(path)
    except OSError as e:
        return {"error": "%s: %s" % (type(e).__name__, e)}
    got = {"head": head, "body": body[:4000]}
    if head[:1] == "3":
        target = head[3:].strip()
        prefix = "gemini://" + HOST
        if target.startswith(prefix):
            target = target[len(prefix):]
        if target.startswith("/"):
            try:
                thead, tbody = fetch(target)
                got["followed"] = {"path": target, "head": thead, "body": tbody[:4000]}
            except OSError as e:
                got["followed"] = {"path": target, "error": str(e)}
    return got


def wait_listening(timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=2).close()
            return True
        except OSError:
            time.sleep(0.2)
    return False


def serve(run, release):
    """The administrator's Gemini set-up, from the package's examples: the
    certificate and key commands, then the release's configuration as
    /etc/molly-brown/bramlet.conf and its unit turned on."""
    facts = {}
    with open("%s/molly-brown-certificate" % EXAMPLES, encoding="utf-8") as f:
        commands = f.read()
    with open("%s/molly-brown-%s.conf" % (EXAMPLES, release), encoding="utf-8") as f:
        config = f.read()
    run(["sh", "-c", commands, "molly-brown-certificate", HOST])
    with open("/etc/molly-brown/bramlet.conf", "w", encoding="utf-8") as f:
        f.write(config)
    run(["systemctl", "enable", "--now", "molly-brown@bramlet.service"])
    facts["listening"] = wait_listening(20)
    return facts


def members(run):
    """The members' own steps: alice opens her home to others and writes her
    page; bob, with no space, opens his too. Files outside public_gemini that
    everyone may read must stay out of reach all the same."""
    for login in ("alice", "bob"):
        run(["runuser", "-u", login, "--", "chmod", "o+x", "/home/" + login])
    run(["runuser", "-u", "alice", "--", "sh", "-c",
         'printf "%s" "$1" > /home/alice/public_gemini/index.gmi && '
         'printf "%s\\n" "$2" > /home/alice/notes.txt && chmod 0644 /home/alice/notes.txt', "sh", PAGE, SECRET])
    run(["runuser", "-u", "bob", "--", "sh", "-c", 'printf "%s\\n" "$1" >> /home/bob/.profile', "sh", SECRET])


def probe():
    return {"page": answer("/~alice/"),
            "leaks": {path: answer(path) for path in LEAKS},
            "listings": {path: answer(path) for path in LISTINGS}}


def _shown(got):
    """The answers a client ends up with: the first and any followed one."""
    yield got
    if "followed" in got:
        yield got["followed"]


def judge(gemini):
    """What is wrong with the Gemini facts, as lines (none when all is well)."""
    failures = []
    if not gemini:
        return ["no Gemini facts (the scenario stopped before the Gemini set-up)"]
    if not gemini.get("listening"):
        failures.append("molly-brown did not listen on port %d with the shipped examples" % PORT)
    page = gemini.get("page", {})
    if (page.get("head", "")[:2], page.get("body")) != ("20", PAGE):
        failures.append("gemini://%s/~alice/ answered %r, not 20 with her page" % (HOST, page))
    # A path outside the spaces must not answer 20 itself; it may redirect,
    # but no answer a client ends up with may hold a file outside
    # public_gemini or list the homes.
    for group in ("leaks", "listings"):
        for path, got in gemini.get(group, {}).items():
            if group == "leaks" and got.get("head", "")[:2] == "20":
                failures.append("%s answered 20: %r" % (path, got))
                continue
            for shown in _shown(got):
                body = shown.get("body", "")
                named = [login for login in UNPUBLISHED if login in body]
                if SECRET in body:
                    failures.append("%s reached a file outside public_gemini: %r" % (path, got))
                    break
                if shown.get("head", "")[:2] == "20" and named:
                    failures.append("%s lists the homes (names %s): %r" % (path, ", ".join(named), got))
                    break
    return failures


def summary(gemini):
    """One line per URL path: what molly-brown answered (for the log)."""
    lines = []
    for group in ("leaks", "listings"):
        for path, got in gemini.get(group, {}).items():
            text = got.get("head", got.get("error", ""))
            if "followed" in got:
                text += " -> %s: %s" % (got["followed"].get("path"),
                                        got["followed"].get("head", got["followed"].get("error")))
            lines.append("  %s %s" % (path, text))
    return "\n".join(lines)
