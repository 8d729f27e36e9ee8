#!/usr/bin/python3
"""Measures the built `request` against minimal C programs doing the same work.

    bench/bench.py BUILD_DIR          (what `make bench` runs; BENCH_QUICK=1 for a short run)

Uses the bench's own programs (bench/*.c), which `make bench` builds into
BUILD_DIR/bench (CMake target bench_programs), and runs,
in one throwaway bubblewrap sandbox (tests/e2e/sandbox.py) with the Gitea
stand-in on its private loopback and bench/mail_sink.c as /usr/sbin/sendmail:

  gemini   the command on 1,000 Gemini requests against gemini_baseline.c
  gitea    the command on 200 Gitea requests (all missing, all created) against
           gitea_floor.c, the same 400 HTTPS requests from one libcurl handle
           over one kept-alive connection plus the same 200 mails
  scale    the command on 0, 100, 1,000 and 10,000 Gemini requests: time per
           request past the fixed start-up cost, and peak memory
  queue    one 100,000-entry Gemini queue, the command and the baseline

The sides of a case alternate, repetition after repetition, so that a noisy
machine weighs on both alike. A ratio in the table is the median of the
repetitions' own ratios: the two sides of one repetition run back to back, so
the load of the moment falls on both, where the spread of single runs over a
whole case is as wide as the goals. The times beside it are each side's
median. The programs are timed from inside the sandbox (bench/timer.c), so the
namespace set-up is not counted. Nothing here asserts a time: the table is the
result.
"""

import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
# Leaves no compiled copies in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, str(ROOT / "tests/e2e"))

import mails  # noqa: E402
import sandbox  # noqa: E402

TOKEN = "bench-admin-token"
RATIO_GOAL = 1.05
# What a queued name may cost in peak memory: its copies in the sorted listing
# (a std::string each in two vectors, with the vectors' slack) come to about
# 100 bytes; anything held per request handled, such as a thread, an HTTP
# handle or a child's bookkeeping, costs kilobytes and would show at once.
BYTES_PER_NAME_GOAL = 256


def quick():
    return os.environ.get("BENCH_QUICK", "") not in ("", "0")


def plan_sizes():
    if quick():
        return {"gemini_n": 1000, "gemini_reps": 3, "gitea_n": 200, "gitea_reps": 2,
                "scale": [0, 100, 1000, 10000], "scale_reps": 2, "queue_n": 20000}
    return {"gemini_n": 1000, "gemini_reps": 21, "gitea_n": 200, "gitea_reps": 21,
            "scale": [0, 100, 1000, 10000], "scale_reps": 9, "queue_n": 100000}


def mail_format(kind):
    """The welcome mail `kind` (tests/data/welcome_mails.json) as the printf
    format the baselines fill: %1$s the login, %2$s the password, the host
    written in."""
    text = mails.TEMPLATES[kind].replace("%", "%%").replace("{host}", sandbox.gitea_host().replace("%", "%%"))
    return text.replace("{login}", "%1$s").replace("{password}", "%2$s")


# -- the sandbox -----------------------------------------------------------------

class BenchSandbox(sandbox.Sandbox):
    """The end-to-end sandbox with the bench's programs at /bench/bin and its
    driver at /bench/inner_bench.py; bench() runs a whole plan in one go."""

    bin_dir = None

    def _bwrap_args(self, read_only_var=True):
        return super()._bwrap_args(read_only_var) + [
            "--ro-bind", str(self.bin_dir), "/bench/bin",
            "--ro-bind", str(HERE / "inner_bench.py"), "/bench/inner_bench.py"]

    def bench(self, plan, timeout):
        self._write_etc()
        (self.state / "out/plan.json").write_text(json.dumps(plan))
        proc = subprocess.run(
            self._bwrap_args() + ["--", "/usr/bin/python3", "/bench/inner_bench.py", "/state/out/plan.json"],
            stdin=subprocess.DEVNULL, timeout=timeout)
        if proc.returncode != 0:
            raise SystemExit(f"bench: the sandboxed driver failed with status {proc.returncode}")
        return json.loads((self.state / "out/result.json").read_text())


def side(label, kind, n, argv):
    return {"label": label, "kind": kind, "n": n, "prefix": "m" if kind == "gemini" else "g", "argv": argv}


