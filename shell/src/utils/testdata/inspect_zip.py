#!/usr/bin/python3
"""Describes a zip archive as JSON, read with Python's own zip reader.

usage: inspect_zip.py ARCHIVE PASSWORD [SRC]
With SRC, also lists the tree below SRC in the order a depth-first walk over
the file system's listing sees it (each directory before its contents).
"""
import base64
import json
import os
import struct
import sys
import zipfile


def walk(root, rel=""):
    out = []
    with os.scandir(root) as it:
        for e in it:
            name = e.name if not rel else rel + "/" + e.name
            out.append(name)
            if e.is_dir(follow_symlinks=False):
                out.extend(walk(e.path, name))
    return out


def main():
    path, password = sys.argv[1], sys.argv[2].encode()
    result = {"entries": []}
    with open(path, "rb") as raw, zipfile.ZipFile(path) as z:
        result["comment"] = z.comment.decode("latin-1")
        for info in z.infolist():
            raw.seek(info.header_offset)
            (sig, version, flags, method, mtime, mdate, crc, csize, usize,
             nlen, xlen) = struct.unpack("<IHHHHHIIIHH", raw.read(30))
            entry = {
                "name": info.filename,
                "flags": info.flag_bits,
                "method": info.compress_type,
                "storedSize": info.compress_size,
                "size": info.file_size,
                "mode": info.external_attr >> 16,
                "dateTime": list(info.date_time),
                "centralExtra": len(info.extra),
                "createSystem": info.create_system,
                "local": {"signature": sig, "flags": flags, "method": method, "time": mtime, "date": mdate,
                          "crc": crc, "storedSize": csize, "size": usize, "extra": xlen},
            }
            if not info.is_dir():
                entry["content"] = base64.b64encode(z.read(info, pwd=password)).decode()
            result["entries"].append(entry)
    if len(sys.argv) > 3:
        result["walk"] = walk(sys.argv[3])
    json.dump(result, sys.stdout)


main()
