#!/usr/bin/env python3
"""Writes one profile archive case (a tar, compressed with the zstd tool) for the import tests:
make_archive.py CASE OUT.tar.zst"""
import io
import json
import subprocess
import sys
import tarfile

GIB = 1 << 30


def manifest(version=1, fmt="lumenary-profile"):
    doc = {
        "format": fmt,
        "formatVersion": version,
        "lumenaryVersion": "99.0.0" if version > 1 else "1.0.0",
        "kind": "claude-cli",
        "profile": {"name": "Hostile", "color": "green"},
        "includesData": True,
        "dataFiles": 1,
        "dataBytes": 1,
    }
    data = json.dumps(doc).encode()
    info = tarfile.TarInfo("lumenary-profile.json")
    info.size = len(data)
    return info, io.BytesIO(data)


def entry(name, kind=tarfile.REGTYPE, data=b"", mode=0o600, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.linkname = link
    if kind == tarfile.REGTYPE:
        info.size = len(data)
        return info, io.BytesIO(data)
    return info, None


def data_dir():
    return entry("data", tarfile.DIRTYPE, mode=0o700)


def sparse_claim(tar):
    # A pax 1.0 sparse entry: a map of one byte at the very end of a 10 GiB file.
    sparse_map = b"1\n" + str(10 * GIB - 1).encode() + b"\n1\n"
    block = sparse_map.ljust(512, b"\0") + b"x"
    info = tarfile.TarInfo("data/GNUSparseFile.0/huge")
    info.size = len(block)
    info.pax_headers = {
        "GNU.sparse.major": "1",
        "GNU.sparse.minor": "0",
        "GNU.sparse.name": "data/huge",
        "GNU.sparse.realsize": str(10 * GIB),
    }
    tar.addfile(info, io.BytesIO(block))


def write(case, raw):
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        def add(pair):
            tar.addfile(*pair)

        if case == "foreign":
            add(entry("notes.txt", data=b"hello"))
            return
        add(manifest(version=2 if case == "newer" else 1))
        add(data_dir())
        if case == "dotdot":
            add(entry("data/../escaped", data=b"x"))
        elif case == "absolute":
            add(entry("/tmp/lumenary-absolute-entry", data=b"x"))
        elif case == "link-then-file":
            add(entry("data/out", tarfile.SYMTYPE, link="../../../../../../../../tmp"))
            add(entry("data/out/planted", data=b"x"))
        elif case == "link-chain":
            # Each link stays inside on its own; e leads to the folder above through d/up.
            add(entry("data/d", tarfile.DIRTYPE, mode=0o700))
            add(entry("data/d/up", tarfile.SYMTYPE, link=".."))
            add(entry("data/e", tarfile.SYMTYPE, link="d/up/.."))
            add(entry("data/e/planted", data=b"x"))
        elif case == "absolute-link":
            add(entry("data/out", tarfile.SYMTYPE, link="/tmp"))
        elif case == "device":
            info, _ = entry("data/null", tarfile.CHRTYPE, mode=0o666)
            info.devmajor, info.devminor = 1, 3
            tar.addfile(info)
        elif case == "fifo":
            add(entry("data/pipe", tarfile.FIFOTYPE))
        elif case == "setid":
            add(entry("data/tool", data=b"#!/bin/sh\n", mode=0o4755))
        elif case == "sparse":
            sparse_claim(tar)
        elif case == "outside-data":
            add(entry("elsewhere.txt", data=b"x"))
        elif case == "newer":
            add(entry("data/file", data=b"x"))
        else:
            raise SystemExit("unknown case " + case)


def main():
    case, out = sys.argv[1], sys.argv[2]
    raw = io.BytesIO()
    write(case, raw)
    subprocess.run(["zstd", "-q", "-f", "-o", out], input=raw.getvalue(), check=True)


if __name__ == "__main__":
    main()