def make_plan(sizes, standin, member):
    cmd = ["/sut/request"]
    root, home, users = (sandbox.fixed(n) for n in ("REQUEST_ROOT", "HOME_DIR", "GEMINI_USERS_DIR"))
    base = ["/bench/bin/gemini_baseline", root + "/gemini", home, users, mail_format("gemini")]
    # The administrator's own state folder, where the command keeps its record too.
    state = f"{member.home}/{sandbox.fixed('USER_STATE_DIR')}"
    floor = ["/bench/bin/gitea_floor", root + "/gitea", state, sandbox.api_url(""),
             sandbox.mail_domain(), mail_format("gitea")]
    scale = []
    for n in sizes["scale"]:
        scale.append(side(f"command@{n}", "gemini", n, cmd))
    for n in (sizes["scale"][0], sizes["scale"][-1]):
        scale.append(side(f"baseline@{n}", "gemini", n, base))
    return {
        "uid": member.uid, "gid": member.gid, "token": TOKEN, "queues": root, "users_dir": users,
        "env": {"PATH": "/usr/bin:/bin", "GITEA_TOKEN": TOKEN},
        "result": "/state/out/result.json",
        "standin": standin.settings(workdir="/state"),
        "cases": [
            {"name": "gemini", "reps": sizes["gemini_reps"], "sides": [
                side("command", "gemini", sizes["gemini_n"], cmd),
                side("baseline", "gemini", sizes["gemini_n"], base)]},
            {"name": "gitea", "reps": sizes["gitea_reps"], "sides": [
                side("command", "gitea", sizes["gitea_n"], cmd),
                side("floor", "gitea", sizes["gitea_n"], floor)]},
            {"name": "scale", "reps": sizes["scale_reps"], "sides": scale},
            {"name": "queue", "reps": 1, "sides": [
                side("command", "gemini", sizes["queue_n"], cmd),
                side("baseline", "gemini", sizes["queue_n"], base)]},
        ],
    }


# -- reading the results -----------------------------------------------------------

class Checks:
    """What every run must have done for its time to mean anything."""

    def __init__(self):
        self.problems = []

    def run(self, case, label, n, kind, r):
        what = f"{case}/{label}"
        if r["exit"] != 0:
            self.problems.append(f"{what}: exit status {r['exit']}: {r['stderr_head']!r}")
        if r["left"] != 0:
            self.problems.append(f"{what}: {r['left']} entries left in the queue")
        if r["stderr_lines"] != 0:
            self.problems.append(f"{what}: {r['stderr_lines']} lines on standard error: {r['stderr_head']!r}")
        if kind == "gemini" and r["links"] != n:
            self.problems.append(f"{what}: {r['links']} links for {n} requests")
        if kind == "gitea" and (r.get("accounts") != n or r.get("http_requests") != 2 * n):
            self.problems.append(f"{what}: {r.get('accounts')} accounts and {r.get('http_requests')} "
                                 f"HTTP requests for {n} requests")


def med(runs, key):
    return statistics.median(r[key] for r in runs)


def secs(ns):
    return f"{ns / 1e9:.3f} s" if ns >= 1e8 else f"{ns / 1e6:.1f} ms"


def micros(ns):
    return f"{ns / 1e3:.0f} µs" if ns >= 1e4 else f"{ns / 1e3:.1f} µs"


def paired(runs_a, runs_b, key="wall_ns"):
    """Median of a / b over the repetitions, each side's run of one repetition
    against the other's."""
    return statistics.median(a[key] / b[key] for a, b in zip(runs_a, runs_b, strict=True))


def cpu(runs):
    """Median processor time (user and system) of a side: what the program
    itself spent, apart from waiting for the stand-in and the mail programs."""
    return statistics.median(r["user_us"] + r["sys_us"] for r in runs) * 1000


def ratio_verdict(ratio, goal=RATIO_GOAL):
    if ratio <= goal:
        return f"met, {goal - ratio:.2f} to spare"
    return f"missed by {ratio - goal:.2f} ({(ratio / goal - 1) * 100:.0f}% over)"


def spread(runs):
    walls = sorted(r["wall_ns"] for r in runs)
    return f"{secs(walls[0])} to {secs(walls[-1])} over {len(walls)} runs"


