#!/usr/bin/env python3
"""Fails when an object file of a lower layer of the library refers to a
symbol that an object file of a higher layer defines (read with nm).

Layers, bottom up: core; usb and eth (the transports, which must not refer
to each other); features; exposure; api. An object's layer is the folder
after "zelcam/" in its path.

usage: check_layers.py [--expect-violation] NM OBJECT...
(--expect-violation turns the result round, for the checker's own test.)
"""
import re
import subprocess
import sys

RANK = {"core": 0, "usb": 1, "eth": 1, "features": 2, "exposure": 3, "api": 4}


def layer_of(path):
    found = re.findall(r"/zelcam/([a-z]+)/", path)
    return found[-1] if found and found[-1] in RANK else None


def symbols(nm, path):
    out = subprocess.run([nm, "-P", path], check=True, capture_output=True, text=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        name, kind = parts[0], parts[1]
        if kind == "U":
            undefined.add(name)
        elif kind in "TDBR":  # strong definitions; inline and template copies are weak
            defined.add(name)
    return defined, undefined


def main():
    args = sys.argv[1:]
    expect_violation = args[:1] == ["--expect-violation"]
    if expect_violation:
        args = args[1:]
    nm, objects = args[0], args[1:]
    owner = {}
    refs = {}
    for path in objects:
        layer = layer_of(path)
        if layer is None:
            print(f"no layer for {path}", file=sys.stderr)
            return 2
        defined, undefined = symbols(nm, path)
        for name in defined:
            owner[name] = (layer, path)
        refs[path] = (layer, undefined)
    bad = []
    for path, (layer, undefined) in sorted(refs.items()):
        for name in sorted(undefined):
            if name not in owner:
                continue  # the C and C++ libraries, libusb
            target, where = owner[name]
            upward = RANK[target] > RANK[layer]
            sideways = RANK[target] == RANK[layer] and target != layer
            if upward or sideways:
                bad.append(f"{path} ({layer}) -> {name} defined in {where} ({target})")
    for line in bad:
        print(line)
    if expect_violation:
        return 0 if bad else 1
    if bad:
        print(f"{len(bad)} reference(s) against the layering", file=sys.stderr)
        return 1
    print(f"{len(objects)} objects, layering holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
