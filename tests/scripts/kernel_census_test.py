#!/usr/bin/env python3
"""The census's transcript-fold lines: taken from this tree whatever checkout an object's line
table names, as the compiler cache hands out objects that were built in other checkouts."""

import os
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import kernel_census as census  # noqa: E402


class FoldLines(unittest.TestCase):
    def test_a_line_table_path_of_another_checkout_gives_this_trees_fold(self):
        for source in census.FOLD_SOURCES:
            with self.subTest(source=source):
                here = census.fold_lines(os.path.join(os.path.abspath(ROOT), source))
                with open(os.path.join(ROOT, source)) as f:
                    first = min(here)
                    self.assertRegex(f.read().splitlines()[first - 1], r"^struct Transcript\b")
                # A checkout that no longer exists, seen through its build folder.
                elsewhere = census.fold_lines("/gone/checkout/build/../" + source)
                self.assertEqual(elsewhere, here)

    def test_other_files_have_no_fold(self):
        self.assertEqual(census.fold_lines("/gone/checkout/miner/backends/headless_common.h"), set())


if __name__ == "__main__":
    unittest.main()
