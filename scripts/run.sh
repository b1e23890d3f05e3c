#!/usr/bin/env bash
# Sets up, builds and starts Lumenary. With no arguments it prints the shell state; any
# arguments are passed to the `lumenary` command, for example: scripts/run.sh call list_profiles
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)"
if (($# == 0)); then
  set -- call get_shell_state
fi
exec build/dev/bin/lumenary "$@"
