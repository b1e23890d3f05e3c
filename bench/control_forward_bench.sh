#!/usr/bin/env bash
# `lumenary call list_profiles` on 1,000 profiles, forwarded to a `lumenary serve` running on the
# home, against the same call run in-process (LUMENARY_NO_FORWARD=1). Median wall time of ROUNDS
# runs each, alternating, after one warm-up run each.
# Usage: bench/control_forward_bench.sh [ROUNDS]   (default 5); LUMENARY_CLI names the program.
set -euo pipefail
cd "$(dirname "$0")/.."
program=${LUMENARY_CLI:-build/ci/bin/lumenary}
rounds=${1:-5}
python3 - "$program" "$rounds" <<'PY'
import json, os, shutil, signal, statistics, subprocess, sys, tempfile, time, uuid

program, rounds = sys.argv[1], int(sys.argv[2])
root = tempfile.mkdtemp(prefix="lumenary-forward-bench-")
env = {"HOME": root, "XDG_DATA_HOME": os.path.join(root, "data"), "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
store = os.path.join(root, "data", "Lumenary")
os.makedirs(store)
profiles = [{
    "id": str(uuid.uuid4()), "appKind": "claude-cli", "name": "Profile %04d" % i, "color": "blue",
    "dataDir": os.path.join(store, "Profiles", "claude-cli", "p%04d" % i), "generatedAppPath": None,
    "createdAt": "2026-01-01T00:00:00Z", "lastLaunchedAt": None,
} for i in range(1000)]
with open(os.path.join(store, "profiles.json"), "w") as f:
    json.dump(profiles, f)
server = subprocess.Popen([program, "serve"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
try:
    if not server.stdout.readline().startswith(b"http://"):
        sys.exit("serve did not start")

    def run(extra):
        start = time.perf_counter()
        out = subprocess.run([program, "call", "list_profiles"], env=dict(env, **extra), capture_output=True)
        took = time.perf_counter() - start
        if out.returncode != 0 or len(json.loads(out.stdout)) != 1000:
            sys.exit("list_profiles failed: %r" % out.stderr)
        return took * 1000

    forwarded, local = [], []
    run({}), run({"LUMENARY_NO_FORWARD": "1"})
    for _ in range(rounds):
        forwarded.append(run({}))
        local.append(run({"LUMENARY_NO_FORWARD": "1"}))
    print("RESULT forwarded list_profiles, 1,000 profiles|%.1f ms|%.1f ms|the same call in-process|1.0"
          % (statistics.median(forwarded), statistics.median(local)))
finally:
    server.send_signal(signal.SIGTERM)
    server.wait()
    shutil.rmtree(root, ignore_errors=True)
PY
