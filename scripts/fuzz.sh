#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a number of executions
# from its stored inputs, with a new random seed every time. For people, not CI (CI replays the
# stored inputs and runs a fixed-seed round: ctest --preset fuzz). For a long run:
#   scripts/fuzz.sh 2000000
# New inputs go to build/fuzz/corpus-<target> (never into the stored ones); crashes are written to
# build/fuzz/<target>-crash-<sha1> and make the script fail. A crash found here is kept by copying it
# into fuzz/corpus/<target>/ with the fix, so CI replays it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20000}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
status=0
for seeds in fuzz/corpus/*/; do
  name=$(basename "$seeds")
  bin=build/fuzz/fuzz/fuzz_$name
  [ -x "$bin" ] || continue
  work=build/fuzz/corpus-$name
  mkdir -p "$work"
  if "$bin" -runs="$runs" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="build/fuzz/$name-" \
    -print_final_stats=0 "$work" "$seeds" >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz $name: $runs runs, no fault"
  else
    echo "fuzz $name: FAULT (see build/fuzz/$name.log)"
    tail -n 40 "build/fuzz/$name.log"
    status=1
  fi
done
exit $status
