#!/usr/bin/env python3
"""list_profiles on one `lumenary serve` with 100 profiles: 8 client processes, each on its own
keep-alive connection, for 20 s; then the same with one more client sending 16 MiB request bodies
the whole time. Prints RESULT lines: the p99 against the 10 ms goal (with p50 and requests/s), and
the p99 during the large bodies against the p99 without them.

    LUMENARY_CLI=build/ci/bin/lumenary bench/serve_list.py [--clients 8 --seconds 20 --profiles 100]
"""
import argparse
import multiprocessing
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "serve"))
from serve_support import Home, Server  # noqa: E402

BODY_LIMIT = 16 * 1024 * 1024


def reader(server, until, out):
    conn = server.connection()
    took = []
    while time.time() < until:
        begin = time.perf_counter()
        status, _ = server.invoke("list_profiles", conn=conn)
        took.append(time.perf_counter() - begin)
        if status != 200:
            out.put(("error", "list_profiles answered %s" % status))
            return
    conn.close()
    out.put(("ok", took))


def large_bodies(server, until, out):
    # A JSON object of just under the limit: the server reads and parses all of it.
    pad = "x" * (BODY_LIMIT - 64)
    body = '{"pad":"%s"}' % pad
    conn = server.connection(timeout=120)
    sent = 0
    while time.time() < until:
        status, _, _ = server.request("POST", "/api/invoke/get_preferences", body, conn=conn)
        if status not in (200, 400, 422):
            out.put(("error", "16 MiB body answered %s" % status))
            return
        sent += 1
    conn.close()
    out.put(("large", sent))


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")


def round_of(server, clients, seconds, with_large):
    out = multiprocessing.Queue()
    until = time.time() + seconds
    procs = [multiprocessing.Process(target=reader, args=(server, until, out)) for _ in range(clients)]
    if with_large:
        procs.append(multiprocessing.Process(target=large_bodies, args=(server, until, out)))
    for p in procs:
        p.start()
    latencies, large = [], 0
    for _ in procs:
        kind, value = out.get(timeout=seconds + 300)
        if kind == "error":
            raise SystemExit(value)
        if kind == "large":
            large = value
        else:
            latencies.extend(value)
    for p in procs:
        p.join()
    # A round without a single answer has no figure: the row fails rather than print "nan".
    if not latencies:
        raise SystemExit("serve: no list_profiles answered in %.0f s%s" % (seconds, " beside 16 MiB bodies" if with_large else ""))
    if with_large and large == 0:
        raise SystemExit("serve: not one 16 MiB body was answered in %.0f s" % seconds)
    return {
        "rps": len(latencies) / seconds,
        "p50": percentile(latencies, 0.50) * 1000,
        "p99": percentile(latencies, 0.99) * 1000,
        "large": large,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--profiles", type=int, default=100)
    a = parser.parse_args()
    home = Home()
    server = Server(home)
    try:
        conn = server.connection()
        for i in range(a.profiles):
            server.ok("create_profile", {"args": {"appKind": "claude-cli", "name": "p-%03d" % i, "color": "blue"}},
                      conn=conn)
        conn.close()
        plain = round_of(server, a.clients, a.seconds, False)
        large = round_of(server, a.clients, a.seconds, True)
    finally:
        server.close()
        home.cleanup()
    sys.stderr.write("list_profiles: %.0f requests/s, p50 %.2f ms, p99 %.2f ms; with 16 MiB bodies (%d sent): "
                     "%.0f requests/s, p50 %.2f ms, p99 %.2f ms\n" % (
                         plain["rps"], plain["p50"], plain["p99"], large["large"], large["rps"], large["p50"],
                         large["p99"]))
    print("RESULT serve list_profiles p99|%.2f ms (p50 %.2f ms, %.0f req/s)|10.0 ms|the 10 ms goal|1.00" % (
        plain["p99"], plain["p50"], plain["rps"]))
    print("RESULT serve p99 beside 16 MiB bodies|%.2f ms (%d bodies)|%.2f ms|p99 without them|1.20" % (
        large["p99"], large["large"], plain["p99"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
