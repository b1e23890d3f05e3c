#!/usr/bin/env bash
# Export, import and the storage report through `lumenary call`, against tar with zstd and du
# on the same folders. Prints RESULT lines for bench/run_all.sh (best of three runs each).
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${LUMENARY_CLI:-$PWD/build/ci/bin/lumenary}
work=$(mktemp -d "$PWD/build/archive-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
exec python3 - "$cli" "$work" <<'PY'
import json, os, random, shutil, subprocess, sys, time

cli, work = sys.argv[1], sys.argv[2]
env = dict(os.environ, HOME=work + "/home", XDG_DATA_HOME=work + "/share")
os.makedirs(env["HOME"])


def call(command, args):
    out = subprocess.run([cli, "call", command, json.dumps(args)], env=env, check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    return json.loads(out)


def best(run, prepare=None, times=3):
    figures = []
    for _ in range(times):
        if prepare:
            prepare()
        t = time.perf_counter()
        run()
        figures.append(time.perf_counter() - t)
    return min(figures) * 1000


def fill(folder, files, size, seed):
    rng = random.Random(seed)
    chunk = rng.randbytes(size // 2)
    for i in range(files):
        path = os.path.join(folder, "d%02d" % (i % 50), "s%02d" % (i // 50 % 20), "f%05d" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            # Half new bytes, half repeated: compresses about as real profile data does.
            f.write(rng.randbytes(size - len(chunk)) + chunk)


def result(name, ours, ref, tool, goal):
    print("RESULT %s|%.1f ms|%.1f ms|%s|%s" % (name, ours, ref, tool, goal), flush=True)


profile = call("create_profile", {"args": {"appKind": "claude-cli", "name": "Bench", "color": "blue"}})
data = profile["dataDir"]
fill(data, 20000, 50 * 1024, 1)
target = os.path.join(work, "export.tar.zst")
reference = os.path.join(work, "reference.tar.zst")
export = best(lambda: call("export_profile", {"id": profile["id"], "path": target, "includeData": True}))
tar_c = best(lambda: subprocess.run(["tar", "--zstd", "-cf", reference, "-C", data, "."], check=True))
result("export 20000 files / 1 GB", export, tar_c, "tar --zstd -cf", "1.0")

imported = []


def drop_imports():
    for p in imported:
        call("delete_profile", {"id": p, "wipeData": True})
    imported.clear()


def import_once():
    imported.append(call("import_profile_archive", {"path": target})["profile"]["id"])


unpacked = os.path.join(work, "unpacked")


def fresh_folder():
    shutil.rmtree(unpacked, ignore_errors=True)
    os.makedirs(unpacked)


ours = best(import_once, drop_imports)
drop_imports()
ref = best(lambda: subprocess.run(["tar", "--zstd", "-xf", reference, "-C", unpacked], check=True), fresh_folder)
shutil.rmtree(unpacked, ignore_errors=True)
result("import 20000 files / 1 GB", ours, ref, "tar --zstd -xf", "1.1")

call("delete_profile", {"id": profile["id"], "wipeData": True})
os.remove(target)
os.remove(reference)
folders = []
for n in range(10):
    p = call("create_profile", {"args": {"appKind": "claude", "name": "P%d" % n, "color": "green"}})
    fill(p["dataDir"], 10000, 512, n)
    folders.append(p["dataDir"])
ours = best(lambda: call("storage_report", {}))
ref = best(lambda: subprocess.run(["du", "-s"] + folders, check=True, stdout=subprocess.DEVNULL))
result("storage report 10 x 10000 files", ours, ref, "du -s", "1.0")
PY
