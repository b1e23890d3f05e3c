#!/usr/bin/env bash
# A second `lumenary` while the desktop program is running with its window shown, against `true`
# started the same way, alternating, on a private X server: the second start should find the
# first through the application id and end at once. Medians of ROUNDS runs (default 21).
# Usage: bench/second_start_bench.sh [ROUNDS]   (LUMENARY_BIN: the program, build/ci/bin/lumenary)
set -euo pipefail
cd "$(dirname "$0")/.."
program=${LUMENARY_BIN:-$PWD/build/ci/bin/lumenary}
rounds=${1:-21}

if [ -z "${LUMENARY_BENCH_INNER:-}" ]; then
  for tool in Xvfb dbus-run-session xdotool; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
  done
  work=$(mktemp -d)
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
  DISPLAY=":$(head -n1 "$work/display")" HOME="$work" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
    XDG_CONFIG_HOME="$work/config" LUMENARY_BENCH_INNER=1 dbus-run-session -- "$0" "$rounds"
  exit
fi

"$program" >"$HOME/first.log" 2>&1 &
first=$!
trap 'kill "$first" 2>/dev/null; wait "$first" 2>/dev/null; true' EXIT
# The first program's window on screen.
for _ in $(seq 600); do
  xdotool search --onlyvisible --pid "$first" >/dev/null 2>&1 && break
  kill -0 "$first" 2>/dev/null || { echo "the first lumenary ended: $(cat "$HOME/first.log")" >&2; exit 1; }
  sleep 0.1
done
xdotool search --onlyvisible --pid "$first" >/dev/null 2>&1 || { echo "no window from the first lumenary" >&2; exit 1; }

python3 - "$program" "$rounds" <<'PY'
import statistics, subprocess, sys, time
program, rounds = sys.argv[1], int(sys.argv[2])
times = {"lumenary": [], "true": []}
commands = {"lumenary": [program], "true": ["true"]}
for round in range(rounds + 1):
    order = ["lumenary", "true"] if round % 2 == 0 else ["true", "lumenary"]
    for who in order:
        begin = time.perf_counter()
        done = subprocess.run(commands[who], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        took = (time.perf_counter() - begin) * 1000
        if done.returncode != 0:
            sys.exit("%s ended with %d: %s" % (who, done.returncode, done.stderr.decode()))
        if round:  # the first round warms the caches
            times[who].append(took)
ours, ref = statistics.median(times["lumenary"]), statistics.median(times["true"])
sys.stderr.write("second start: median %.1f ms (goal under 50 ms), true %.1f ms, ratio %.2f (goal at most 5)\n"
                 % (ours, ref, ours / ref))
print("RESULT second start|%.1f ms|%.1f ms|true|5" % (ours, ref))
PY
