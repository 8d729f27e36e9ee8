"""Runs inside the bench sandbox as root of its own user namespace.

    inner_bench.py PLAN.json

Starts the Gitea stand-in once when the plan has one, then for every case runs
its sides in turn, repetition after repetition (the order of the sides flips on
every repetition, so that drift of the machine falls on all of them alike).
Before each run it puts the side's fixture in place: the queue filled with the
side's logins, no links in the Gemini users folder, and the stand-in back to "no
accounts" with an empty log. Each run is one program as the fixture uid in a
nested user namespace under /bench/bin/timer, which times only that program.
After each run it checks what the program left: queue entries, links or
accounts, standard error lines and, for the stand-in, the connections it
accepted. Writes every measurement to the plan's result file.
"""

import json
import os
import subprocess
import sys

# The stand-in's launcher, bound at /sut/standin by the end-to-end sandbox.
sys.path.insert(0, "/sut/standin")
import standin_lib  # noqa: E402

RUN_TIMEOUT = 900
TIMES = "/state/out/times.txt"


def progress(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def clear_dir(path):
    with os.scandir(path) as it:
        for entry in it:
            os.unlink(entry.path)


def fill_queue(plan, kind, names):
    queue = os.path.join(plan["queues"], kind)
    clear_dir(queue)
    for name in names:
        os.close(os.open(os.path.join(queue, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))


def names(side):
    return [f"{side['prefix']}{i:06d}" for i in range(side["n"])]


def prepare(plan, side, standin):
    for kind in ("gitea", "gemini"):
        fill_queue(plan, kind, names(side) if kind == side["kind"] else [])
    clear_dir(plan["users_dir"])
    if standin is not None:
        standin.set_state({"token": plan["token"], "users": []})
        standin.clear_log()


def run_once(plan, side, standin):
    prepare(plan, side, standin)
    if os.path.exists(TIMES):
        os.unlink(TIMES)
    env = [f"{k}={v}" for k, v in plan["env"].items()]
    cmd = ["/usr/bin/unshare", "--user", f"--map-user={plan['uid']}", f"--map-group={plan['gid']}", "--",
           "/usr/bin/env", "-i", *env, "/bench/bin/timer", TIMES, *side["argv"]]
    with open("/state/out/run.stdout", "wb") as out, open("/state/out/run.stderr", "wb") as err:
        rc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=RUN_TIMEOUT).returncode
    with open(TIMES) as f:
        wall_ns, rss_kb, user_us, sys_us, status = (int(x) for x in f.read().split())
    with open("/state/out/run.stderr", "rb") as f:
        stderr = f.read()
    result = {
        "wall_ns": wall_ns, "maxrss_kb": rss_kb, "user_us": user_us, "sys_us": sys_us,
        "wait_status": status, "exit": rc, "stderr_lines": stderr.count(b"\n"),
        "stderr_head": stderr[:300].decode(errors="replace"),
        "left": len(os.listdir(os.path.join(plan["queues"], side["kind"]))),
        "links": len(os.listdir(plan["users_dir"])),
    }
    if standin is not None and side["kind"] == "gitea":
        records = standin.log()
        result["connections"] = len(standin_lib.connections_of(records))
        result["http_requests"] = len(standin_lib.requests_of(records))
        result["accounts"] = len(standin.state().get("users") or {})
    return result


def main():
    with open(sys.argv[1]) as f:
        plan = json.load(f)
    try:
        standin = standin_lib.Standin(**plan["standin"]).start() if plan.get("standin") else None
    except RuntimeError as e:
        raise SystemExit(f"bench: {e}")
    results = {}
    try:
        for case in plan["cases"]:
            sides = case["sides"]
            runs = {side["label"]: [] for side in sides}
            for rep in range(case["reps"]):
                order = sides if rep % 2 == 0 else list(reversed(sides))
                for side in order:
                    runs[side["label"]].append(run_once(plan, side, standin))
                progress(f"{case['name']}: repetition {rep + 1} of {case['reps']} done")
            results[case["name"]] = runs
    finally:
        if standin is not None:
            standin.stop()
    standin_lib.write_json(plan["result"], results)


if __name__ == "__main__":
    main()
