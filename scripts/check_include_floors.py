#!/usr/bin/env python3
"""Checks that every include under a source tree points to its own folder or to a lower floor.

    check_include_floors.py ROOT FLOOR [FLOOR ...]

The floors are given from the bottom up, each as the folders on it (paths under ROOT,
separated by spaces or commas): "device frame" pow "pow/gpu pool contract" ... A file belongs
to the longest listed folder its path starts with, so a subfolder listed on its own (pow/gpu)
is a folder of its own, above or beside its parent. An include names the file it resolves
to: beside the including file first, then under ROOT, as the compiler searches; an include
that resolves to no file under ROOT (system, third-party and generated headers) is not
checked. An include is allowed into the file's own folder or into a folder on a lower floor;
one into a folder on a higher floor, or into another folder of the same floor, is reported,
and so is a source file in a folder that is on no floor. Exits 1 with one line per finding.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cuh", ".cu", ".cpp", ".cc", ".c", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def parse_floors(args):
    """Folder -> floor index, from the floors given bottom up."""
    floors = {}
    for level, arg in enumerate(args):
        for folder in arg.replace(",", " ").split():
            folder = folder.strip("/")
            if folder in floors:
                raise ValueError(f"folder {folder} is on two floors")
            floors[folder] = level
    return floors


def folder_of(path, floors):
    """The longest folder that `path` (relative, with '/') lies in, or None."""
    best = None
    for folder in floors:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def resolve(root, including_dir, quote, name):
    """The path under root that an include resolves to, or None."""
    candidates = []
    if quote == '"':
        candidates.append(os.path.join(including_dir, name))
    candidates.append(os.path.join(root, name))
    for candidate in candidates:
        candidate = os.path.normpath(candidate)
        if os.path.isfile(candidate):
            rel = os.path.relpath(candidate, root)
            if rel.startswith(".."):
                return None
            return rel.replace(os.sep, "/")
    return None


def check(root, floors):
    """The findings, one line each, for the tree under root."""
    root = os.path.abspath(root)
    findings = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for filename in sorted(filenames):
            if not filename.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, filename)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            if "/" not in rel:
                continue  # files beside the folders belong to none
            own = folder_of(rel, floors)
            if own is None:
                findings.append(f"{rel}: its folder is on no floor")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = resolve(root, dirpath, m.group(1), m.group(2))
                    if target is None:
                        continue
                    other = folder_of(target, floors)
                    if other == own:
                        continue
                    where = f"{rel}:{number}: includes {m.group(2)}"
                    if other is None:
                        findings.append(f"{where}, in a folder on no floor")
                    elif floors[other] > floors[own]:
                        findings.append(f"{where}: {other} (floor {floors[other]}) lies above "
                                        f"{own} (floor {floors[own]})")
                    elif floors[other] == floors[own]:
                        findings.append(f"{where}: {other} and {own} share floor {floors[own]}")
    return findings


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        floors = parse_floors(argv[2:])
    except ValueError as e:
        print(e, file=sys.stderr)
        return 2
    findings = check(argv[1], floors)
    for finding in findings:
        print(finding)
    if findings:
        print(f"{len(findings)} include(s) against the floors; the floors are listed in the "
              "top-level CMakeLists.txt", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
