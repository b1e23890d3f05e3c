"""Load on one `lumenary serve`: clients on their own keep-alive connections send a mix of read
commands and creates/renames; every reply is checked and the store is checked afterwards.

As a program: python3 serve_load.py [--clients 8] [--reads 5000] [--writes 500] [--profiles 100]
prints the requests per second and the latency percentiles of list_profiles."""

import argparse
import json
import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_support import Home, Server  # noqa: E402

READS = ["list_profiles", "list_profiles", "list_profiles", "list_history", "get_preferences",
         "get_shell_state", "app_metadata", "list_supported_apps"]
PROFILE_KEYS = ["id", "appKind", "name", "color", "dataDir", "generatedAppPath", "createdAt", "lastLaunchedAt",
                "lastFolder", "isRunning"]


def percentile(values, fraction):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


class Failure(Exception):
    pass


def run_load(server, clients=8, reads=5000, writes=500, profiles=100, seed=7):
    """Returns a dict of figures; raises Failure on the first wrong reply or lost profile."""
    base = {}
    conn = server.connection()
    for i in range(profiles):
        made = server.ok("create_profile",
                         {"args": {"appKind": "claude-cli", "name": "base-%03d" % i, "color": "blue"}}, conn=conn)
        base[made["id"]] = made["name"]
    conn.close()
    base_ids = set(base)

    rng = random.Random(seed)
    plans = [[] for _ in range(clients)]
    for i in range(reads):
        plans[i % clients].append(("read", rng.choice(READS)))
    for i in range(writes):
        plans[i % clients].append(("write", None))
    for plan in plans:
        rng.shuffle(plan)

    # Each client renames only profiles it owns: the base profiles dealt to it and its own creates.
    owned = [[] for _ in range(clients)]
    for i, pid in enumerate(sorted(base_ids)):
        owned[i % clients].append(pid)
    expected_names = dict(base)
    lock = threading.Lock()
    list_latencies = []
    errors = []

    def check_read(name, value):
        if name == "list_profiles":
            if not isinstance(value, list):
                raise Failure("list_profiles: %r" % (value,))
            ids = set()
            for entry in value:
                if list(entry) != PROFILE_KEYS:
                    raise Failure("list_profiles entry keys: %r" % list(entry))
                ids.add(entry["id"])
            if not base_ids <= ids:
                raise Failure("list_profiles lost %d profiles" % len(base_ids - ids))
        elif name == "list_history":
            if not isinstance(value, list) or len(value) > 200:
                raise Failure("list_history: %r" % (value,))
        elif name == "list_supported_apps":
            if [a["kind"] for a in value] != ["claude", "claude-cli", "codex", "codex-cli"]:
                raise Failure("list_supported_apps: %r" % (value,))
        elif name == "app_metadata":
            if value.get("profileCount", 0) < profiles:
                raise Failure("app_metadata: %r" % (value,))
        elif not isinstance(value, dict):
            raise Failure("%s: %r" % (name, value))

    def client(index):
        conn = server.connection()
        mine = list(owned[index])
        created = 0
        renamed = 0
        try:
            for kind, name in plans[index]:
                if kind == "read":
                    begin = time.perf_counter()
                    status, value = server.invoke(name, conn=conn)
                    took = time.perf_counter() - begin
                    if status != 200:
                        raise Failure("%s: %s %r" % (name, status, value))
                    check_read(name, value)
                    if name == "list_profiles":
                        with lock:
                            list_latencies.append(took)
                elif created <= renamed or not mine:
                    new_name = "c%d-%04d" % (index, created)
                    created += 1
                    status, value = server.invoke(
                        "create_profile", {"args": {"appKind": "codex-cli", "name": new_name, "color": "green"}},
                        conn=conn)
                    if status != 200 or value.get("name") != new_name:
                        raise Failure("create_profile: %s %r" % (status, value))
                    mine.append(value["id"])
                    with lock:
                        expected_names[value["id"]] = new_name
                else:
                    target = mine[renamed % len(mine)]
                    new_name = "r%d-%04d" % (index, renamed)
                    renamed += 1
                    status, value = server.invoke("rename_profile", {"id": target, "name": new_name}, conn=conn)
                    if status != 200 or value.get("name") != new_name or value.get("id") != target:
                        raise Failure("rename_profile: %s %r" % (status, value))
                    with lock:
                        expected_names[target] = new_name
        except Exception as e:  # noqa: BLE001 - every kind of failure is reported the same way
            with lock:
                errors.append("client %d: %s" % (index, e))
        finally:
            conn.close()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    begin = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - begin
    if errors:
        raise Failure("; ".join(errors[:5]))

    final = server.ok("list_profiles")
    got = {p["id"]: p["name"] for p in final}
    if got != expected_names:
        missing = set(expected_names) - set(got)
        raise Failure("store differs after the load: %d missing, %d extra, %d wrong names" % (
            len(missing), len(set(got) - set(expected_names)),
            sum(1 for k in got if k in expected_names and got[k] != expected_names[k])))
    with open(server.home.profiles_json) as f:
        on_disk = {p["id"]: p["name"] for p in json.load(f)}
    if on_disk != expected_names:
        raise Failure("profiles.json differs from the replies")
    return {
        "requests": reads + writes,
        "seconds": wall,
        "requests_per_second": (reads + writes) / wall,
        "list_profiles_calls": len(list_latencies),
        "list_profiles_p50_ms": percentile(list_latencies, 0.50) * 1000,
        "list_profiles_p99_ms": percentile(list_latencies, 0.99) * 1000,
        "profiles_before": profiles,
        "creates": len(expected_names) - profiles,
        "profiles_after": len(final),
    }


def report(figures, out=sys.stdout):
    out.write("serve load: %d requests by the clients in %.2f s = %.0f requests/s\n" % (
        figures["requests"], figures["seconds"], figures["requests_per_second"]))
    out.write("list_profiles (%d calls, %d growing to %d profiles): p50 %.2f ms, p99 %.2f ms\n" % (
        figures["list_profiles_calls"], figures["profiles_before"], figures["profiles_after"],
        figures["list_profiles_p50_ms"], figures["list_profiles_p99_ms"]))
    out.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--reads", type=int, default=5000)
    parser.add_argument("--writes", type=int, default=500)
    parser.add_argument("--profiles", type=int, default=100)
    opts = parser.parse_args()
    home = Home()
    server = Server(home)
    try:
        figures = run_load(server, opts.clients, opts.reads, opts.writes, opts.profiles)
        report(figures)
        return 0 if server.stop() == 0 else 1
    finally:
        server.close()
        home.cleanup()


if __name__ == "__main__":
    sys.exit(main())
