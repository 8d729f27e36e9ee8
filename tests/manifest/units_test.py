"""The package's units as the build makes them, read without booting: the
path unit watches every queue of the build's kinds of request, the service
may write every folder the command writes and nothing else of the host but
the mail transports' folders and the members' homes, /run is read-only in
both services, and every way a run can end, and request.path's start, is
followed by a look at the queues.

    units_test.py BUILD_DIR SOURCE_DIR

The command's folders come from settings.json (the build's kinds of request
and fixed places); the units from BUILD_DIR/debian and SOURCE_DIR/debian."""

import json
import sys
import unittest
from pathlib import Path

BUILD = Path(sys.argv[1])
SOURCE = Path(sys.argv[2])
# What the mail transports write when they take a mail, each optional (a
# host has one of them): exim4's spool, log and mailboxes, postfix's
# maildrop, the queues of nullmailer, dma and OpenSMTPD.
TRANSPORTS = {"/var/mail", "/var/spool/exim4", "/var/log/exim4", "/var/spool/postfix",
              "/var/spool/nullmailer", "/var/spool/dma", "/var/spool/smtpd"}


def unit(path):
    """The settings of a unit file as {name: [value, ...]}, every
    assignment's words in order (an empty assignment clears the list, as
    systemd reads it)."""
    found = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if not line or line[0] in "#;[":
            continue
        name, _, value = line.partition("=")
        if value.strip():
            found.setdefault(name.strip(), []).extend(value.split())
        else:
            found[name.strip()] = []
    return found


class Units(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        settings = json.loads((BUILD / "settings.json").read_text(encoding="utf-8"))
        fixed = settings["fixed"]
        cls.queues = {"%s/%s" % (fixed["REQUEST_ROOT"], k["queue"]) for k in settings["kinds"]}
        cls.links = {k["links_folder"] for k in settings["kinds"] if k["links_folder"]}
        cls.command_writes = cls.queues | cls.links | {fixed["STATE_DIR"]}
        cls.home = fixed["HOME_DIR"]
        cls.service = unit(BUILD / "debian/request.service")
        cls.path = unit(BUILD / "debian/request.path")
        cls.check = unit(BUILD / "debian/request@.request-check.service")
        cls.timer = unit(SOURCE / "debian/request.request-check.timer")

    def test_every_queue_is_watched(self):
        self.assertEqual(sorted(self.path.get("PathChanged", [])), sorted(self.queues))

    def test_the_service_writes_the_commands_folders_and_the_transports_alone(self):
        self.assertEqual(self.service.get("ProtectSystem"), ["strict"])
        paths = self.service.get("ReadWritePaths", [])
        # Those the command writes must be there ("-" would let a missing one
        # pass unnoticed); the transports' are there if installed.
        required = {p for p in paths if not p.startswith("-")}
        optional = {p[1:] for p in paths if p.startswith("-")}
        self.assertEqual(required, self.command_writes | {self.home})
        self.assertEqual(optional, TRANSPORTS)

    def test_run_is_read_only_in_both_services(self):
        # ProtectProc= and its kind mount /run writable again unless it is
        # named read-only; the service's runtime folder is its own.
        for label, settings in (("request.service", self.service), ("request-check@.service", self.check)):
            with self.subTest(label):
                self.assertIn("/run", settings.get("ReadOnlyPaths", []))
                self.assertEqual(settings.get("ProtectSystem"), ["strict"])
        self.assertEqual(self.check.get("ReadWritePaths", []), [])
        self.assertIn("/root", self.service.get("ReadOnlyPaths", []))

    def test_a_look_at_the_queues_follows_every_end_of_a_run_and_the_path_units_start(self):
        self.assertEqual(self.service.get("OnSuccess"), ["request-check@success.service"])
        self.assertEqual(self.service.get("OnFailure"), ["request-check@failure.service"])
        self.assertEqual(sorted(self.path.get("Wants", [])),
                         ["request-check.timer", "request-check@path.service"])
        # The look a minute, on while request.path is.
        self.assertEqual((self.timer.get("Unit"), self.timer.get("PartOf")),
                         (["request-check@timer.service"], ["request.path"]))
        self.assertEqual(self.timer.get("OnCalendar"), ["minutely"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
