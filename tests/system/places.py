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
# The command's own state folder, root's.
STATE_DIR = SETTINGS["fixed"]["STATE_DIR"]
# Every kind of request (the rows of cmake/RequestKinds.cmake), in the order
# the command handles them, and those of the link processor among them.
KINDS = tuple(SETTINGS["kinds"])
LINK_KINDS = tuple(kind for kind in KINDS if kind["processor"] == "link")
# Every kind's queue, in the order the command handles them.
QUEUES = tuple("%s/%s" % (ROOT, kind["queue"]) for kind in KINDS)
# Every link kind's links folder (once each), and the Gemini kind's (the one
# molly-brown serves).
LINKS_FOLDERS = tuple(dict.fromkeys(kind["links_folder"] for kind in LINK_KINDS))
USERS = next(kind["links_folder"] for kind in LINK_KINDS if kind["queue"] == "gemini")
# The least time between two starts of the command by the units.
RUN_INTERVAL = SETTINGS["settings"]["RUN_INTERVAL"]


def queue(kind):
    return "%s/%s" % (ROOT, kind)


def _link_kind(queue_name):
    return next(kind for kind in LINK_KINDS if kind["queue"] == queue_name)


def link(login, kind="gemini"):
    """A member's link in the links folder of the link kind `kind` (a queue name)."""
    return "%s/%s" % (_link_kind(kind)["links_folder"], login)


def member_folder(login, kind="gemini"):
    """The folder in a member's home that the link of `kind` points to (public_gemini, ...)."""
    return "%s/%s/%s" % (HOME, login, _link_kind(kind)["member_folder"])


def member_folders(login):
    """The member's folder of every link kind."""
    return tuple(member_folder(login, kind["queue"]) for kind in LINK_KINDS)
