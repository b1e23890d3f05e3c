#!/usr/bin/env python3
"""Writes a .tar.gz of a program tree with one hostile entry added, for the refusal tests.
usage: make_tar.py OUT TREE_DIR KIND   (KIND: dotdot, absolute, link-out, device, none)"""
import io
import os
import sys
import tarfile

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
