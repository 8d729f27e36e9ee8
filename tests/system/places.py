"""The build's places, kinds of request and settings for the booted test, on
both sides of it: settings.json, which CMake writes from cmake/BuildSettings.cmake
and cmake/RequestKinds.cmake, is copied beside these scripts in the booted
system's fixture; on the host REQUEST_SETTINGS_FILE names it."""

import json
import os

_BESIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "settings.json")

with open(_BESIDE if os.path.exists(_BESIDE) else os.environ["REQUEST_SETTINGS_FILE"], encoding="utf-8") as _f:
    SETTINGS = json.load(_f)

ROOT = SETTINGS["fixed"]["REQUEST_ROOT"]
HOME = SETTINGS["fixed"]["HOME_DIR"]
USERS = SETTINGS["fixed"]["GEMINI_USERS_DIR"]
# The command's own state folder, root's.
STATE_DIR = SETTINGS["fixed"]["STATE_DIR"]
# Every kind's queue, in the order the command handles them.
QUEUES = tuple("%s/%s" % (ROOT, kind["queue"]) for kind in SETTINGS["kinds"])
# Every kind's links folder (the Gemini users folder among them).
LINKS_FOLDERS = tuple(dict.fromkeys(kind["links_folder"] for kind in SETTINGS["kinds"] if kind["links_folder"]))
# The least time between two starts of the command by the units.
RUN_INTERVAL = SETTINGS["settings"]["RUN_INTERVAL"]


def queue(kind):
    return "%s/%s" % (ROOT, kind)


def link(login):
    """A member's link in the Gemini users folder."""
    return "%s/%s" % (USERS, login)


def public_gemini(login):
    return "%s/%s/public_gemini" % (HOME, login)