def analyse(results, sizes, plan):
    checks = Checks()
    kinds = {c["name"]: {s["label"]: s for s in c["sides"]} for c in plan["cases"]}
    for case, sides in results.items():
        for label, runs in sides.items():
            s = kinds[case][label]
            for r in runs:
                checks.run(case, label, s["n"], s["kind"], r)

    rows, notes = [], []
    g = results["gemini"]
    gc, gb = med(g["command"], "wall_ns"), med(g["baseline"], "wall_ns")
    gr = paired(g["command"], g["baseline"])
    n = sizes["gemini_n"]
    rows.append((f"Gemini, {n:,} requests", secs(gc), secs(gb), f"{gr:.2f}", f"≤ {RATIO_GOAL:.2f}",
                 ratio_verdict(gr)))
    notes.append(f"gemini: command {spread(g['command'])}, {micros(gc / n)} a request; "
                 f"baseline {spread(g['baseline'])}, {micros(gb / n)} a request; processor time "
                 f"{secs(cpu(g['command']))} against {secs(cpu(g['baseline']))} (with the mail programs')")

    t = results["gitea"]
    tc, tf = med(t["command"], "wall_ns"), med(t["floor"], "wall_ns")
    tr = paired(t["command"], t["floor"])
    n = sizes["gitea_n"]
    rows.append((f"Gitea, {n} requests (time)", secs(tc), secs(tf), f"{tr:.2f}", f"≤ {RATIO_GOAL:.2f}",
                 ratio_verdict(tr)))
    conns = [r["connections"] for r in t["command"]]
    fconns = [r["connections"] for r in t["floor"]]
    worst = max(conns)
    rows.append((f"Gitea, {n} requests (TLS connections)", f"{worst}", f"{max(fconns)}",
                 f"{worst / max(fconns):.2f}", "1", "met" if worst == 1 else f"missed by {worst - 1}"))
    notes.append(f"gitea: command {spread(t['command'])}; floor {spread(t['floor'])}; processor time "
                 f"{secs(cpu(t['command']))} against {secs(cpu(t['floor']))} (with the mail programs'); "
                 f"connections the stand-in accepted per run: command {conns}, floor {fconns}")

    s = results["scale"]
    zero = med(s["command@0"], "wall_ns")
    per = {}
    for n in sizes["scale"][1:]:
        per[n] = (med(s[f"command@{n}"], "wall_ns") - zero) / n
    first = sizes["scale"][1]

    def per_request(runs, n):
        # Past the start-up of the same repetition.
        return [(r["wall_ns"] - z["wall_ns"]) / n for r, z in zip(runs, s["command@0"], strict=True)]

    for n in sizes["scale"][2:]:
        r = statistics.median(a / b for a, b in zip(per_request(s[f"command@{n}"], n),
                                                     per_request(s[f"command@{first}"], first)))
        rows.append((f"Scale, time a request at {n:,} vs {first}", micros(per[n]), micros(per[first]),
                     f"{r:.2f}", f"≤ {RATIO_GOAL:.2f} (flat)", ratio_verdict(r)))
    notes.append("scale: start-up with an empty queue " + secs(zero) + "; time a request past it: " +
                 ", ".join(f"{micros(per[n])} at {n:,}" for n in sizes["scale"][1:]))

    last = sizes["scale"][-1]
    rss = {n: med(s[f"command@{n}"], "maxrss_kb") for n in sizes["scale"]}
    brss = {n: med(s[f"baseline@{n}"], "maxrss_kb") for n in (0, last)}
    rows.append(memory_row(f"Scale, peak memory a name, 0 to {last:,}", last,
                           rss[last] - rss[0], brss[last] - brss[0]))
    notes.append("scale: peak memory of the command " +
                 ", ".join(f"{rss[n] / 1024:.1f} MiB at {n:,}" for n in sizes["scale"]) +
                 "; of the baseline " + ", ".join(f"{brss[n] / 1024:.1f} MiB at {n:,}" for n in brss))

    q = results["queue"]
    qc, qb = q["command"][0], q["baseline"][0]
    n = sizes["queue_n"]
    done = qc["exit"] == 0 and qc["left"] == 0 and qc["links"] == n
    rows.append((f"Queue of {n:,} entries", secs(qc["wall_ns"]), secs(qb["wall_ns"]),
                 f"{qc['wall_ns'] / qb['wall_ns']:.2f}", "completes",
                 "met" if done else "missed: " + f"exit {qc['exit']}, {qc['left']} left, {qc['links']} links"))
    rows.append(memory_row(f"Queue of {n:,} entries, peak memory a name", n,
                           qc["maxrss_kb"] - rss[0], qb["maxrss_kb"] - brss[0]))
    notes.append(f"queue: command {micros(qc['wall_ns'] / n)} a request, peak memory "
                 f"{qc['maxrss_kb'] / 1024:.1f} MiB, exit {qc['exit']}, {qc['left']} entries left, "
                 f"{qc['links']:,} links; baseline {micros(qb['wall_ns'] / n)} a request, "
                 f"{qb['maxrss_kb'] / 1024:.1f} MiB")
    return rows, notes, checks.problems


