#!/usr/bin/env bash
# One fuzz target as CI runs it, so that its verdict depends on the code alone:
#   run_target.sh replay BIN CORPUS ARTEFACTS          every stored input once
#   run_target.sh seeded BIN CORPUS ARTEFACTS RUNS     a fixed-seed round grown from the stored inputs
# The seeded round starts from an empty work folder each time and never reloads it, and leaves out
# the mutations fed by compared values (those include addresses, which differ on every start), so
# the same code and corpus give the same inputs on every run. Crashes go to ARTEFACTS/crash-<sha1>.
set -euo pipefail
mode=$1 bin=$2 corpus=$3 artefacts=$4
# Generous limits: a slow machine must not turn into a fault; a real hang or blow-up still is one.
limits=(-timeout=120 -rss_limit_mb=2048)
mkdir -p "$artefacts"

case $mode in
  replay)
    shopt -s nullglob
    inputs=("$corpus"/*)
    if ((${#inputs[@]} == 0)); then
      echo "no stored inputs in $corpus" >&2
      exit 1
    fi
    exec "$bin" "${limits[@]}" -artifact_prefix="$artefacts/" "${inputs[@]}"
    ;;
  seeded)
    runs=$5
    work=$artefacts/work
    rm -rf "$work"
    mkdir -p "$work"
    exec "$bin" -seed=1 -runs="$runs" -max_len=65536 -reload=0 -use_cmp=0 -use_memmem=0 "${limits[@]}" -artifact_prefix="$artefacts/" \
      -print_final_stats=1 "$work" "$corpus"
    ;;
  *)
    echo "usage: $0 replay|seeded BIN CORPUS ARTEFACTS [RUNS]" >&2
    exit 2
    ;;
esac
