"""The package's version and changelog as scripts/package makes them from the
build settings it is given (its --dry-run): the PER_HOST settings name the
package, every other setting that differs from its default adds a digest,
names too long for lintian become a digest of all, and settings the manifest
refuses stop the build before anything is built."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
SKIP = 77

HOST = "git.example.org"
LONG_LABEL = "a" * 55


def dry_run(*settings):
    """scripts/package --dry-run with NAME=value arguments, in an environment
    holding none of the build settings: (exit status, output lines, errors)."""
    with tempfile.TemporaryDirectory(prefix="request-package-version-") as out:
        env = {k: os.environ[k] for k in ("PATH", "TMPDIR") if k in os.environ}
        proc = subprocess.run([str(TOP / "scripts/package"), "--dry-run", out, *settings],
                              capture_output=True, text=True, env=env, timeout=300)
    return proc.returncode, proc.stdout.splitlines(), proc.stderr


class PackageVersion(unittest.TestCase):
    def version(self, *settings):
        status, lines, errors = dry_run(*settings)
        self.assertEqual(status, 0, errors)
        match = re.fullmatch(r"0\.1\.0-1\+(.*)~deb[0-9]+", lines[0])
        self.assertIsNotNone(match, lines[0])
        return match.group(1), lines[1:]

    def test_the_settings_name_the_package(self):
        # (case, settings, the version's local part as a pattern, the
        # settings the changelog names: None for those given)
        site = [f"GITEA_HOST={HOST}", "MAIL_DOMAIN=example.org"]
        cases = [
            ("the domain is the host's parent", site, re.escape("git~example~org"), None),
            ("a domain of its own", [f"GITEA_HOST={HOST}", "MAIL_DOMAIN=mail.example.net"],
             re.escape("git~example~org+mail~example~net"), None),
            # The host's name ends in "ample.org", but that is no parent
            # domain of it.
            ("a domain the host's name only ends in", [f"GITEA_HOST={HOST}", "MAIL_DOMAIN=ample.org"],
             re.escape("git~example~org+ample~org"), None),
            # DNS names are the same in any case, and so is the version.
            ("names in capitals", ["GITEA_HOST=Git.Example.ORG", "MAIL_DOMAIN=Mail.Example.NET"],
             re.escape("git~example~org+mail~example~net"), None),
            ("the parent domain in other capitals", ["GITEA_HOST=Git.Example.ORG", "MAIL_DOMAIN=example.org"],
             re.escape("git~example~org"), None),
            ("a default given is no change", site + ["MAIL_TIMEOUT=300"], re.escape("git~example~org"), site),
            ("another setting adds a digest", site + ["MAIL_TIMEOUT=600"], r"git~example~org\+[0-9a-f]{8}", None),
            ("names too long for lintian",
             [f"GITEA_HOST=git.{LONG_LABEL}.org", f"MAIL_DOMAIN={LONG_LABEL}mail.org"], r"site~[0-9a-f]{12}", None),
            # 0.1.0-1+ (8), the names, ~debN (6): a version of exactly 47
            # characters keeps the names, one of 48 takes the digest.
            ("a version of 47 characters", [f"GITEA_HOST=git.{'b' * 25}.org", f"MAIL_DOMAIN={'b' * 25}.org"],
             re.escape(f"git~{'b' * 25}~org"), None),
            ("a version of 48 characters", [f"GITEA_HOST=git.{'b' * 26}.org", f"MAIL_DOMAIN={'b' * 26}.org"],
             r"site~[0-9a-f]{12}", None),
        ]
        for label, settings, local, changelog in cases:
            with self.subTest(label):
                got, named = self.version(*settings)
                self.assertRegex(got, "^" + local + "$")
                # request_VERSION_kfreebsd-amd64.buildinfo within lintian's 80 characters.
                self.assertLessEqual(len(f"0.1.0-1+{got}~deb13"), 47)
                self.assertEqual(named, changelog or settings)

    def test_each_value_its_own_version(self):
        # A package built with another value is a new version to apt; the
        # order the settings are given in does not matter.
        site = [f"GITEA_HOST={HOST}", "MAIL_DOMAIN=example.org"]
        a, _ = self.version(*site, "MAIL_TIMEOUT=600")
        b, _ = self.version(*site, "MAIL_TIMEOUT=601")
        c, _ = self.version(*site, "MAIL_TIMEOUT=600", "GITEA_CALL_TIMEOUT=100")
        d, _ = self.version("GITEA_CALL_TIMEOUT=100", *reversed(site), "MAIL_TIMEOUT=600")
        self.assertEqual(len({a, b, c}), 3, (a, b, c))
        self.assertEqual(c, d)
        long_site = [f"GITEA_HOST=git.{LONG_LABEL}.org", f"MAIL_DOMAIN={LONG_LABEL}mail.org"]
        e, _ = self.version(*long_site)
        f, _ = self.version(*long_site, "RUN_INTERVAL=10")
        # The digest names both: another mail domain for the same host is
        # another package.
        g, _ = self.version(long_site[0], f"MAIL_DOMAIN={LONG_LABEL}post.org")
        self.assertEqual(len({e, f, g}), 3, (e, f, g))

    def test_refused_settings_build_nothing(self):
        # (case, settings, exit status, a piece of the reason)
        cases = [
            ("no mail domain", [f"GITEA_HOST={HOST}"], 1, "The package build needs MAIL_DOMAIN"),
            ("neither", [], 1, "needs GITEA_HOST and MAIL_DOMAIN"),
            ("not a DNS name", [f"GITEA_HOST={HOST}", "MAIL_DOMAIN=example_org"], 1,
             "MAIL_DOMAIN must be a DNS name"),
            ("no time at all", [f"GITEA_HOST={HOST}", "MAIL_DOMAIN=example.org", "MAIL_TIMEOUT=0"], 1,
             "MAIL_TIMEOUT must be a whole number of seconds, at least 1"),
            ("a name the manifest does not have", [f"GITEA_HOST={HOST}", "MAIL_DOMAIN=example.org", "MAIL_TIMOUT=600"],
             2, "MAIL_TIMOUT is no build setting"),
            ("a piece of a setting's name", [f"GITEA_HOST={HOST}", "MAIL_DOMAIN=example.org", "HOST=git.example.net"],
             2, "HOST is no build setting"),
        ]
        for label, settings, status, reason in cases:
            with self.subTest(label):
                got, lines, errors = dry_run(*settings)
                self.assertEqual((got, lines), (status, []))
                self.assertIn(reason, " ".join(errors.split()))


if __name__ == "__main__":
    for tool in ("cmake", "dpkg-buildpackage", "dpkg-parsechangelog", "dh"):
        if not shutil.which(tool):
            if os.environ.get("CI"):
                sys.exit(f"FAILED: {tool} is missing (scripts/setup installs it)")
            print(f"skipped: {tool} is missing; ./scripts/setup installs it")
            sys.exit(SKIP)
    unittest.main()
