#!/usr/bin/python3
"""Holds the prose to the build's tables where it is written by hand.

    docs_test.py kinds SETTINGS_JSON README.md REQUEST.8
    docs_test.py examples README.md EXAMPLES_DIR

kinds: README.md and the built request(8) document every kind of request of
cmake/RequestKinds.cmake (settings.json lists them) where they document the
others:
- each section that lists the kinds' facts names every kind's: its queue
  folder, and for a link kind its links folder, its member folder and its
  lines (SECTIONS below);
- a passage (a paragraph, a list item, an example, an entry of the manual)
  that names the queues of two kinds names every kind's;
- no passage counts the kinds other than the table does ("both queues" when
  there are three).

examples: README.md holds a verbatim copy of each molly-brown configuration
the build made in EXAMPLES_DIR (its lines but the comments), indented as a
code block, and the DocBase its prose names is one of theirs.

Each failure names the document, the section or the passage and what it
lacks; the check prints nothing when the prose follows the tables.
"""

import json
import re
import sys
from pathlib import Path

# What each section must name for every kind, as (document, section, facts):
# the facts are keys of facts(); those of a link kind only apply to link
# kinds, and "install" (the command that makes every queue) to them all.
SECTIONS = (
    ("request(8)", "DESCRIPTION", ("queue", "subject")),
    ("request(8)", "REQUEST QUEUES", ("queue", "touch", "links", "member", "install")),
    ("request(8)", "FILES", ("queue", "link", "member_path")),
    ("request(8)", "DIAGNOSTICS", ("failed", "missing", "not_linked", "unlisted")),
    ("README.md", "Host layout", ("queue", "touch", "links", "link", "member", "install", "make_links")),
    ("README.md", "Retiring it", ("links",)),
)

# Words that count the kinds (or their queues, mails, processors).
COUNTED = re.compile(r"\b(?:(both|two|three|four)\s+(?:queues|kinds|welcome mails|processors)"
                     r"|(either|the other)\s+(?:queue|kind|welcome mail|processor))\b", re.IGNORECASE)
NUMBERS = {"both": 2, "either": 2, "two": 2, "the other": 2, "three": 3, "four": 4}


def facts(kind, fixed):
    """What the prose says of `kind`, each as the text that must appear (or a
    tuple of texts, one of which must)."""
    root, home = fixed["REQUEST_ROOT"], fixed["HOME_DIR"]
    queue = kind["queue"]
    # A request filed as a member would, in full or shortened to .../QUEUE/$USER.
    out = {"queue": "%s/%s" % (root, queue),
           "touch": ("touch %s/%s/$USER" % (root, queue), ".../%s/$USER" % queue)}
    if kind["processor"] == "link":
        member, links = kind["member_folder"], kind["links_folder"]
        out.update({
            "subject": "subject %s" % kind["subject"],
            "links": links,
            # How the administrator makes the links folder.
            "make_links": "install -d -m 0755 %s %s" % (links.rsplit("/", 1)[0] or "/", links),
            "link": "%s/LOGIN" % links,
            "member": member,
            "member_path": "%s/LOGIN/%s" % (home, member),
            "failed": "failed to process %s request for LOGIN:" % queue,
            "missing": "%s missing for LOGIN" % member,
            "not_linked": "failed to link %s for LOGIN:" % member,
            "unlisted": "failed to list directory %s/%s:" % (root, queue),
        })
    return out


def install(kinds, fixed):
    """The command that makes the queues, every kind's, in the table's order."""
    return "install -d -m 1733 " + " ".join("%s/%s" % (fixed["REQUEST_ROOT"], k["queue"]) for k in kinds)


def troff_text(line):
    """A line of the manual as the reader sees its words."""
    line = re.sub(r"\\f[BIRP]|\\f\(..|\\&|\\c$", "", line)
    line = line.replace("\\-", "-").replace("\\e", "\\").replace("\\(aq", "'").replace("\\(mu", "x")
    macro = re.match(r"^\.([A-Z]{1,2})\s*(.*)$", line)
    if not macro:
        return line
    name, rest = macro.groups()
    args = [a[1:-1] if a.startswith('"') else a for a in re.findall(r'"[^"]*"|\S+', rest)]
    if name in ("B", "I", "SM"):
        return " ".join(args)
    if name in ("BR", "RB", "BI", "IB", "IR", "RI"):
        return "".join(args)
    return ""


def man_passages(text):
    """The manual's passages as (section, text): each paragraph, list item,
    indented block or example is one."""
    passages, section, current = [], "", []

    def close():
        if current:
            passages.append((section, " ".join(" ".join(current).split())))
            current.clear()

    for line in text.splitlines():
        if line.startswith('.\\"'):
            continue
        heading = re.match(r'^\.(SH|SS)\s+"?([^"]*)"?$', line)
        if heading:
            close()
            if heading.group(1) == "SH":
                section = heading.group(2)
            continue
        if re.match(r"^\.(PP|TP|IP|RS|RE|EX|EE)\b", line):
            close()
            continue
        current.append(troff_text(line))
    close()
    return passages


