#!/usr/bin/env bash
# Sets up, builds and starts Lumenary: the desktop program, or on a machine without a display
# the loopback bridge (`lumenary serve`), whose address opens the same page in a browser. Any
# arguments are passed to the `lumenary` command instead, for example:
#   scripts/run.sh call list_profiles
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)"
if (($# == 0)); then
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display here: starting the loopback bridge instead; open the address it prints."
    set -- serve
  fi
fi
exec build/dev/bin/lumenary "$@"
