#!/usr/bin/env bash
# Builds every benchmark program (release build) and runs them, then prints one table: our
# figure, the reference tool's figure from the same run, their ratio and the goal.
#   bench/run_all.sh            # everything
#   bench/run_all.sh import     # only the benchmarks whose name contains "import"
# A benchmark reports through lines "RESULT name|ours|reference|reference tool|goal" (figures
# with their unit); Google Benchmark programs are paired below.
set -euo pipefail
cd "$(dirname "$0")/.."
filter=${1:-}
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$(nproc)" >/dev/null
bin=build/ci/bench
out=$(mktemp)
trap 'rm -f "$out"' EXIT

wanted() { [ -z "$filter" ] || [[ "$1" == *"$filter"* ]]; }

# A benchmark that adds no row to the table is named after it, and the script fails.
silent=()
rows_now() { grep -c '^RESULT ' "$out" || true; }
expect_rows() {
  local name=$1 before=$2 count=${3:-1}
  [ "$(rows_now)" -ge "$((before + count))" ] || silent+=("$name")
}

# Google Benchmark programs: name, program, our benchmark, the reference's, reference tool, goal.
gbench() {
  local name=$1 prog=$2 ours=$3 ref=$4 tool=$5 goal=$6
  wanted "$name" || return 0
  [ -x "$bin/$prog" ] || return 0
  echo "== $name" >&2
  local before
  before=$(rows_now)
  "$bin/$prog" --benchmark_format=json --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null |
    python3 -c '
import json, sys
name, ours, ref, tool, goal = sys.argv[1:6]
# A run name carries its settings ("BM_X/min_time:2.000/real_time"): match on the function.
rows = {b["run_name"].split("/")[0]: b for b in json.load(sys.stdin)["benchmarks"] if b.get("aggregate_name") == "median"}
def ms(run):
    b = rows[run]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["real_time"] * scale
print("RESULT %s|%.1f ms|%.1f ms|%s|%s" % (name, ms(ours), ms(ref), tool, goal))
' "$name" "$ours" "$ref" "$tool" "$goal" >>"$out"
}

# Programs (built, or scripts in bench/) that print RESULT lines themselves, on the disk and on a
# tmpfs: name, program, how many rows each run prints, then the program's own words.
disk_and_tmpfs() {
  local name=$1 prog=$2 rows=$3
  shift 3
  wanted "$name" || return 0
  local exe=$bin/$prog
  [ -x "$exe" ] || exe=bench/$prog
  [ -x "$exe" ] || return 0
  local disk
  disk=$(mktemp -d "$PWD/build/bench-XXXXXX")
  echo "== $name (disk)" >&2
  local before
  before=$(rows_now)
  "$exe" "$disk" "$@" disk | grep '^RESULT ' >>"$out" || true
  expect_rows "$name (disk)" "$before" "$rows"
  rm -rf "$disk"
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    echo "== $name (tmpfs)" >&2
    before=$(rows_now)
    "$exe" /dev/shm "$@" tmpfs | grep '^RESULT ' >>"$out" || true
    expect_rows "$name (tmpfs)" "$before" "$rows"
  fi
}

gbench "process table refill" process_snapshot_bench BM_ProcSnapshotRefill BM_PsAxeww "ps axeww" 0.25
gbench "letter icon" letter_icon_bench BM_LetterIcon BM_ScriptedPipeline "rsvg-convert + convert + png2icns" 0.50
disk_and_tmpfs "import copy" import_copy_bench 1 5
disk_and_tmpfs "cache purge" cache_purge_bench 2 5
disk_and_tmpfs "profile archive" profile_archive_bench.sh 3 5
# Further programs add themselves here or print RESULT lines from scripts in bench/ or generated
# into the build's bench/ folder.
for script in bench/*_bench.sh "$bin/shell_startup_bench" "$bin/cli_startup_bench"; do
  [ -x "$script" ] || continue
  # Run above, on both filesystems.
  [ "$script" != bench/profile_archive_bench.sh ] || continue
  name=$(basename "${script%.sh}" _bench)
  wanted "$name" || continue
  echo "== $name" >&2
  before=$(rows_now)
  "$script" | grep '^RESULT ' >>"$out" || true
  expect_rows "$name" "$before"
done

python3 - "$out" <<'PY'
import re, sys
rows = [l[len("RESULT "):].rstrip("\n").split("|") for l in open(sys.argv[1]) if l.startswith("RESULT ")]
def value(text):
    m = re.match(r"\s*([0-9.]+)", text)
    return float(m.group(1)) if m else float("nan")
head = ("benchmark", "ours", "reference", "ratio", "goal", "reference tool")
table = []
for name, ours, ref, tool, goal in rows:
    ratio = value(ours) / value(ref) if value(ref) else float("nan")
    table.append((name, ours, ref, "%.2f" % ratio, "<= " + goal, tool))
widths = [max(len(str(r[i])) for r in [head] + table) for i in range(len(head))]
fmt = "  ".join("{:<%d}" % w for w in widths)
print(fmt.format(*head))
print(fmt.format(*("-" * w for w in widths)))
for r in table:
    print(fmt.format(*r))
PY

if [ ${#silent[@]} -gt 0 ]; then
  printf 'no figures from: %s\n' "${silent[@]}" >&2
  exit 1
fi
