#!/usr/bin/env bash
# The bridge under list_profiles load, with and without a concurrent 16 MiB request body.
set -euo pipefail
cd "$(dirname "$0")/.."
export LUMENARY_CLI=${LUMENARY_CLI:-$PWD/build/ci/bin/lumenary}
exec python3 bench/serve_list.py "$@"
