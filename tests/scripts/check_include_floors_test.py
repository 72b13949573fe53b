#!/usr/bin/env python3
"""The include-floor check on small made-up trees: what it reports and what it lets pass."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import check_include_floors as floors  # noqa: E402

# Floors from the bottom up: base and side share floor 0; lib/sub is a folder of its own
# above lib.
FLOORS = ["base side", "lib", "lib/sub", "top"]


def make_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


def findings(files):
    with tempfile.TemporaryDirectory() as root:
        make_tree(root, files)
        return floors.check(root, floors.parse_floors(FLOORS))


# Files every case starts from: one header per folder, each including only what it may.
CLEAN = {
    "base/base.h": "#pragma once\n#include <cstdint>\n",
    "side/side.h": '#pragma once\n#include "cute/tensor.hpp"\n#include "version.h"\n',
    "lib/lib.h": '#pragma once\n#include "base/base.h"\n#include "side/side.h"\n#include "lib_detail.h"\n',
    "lib/lib_detail.h": "#pragma once\n",
    "lib/sub/sub.cu": '#include "lib/lib.h"\n#include "../lib.h"\n',
    "top/top.cpp": '#include "lib/sub/sub.cu"\n  #  include <base/base.h>\n',
    "top/CMakeLists.txt": '#include "nothing/checked.h"\n',
    "version.h.in": '#include "top/top.cpp"\n',
}


class IncludeFloorsTest(unittest.TestCase):
    def test_a_tree_that_only_includes_downward_passes(self):
        self.assertEqual(findings(CLEAN), [])

    def test_each_wrong_include_is_reported_with_its_line(self):
        cases = [
            ("upward, quoted", "base/bad.h", '#pragma once\n#include "lib/lib.h"\n',
             "base/bad.h:2: includes lib/lib.h: lib (floor 1) lies above base (floor 0)"),
            ("upward, angle brackets", "lib/bad.h", "#include <top/top.cpp>\n",
             "lib/bad.h:1: includes top/top.cpp: top (floor 3) lies above lib (floor 1)"),
            ("upward, relative to the including file", "lib/bad.h", '#include "../top/top.cpp"\n',
             "lib/bad.h:1: includes ../top/top.cpp: top (floor 3) lies above lib (floor 1)"),
            ("into a subfolder on a higher floor", "lib/bad.h", '#include "lib/sub/sub.cu"\n',
             "lib/bad.h:1: includes lib/sub/sub.cu: lib/sub (floor 2) lies above lib (floor 1)"),
            ("sideways on one floor", "side/bad.h", '\n\n# include "base/base.h"\n',
             "side/bad.h:3: includes base/base.h: base and side share floor 0"),
            ("into a folder on no floor", "top/bad.cpp", '#include "stray/x.h"\n',
             "top/bad.cpp:1: includes stray/x.h, in a folder on no floor"),
        ]
        for name, path, text, expected in cases:
            with self.subTest(name):
                files = dict(CLEAN)
                files[path] = text
                files["stray/x.h"] = "#pragma once\n"
                got = [f for f in findings(files) if not f.startswith("stray/")]
                self.assertEqual(got, [expected])

    def test_a_source_file_in_a_folder_on_no_floor_is_reported(self):
        files = dict(CLEAN)
        files["newfolder/a.cu"] = '#include "base/base.h"\n'
        files["newfolder/notes.txt"] = '#include "top/top.cpp"\n'
        self.assertEqual(findings(files), ["newfolder/a.cu: its folder is on no floor"])

    def test_a_folder_named_on_two_floors_is_refused(self):
        with self.assertRaises(ValueError):
            floors.parse_floors(["base", "lib,base"])

    def test_the_command_fails_exactly_when_an_include_points_up(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, CLEAN)
            self.assertEqual(floors.main(["check", root] + FLOORS), 0)
            make_tree(root, {"base/bad.h": '#include "top/top.cpp"\n'})
            out, err = io.StringIO(), io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                self.assertEqual(floors.main(["check", root] + FLOORS), 1)
            self.assertEqual(out.getvalue(),
                             "base/bad.h:1: includes top/top.cpp: top (floor 3) lies above base (floor 0)\n")


if __name__ == "__main__":
    unittest.main()