def readme_passages(text):
    """The README's passages as (section, text): each paragraph, list item
    and code block, separated by empty lines or a new item."""
    passages, section, current = [], "", []

    def close():
        if current:
            passages.append((section, " ".join(" ".join(current).split()).replace("`", "")))
            current.clear()

    for line in text.splitlines():
        heading = re.match(r"^##\s+(.*)$", line)
        if heading:
            close()
            section = heading.group(1)
            continue
        if not line.strip() or re.match(r"^\s*- ", line):
            close()
        if line.strip():
            current.append(line)
    close()
    return passages


def with_login(text):
    """The text with the manual's and the README's names for a login (login,
    LOGIN, $USER in examples) all as LOGIN, so that facts match either."""
    return re.sub(r"(?<=/)login\b|(?<=for )login\b|\blogin(?=:)", "LOGIN", text)


def check_kinds(settings_path, readme_path, man_path):
    settings = json.loads(Path(settings_path).read_text(encoding="utf-8"))
    kinds, fixed = settings["kinds"], settings["fixed"]
    documents = {
        "README.md": readme_passages(Path(readme_path).read_text(encoding="utf-8")),
        "request(8)": man_passages(Path(man_path).read_text(encoding="utf-8")),
    }
    failures = []
    for document, section, wanted in SECTIONS:
        text = with_login(" ".join(t for s, t in documents[document] if s == section))
        if not text:
            failures.append("%s has no section %s" % (document, section))
            continue
        if "install" in wanted and install(kinds, fixed) not in text:
            failures.append("%s, %s: nothing says %r" % (document, section, install(kinds, fixed)))
        for kind in kinds:
            known = facts(kind, fixed)
            for fact in wanted:
                said = known.get(fact)
                if said is not None and not any(alternative in text for alternative in
                                                (said if isinstance(said, tuple) else (said,))):
                    failures.append("%s, %s: nothing says %r (kind %s)" % (document, section, said, kind["queue"]))
    root = re.escape(fixed["REQUEST_ROOT"])
    for document, passages in documents.items():
        for section, text in passages:
            named = [k["queue"] for k in kinds
                     if re.search(r"(%s|\.\.\.)/%s(?![\w-])" % (root, re.escape(k["queue"])), text)]
            if len(named) >= 2 and len(named) < len(kinds):
                missing = [k["queue"] for k in kinds if k["queue"] not in named]
                failures.append("%s, %s: a passage names the queues %s but not %s: %s"
                                % (document, section, ", ".join(named), ", ".join(missing), text[:200]))
            for match in COUNTED.finditer(text):
                number = NUMBERS[(match.group(1) or match.group(2)).lower()]
                if number != len(kinds):
                    failures.append("%s, %s: %r counts %d kinds of request, the table has %d: %s"
                                    % (document, section, match.group(0), number, len(kinds), text[:200]))
    return failures


def check_examples(readme_path, examples_dir):
    readme = Path(readme_path).read_text(encoding="utf-8").splitlines()
    failures = []
    for example in sorted(Path(examples_dir).glob("*.conf")):
        lines = [line for line in example.read_text(encoding="utf-8").splitlines() if not line.startswith("#")]
        while lines and not lines[0].strip():
            lines.pop(0)
        found = False
        for start, line in enumerate(readme):
            indent = line[:len(line) - len(line.lstrip())]
            if not indent or line.strip() != lines[0]:
                continue
            copy = readme[start:start + len(lines)]
            if [c[len(indent):] if c.strip() else "" for c in copy] == lines and \
               all(c.startswith(indent) or not c.strip() for c in copy):
                found = True
                break
        if not found:
            failures.append("README.md holds no copy of %s as the build made it:\n    %s"
                            % (example.name, "\n    ".join(lines)))
    # The prose that names a configuration's DocBase names one the build made.
    docbases = {m for example in Path(examples_dir).glob("*.conf")
                for m in re.findall(r'^DocBase = "([^"]*)"$', example.read_text(encoding="utf-8"), re.M)}
    for named in re.findall(r"makes\s+`([^`]*)`\s+the\s+`DocBase`", "\n".join(readme)):
        if named not in docbases:
            failures.append("README.md makes %s the DocBase; the built configurations' are %s"
                            % (named, ", ".join(sorted(docbases))))
    if not any(Path(examples_dir).glob("*.conf")):
        failures.append("no configuration was made in %s" % examples_dir)
    return failures


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    failures = check_kinds(*args) if mode == "kinds" else check_examples(*args)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
