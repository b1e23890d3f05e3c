#!/usr/bin/env bash
# Sets up, builds and runs every test: once as a release build with warnings as errors (all of
# it), once more under AddressSanitizer and UndefinedBehaviorSanitizer (everything native but the
# long stress runs), the in-process stress test under ThreadSanitizer, then every fuzz target's
# stored inputs and a fixed-seed round of each. The verdict depends on the code alone; random
# fuzzing is scripts/fuzz.sh. Prints how long each stage took.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
stages=()
current="" current_start=0 run_start=$(date +%s)
stage() {
  local now
  now=$(date +%s)
  if [ -n "$current" ]; then
    stages+=("$(printf '%-22s %5d s' "$current" $((now - current_start)))")
    echo "-- $current: $((now - current_start)) s"
  fi
  current=$1 current_start=$now
  [ -z "$current" ] || echo "== $current"
}
summary() {
  local status=$?
  if [ "$status" -eq 0 ]; then
    stage ""
  else
    stages+=("$(printf '%-22s %5d s  FAILED' "$current" $(($(date +%s) - current_start)))")
  fi
  echo "== time per stage"
  printf '%s\n' "${stages[@]}"
  printf '%-22s %5d s\n' total $(($(date +%s) - run_start))
  exit "$status"
}
trap summary EXIT

stage bootstrap
scripts/bootstrap.sh

# A compiler cache keyed on paths relative to the checkout, so a fresh clone in another folder
# reuses an earlier one's objects. It only skips compiling what was compiled before from the same
# input; a failing compile is never cached.
launcher=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

stage format
git ls-files -z '*.cc' '*.h' | xargs -0 -P "$jobs" -n 16 clang-format --dry-run --Werror

for preset in ci sanitize tsan fuzz; do
  stage "$preset configure"
  cmake --preset "$preset" "${launcher[@]}"
  stage "$preset build"
  cmake --build --preset "$preset" -j "$jobs"
  stage "$preset tests"
  ctest --preset "$preset"
done
