#!/usr/bin/env bash
# Sets up, builds and runs every test: once as a release build with warnings as errors, once
# under AddressSanitizer and UndefinedBehaviorSanitizer, the stress tests once more under
# ThreadSanitizer, then a short round of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
jobs=$(nproc)

echo "== format"
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror

for preset in ci sanitize tsan; do
  echo "== $preset build"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset tests"
  ctest --preset "$preset"
done

echo "== fuzz (short run)"
scripts/fuzz.sh 20000