def memory_row(label, names, grew_kb, base_grew_kb):
    """Peak memory added per queued name, against the baseline's (which keeps
    a pointer and a copy of each name)."""
    grow = grew_kb * 1024 / names
    bgrow = base_grew_kb * 1024 / names
    verdict = (f"met, {BYTES_PER_NAME_GOAL - grow:.0f} B to spare" if grow <= BYTES_PER_NAME_GOAL
               else f"missed by {grow - BYTES_PER_NAME_GOAL:.0f} B")
    return (label, f"{grow:.0f} B", f"{bgrow:.0f} B", f"{grow / bgrow:.2f}" if bgrow > 0 else "-",
            f"≤ {BYTES_PER_NAME_GOAL} B a name", verdict)


def table(rows):
    head = ("Benchmark", "Command", "Baseline/floor", "Ratio", "Goal", "How far from goal")
    widths = [max(len(str(r[i])) for r in (head, *rows)) for i in range(len(head))]

    def line(cells):
        return "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"

    return "\n".join([line(head), "|" + "|".join("-" * (w + 2) for w in widths) + "|", *map(line, rows)])


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = Path(sys.argv[1]).resolve()
    binary = build / "request/request"
    if not binary.exists():
        sys.exit(f"bench: {binary} does not exist; build the tree first (make build)")
    sandbox.use_binary(binary)
    why = sandbox.sandbox_available()
    if why:
        sys.exit("bench: " + why)

    bin_dir = build / "bench"
    missing = [p for p in ("timer", "gemini_baseline", "gitea_floor", "mail_sink") if not (bin_dir / p).exists()]
    if missing:
        sys.exit(f"bench: {', '.join(missing)} not built in {bin_dir} (cmake --build {build} --target bench_programs)")
    sizes = plan_sizes()
    started = time.monotonic()
    with BenchSandbox(sendmail=bin_dir / "mail_sink") as sb:
        sb.bin_dir = bin_dir
        admin = sb.add_admin("ada", 1000, 1000)
        # Its runs keep their lock and record, as an admin's with a home do.
        sb.make_state_dir(admin)
        biggest = max(sizes["queue_n"], sizes["scale"][-1], sizes["gemini_n"])
        print(f"bench: making {biggest:,} members with public_gemini", file=sys.stderr)
        for i in range(biggest):
            sb.add_member(f"m{i:06d}", 10000 + i, 100, member_folders=True)
        for i in range(sizes["gitea_n"]):
            sb.add_member(f"g{i:06d}", 200000 + i, 100)
        sb.add_group("users", 100)
        standin = sb.gitea(token=TOKEN)
        plan = make_plan(sizes, standin, admin)
        results = sb.bench(plan, timeout=3600)
    (bin_dir / "results.json").write_text(json.dumps({"plan": plan, "results": results}, indent=1))
    rows, notes, problems = analyse(results, sizes, plan)

    cores = os.cpu_count()
    print()
    print(f"request bench{' (BENCH_QUICK)' if quick() else ''}: {cores} cores, "
          f"{time.monotonic() - started:.0f} s; medians of paired, alternated runs, programs timed inside the sandbox")
    print()
    print(table(rows))
    print()
    for note in notes:
        print("  " + note)
    print(f"  every run's figures: {bin_dir / 'results.json'}")
    if problems:
        print("\nbench: some runs did not do their whole job, so their times mean little:")
        for p in problems:
            print("  " + p)
        sys.exit(1)


if __name__ == "__main__":
    main()
