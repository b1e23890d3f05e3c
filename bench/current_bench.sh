#!/usr/bin/env bash
# `lumenary current` (what a prompt runs before every line) against `jq -n 1`, the smallest run
# of a small tool: the median of 200 runs each, alternating, on a home with 50 profiles.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${LUMENARY_CLI:-build/ci/bin/lumenary}
command -v jq >/dev/null || { echo "jq is not installed" >&2; exit 0; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data NO_COLOR=1
unset CLAUDE_CONFIG_DIR CODEX_HOME
for i in $(seq 1 50); do
  "$cli" new codex-cli "Profile $i" --json >"$home/last.json"
done
LUMENARY_PROFILE=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["id"])' "$home/last.json")
export LUMENARY_PROFILE
python3 - "$cli" <<'PY'
import statistics, subprocess, sys, time
cli = sys.argv[1]
def once(argv):
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - start) * 1000
ours, ref = [], []
for _ in range(200):
    ours.append(once([cli, "current"]))
    ref.append(once(["jq", "-n", "1"]))
print("RESULT lumenary current|%.2f ms|%.2f ms|jq -n 1|1.5" % (statistics.median(ours), statistics.median(ref)))
PY
