"""The two welcome mails exactly as the mail program must receive them, from
tests/data/welcome_mails.json."""

import json
import re
from pathlib import Path

from sandbox import gitea_host

with open(Path(__file__).resolve().parent.parent / "data" / "welcome_mails.json", encoding="utf-8") as _f:
    TEMPLATES = json.load(_f)


def _bytes(text):
    return text if isinstance(text, bytes) else text.encode("utf-8", "surrogateescape")


def fill(kind, **values):
    """The mail `kind` with each {name} replaced by values[name], in one pass."""
    template = TEMPLATES[kind].encode()
    return re.sub(rb"\{(\w+)\}", lambda m: _bytes(values[m.group(1).decode()]), template)


def gemini_message(login):
    """The Gemini welcome: subject line, empty line, body without a final line feed."""
    return fill("gemini", login=login)


def gitea_message(login, password):
    """The Gitea welcome: every row ends with a line feed."""
    return fill("gitea", login=login, host=gitea_host(), password=password)
