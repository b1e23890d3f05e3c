#!/usr/bin/env python3
"""Writes a .tar.gz of a program tree with one hostile entry added, for the refusal tests.
usage: make_tar.py OUT TREE_DIR KIND
KIND: dotdot, absolute, link-out, device, none, or one of the link sets below."""
import io
import os
import sys
import tarfile

# Links each of which stays inside the tree when read alone: (path, target) or (path, "=" + the
# path of an earlier entry for a hard link).
LINK_SETS = {
    # d/up is the top, so d/up/../.. is the folder above the package.
    "link-chain": [("lumenary/d/up", ".."), ("lumenary/e", "d/up/../..")],
    "link-chain-reversed": [("lumenary/e", "d/up/../.."), ("lumenary/d/up", "..")],
    "link-chain-three": [("lumenary/a/b/top", "../.."), ("lumenary/a/via", "b/top"), ("lumenary/x", "a/via/../..")],
    "link-chain-nested": [("lumenary/share/up", ".."), ("lumenary/share/lumenary/out", "../up/../..")],
    # The tree's top is lumenary/: its parent is not part of what is installed.
    "link-to-package-top": [("lumenary/d/up", ".."), ("lumenary/e", "d/up/..")],
    # A hard link copies a link to a place where its target climbs further.
    "hardlink-to-link": [("lumenary/share/a/b/l", "../../.."), ("lumenary/h", "=lumenary/share/a/b/l")],
    # Chains that end inside are fine.
    "link-chain-inside": [("lumenary/share/up", ".."), ("lumenary/pages", "share/up/share/lumenary/page")],
}

out, tree, kind = sys.argv[1], sys.argv[2], sys.argv[3]
with tarfile.open(out, "w:gz", format=tarfile.PAX_FORMAT) as tar:
    tar.add(tree, arcname="lumenary")
    data = b"planted\n"
    if kind in ("dotdot", "absolute"):
        info = tarfile.TarInfo("lumenary/../../planted" if kind == "dotdot" else "/tmp/lumenary-planted")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    elif kind == "link-out":
        info = tarfile.TarInfo("lumenary/share/escape")
        info.type = tarfile.SYMTYPE
        info.linkname = "../../../outside"
        tar.addfile(info)
    elif kind == "device":
        info = tarfile.TarInfo("lumenary/share/null")
        info.type = tarfile.CHRTYPE
        info.devmajor, info.devminor = 1, 3
        tar.addfile(info)
    elif kind in LINK_SETS:
        for path, target in LINK_SETS[kind]:
            info = tarfile.TarInfo(path)
            if target.startswith("="):
                info.type = tarfile.LNKTYPE
                info.linkname = target[1:]
            else:
                info.type = tarfile.SYMTYPE
                info.linkname = target
            tar.addfile(info)
    elif kind != "none":
        sys.exit("unknown kind: " + kind)
