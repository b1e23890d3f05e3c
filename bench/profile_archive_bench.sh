#!/usr/bin/env bash
# Export, import and the storage report through `lumenary call`, against tar with zstd and du
# on the same folders. Prints RESULT lines for bench/run_all.sh: the median of the rounds, the
# two contenders taking turns to go first. Usage:
#   bench/profile_archive_bench.sh [parent folder] [rounds] [label]
# The profiles, archives and reference copies all live in a fresh folder in the parent (build/
# by default); the label names the parent's filesystem in the rows ("disk", "tmpfs").
# A row that cannot be measured is named on stderr and the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${LUMENARY_CLI:-$PWD/build/ci/bin/lumenary}
parent=${1:-$PWD/build}
rounds=${2:-5}
label=${3:-disk}
work=$(mktemp -d "$parent/archive-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 - "$cli" "$work" "$rounds" "$label" <<'PY'
import json, os, random, shutil, subprocess, sys, time

cli, work, rounds, label = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
env = dict(os.environ, HOME=work + "/home", XDG_DATA_HOME=work + "/share")
os.makedirs(env["HOME"])


def call(command, args):
    out = subprocess.run([cli, "call", command, json.dumps(args)], env=env, check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    return json.loads(out)


def timed(run, prepare):
    if prepare:
        prepare()
    # Earlier runs' dirty pages are flushed first, so no run is charged for another's writeback.
    os.sync()
    t = time.perf_counter()
    run()
    return time.perf_counter() - t


def median(values):
    return sorted(values)[len(values) // 2]


def duel(ours, ref, prepare_ours=None, prepare_ref=None):
    """Median milliseconds of both; the first to go alternates, as the page cache and writeback
    favour whoever goes second."""
    a, b = [], []
    for r in range(rounds):
        turns = [(a, ours, prepare_ours), (b, ref, prepare_ref)]
        if r % 2:
            turns.reverse()
        for into, run, prepare in turns:
            into.append(timed(run, prepare))
        print("round %d: ours %.3f s, reference %.3f s" % (r + 1, a[-1], b[-1]), file=sys.stderr)
    return median(a) * 1000, median(b) * 1000


def fill(folder, files, size, seed):
    rng = random.Random(seed)
    chunk = rng.randbytes(size // 2)
    for i in range(files):
        path = os.path.join(folder, "d%02d" % (i % 50), "s%02d" % (i // 50 % 20), "f%05d" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            # Half new bytes, half repeated: compresses about as real profile data does.
            f.write(rng.randbytes(size - len(chunk)) + chunk)


failed = []


def row(name, tool, goal, measure):
    name = "%s (%s)" % (name, label)
    print("== " + name, file=sys.stderr)
    try:
        ours, ref = measure()
    except Exception as e:  # noqa: BLE001 - any failure leaves the row unmeasured
        print("could not measure %s: %s" % (name, e), file=sys.stderr)
        failed.append(name)
        return
    print("RESULT %s|%.1f ms|%.1f ms|%s|%s" % (name, ours, ref, tool, goal), flush=True)


profile = call("create_profile", {"args": {"appKind": "claude-cli", "name": "Bench", "color": "blue"}})
data = profile["dataDir"]
fill(data, 20000, 50 * 1024, 1)
target = os.path.join(work, "export.tar.zst")
reference = os.path.join(work, "reference.tar.zst")


def export_duel():
    return duel(lambda: call("export_profile", {"id": profile["id"], "path": target, "includeData": True}),
                lambda: subprocess.run(["tar", "--zstd", "-cf", reference, "-C", data, "."], check=True))


row("export 20000 files / 1 GB", "tar --zstd -cf", "1.0", export_duel)

imported = []
unpacked = os.path.join(work, "unpacked")


def drop_imports():
    for p in imported:
        call("delete_profile", {"id": p, "wipeData": True})
    imported.clear()


def import_once():
    imported.append(call("import_profile_archive", {"path": target})["profile"]["id"])


def fresh_folder():
    shutil.rmtree(unpacked, ignore_errors=True)
    os.makedirs(unpacked)


def import_duel():
    try:
        return duel(import_once,
                    lambda: subprocess.run(["tar", "--zstd", "-xf", reference, "-C", unpacked], check=True),
                    drop_imports, fresh_folder)
    finally:
        drop_imports()
        shutil.rmtree(unpacked, ignore_errors=True)


row("import 20000 files / 1 GB", "tar --zstd -xf", "1.1", import_duel)

call("delete_profile", {"id": profile["id"], "wipeData": True})
for f in (target, reference):
    if os.path.exists(f):
        os.remove(f)
folders = []
for n in range(10):
    p = call("create_profile", {"args": {"appKind": "claude", "name": "P%d" % n, "color": "green"}})
    fill(p["dataDir"], 10000, 512, n)
    folders.append(p["dataDir"])


def storage_duel():
    return duel(lambda: call("storage_report", {}),
                lambda: subprocess.run(["du", "-s"] + folders, check=True, stdout=subprocess.DEVNULL))


row("storage report 10 x 10000 files", "du -s", "1.0", storage_duel)
if failed:
    print("no figures for: " + ", ".join(failed), file=sys.stderr)
    sys.exit(1)
PY
