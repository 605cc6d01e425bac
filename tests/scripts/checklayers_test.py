"""scripts/checklayers on scratch trees: a clean tree passes, and a forbidden
include, a folder without a table line, a unit or folder cycle and CMake
dependencies that disagree with the includes each fail with their message;
a split unit's private header (NAME_internal.h) is part of the unit.

    python3 checklayers_test.py PATH/TO/scripts/checklayers
"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), '..', '..', 'scripts', 'checklayers')

TABLE = """\
src/base:
src/low: src/base
src/mid: src/low
src/top: src/mid
"""

FILES = {
    'src/base/types.h': '#pragma once\n',
    'src/low/a.h': '#include "base/types.h"\n',
    'src/low/a.cpp': '#include "low/a.h"\n',
    'src/mid/b.h': '#include "low/a.h"\n',
    'src/mid/b.cpp': '#include "mid/b.h"\n#include "base/types.h"\n',
    'src/top/c.cpp': '#include "mid/b.h"\n',
    'tests/top/c_test.cpp': '#include "top/c.h"\n#include "mid/b.h"\n',
    'src/base/CMakeLists.txt': 'tv_library(NAME tv_base DEPS Threads::Threads)\n',
    'src/low/CMakeLists.txt': 'tv_library(NAME tv_low DEPS tv_base)\n',
    'src/mid/CMakeLists.txt': 'tv_library(NAME tv_mid DEPS tv_low)\n',
    'src/top/CMakeLists.txt': 'tv_library(NAME tv_top DEPS tv_mid)\n',
}


class Tree:
    def __init__(self, files=FILES, table=TABLE):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.write('scripts/layers.txt', table)
        for path, text in files.items():
            self.write(path, text)

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w') as f:
            f.write(text)

    def append(self, path, text):
        with open(os.path.join(self.root, path), 'a') as f:
            f.write(text)

    def check(self):
        p = subprocess.run([sys.executable, CHECK, '--root', self.root], capture_output=True, text=True)
        return p.returncode, p.stdout + p.stderr


class CheckLayers(unittest.TestCase):
    def tree(self, *args):
        t = Tree(*args)
        self.addCleanup(t.dir.cleanup)
        return t

    def test_clean_tree_passes(self):
        rc, out = self.tree().check()
        self.assertEqual(rc, 0, out)
        self.assertIn('no cycles', out)

    def test_failures(self):
        cases = [
            # (what, change, expected text)
            ('upward include', lambda t: t.append('src/low/a.cpp', '#include "mid/b.h"\n'),
             'src/low may not include src/mid'),
            ('folder without a table line',
             lambda t: t.write('src/side/d.h', '#include "low/a.h"\n'),
             'folder src/side has no line in the layering table'),
            ('unit cycle inside a folder',
             lambda t: (t.write('src/mid/e.h', '#include "mid/b.h"\n'), t.append('src/mid/b.cpp', '#include "mid/e.h"\n')),
             'include cycle between units: src/mid/b <-> src/mid/e'),
            ('include of a missing file', lambda t: t.append('src/top/c.cpp', '#include "mid/gone.h"\n'),
             'names no file of the tree'),
            ('CMake lacks a dependency the includes need',
             lambda t: t.write('src/top/CMakeLists.txt', 'tv_library(NAME tv_top DEPS tv_base)\n'),
             'tv_top does not build on tv_mid'),
            ('CMake declares a forbidden dependency',
             lambda t: t.write('src/low/CMakeLists.txt', 'tv_library(NAME tv_low DEPS tv_top tv_base)\n'),
             'tv_low depends on tv_top'),
        ]
        for what, change, expected in cases:
            with self.subTest(what):
                tree = self.tree()
                change(tree)
                rc, out = tree.check()
                self.assertEqual(rc, 1, out)
                self.assertIn(expected, out)

    def test_folder_cycle_is_listed(self):
        table = TABLE + 'src/x: src/y\nsrc/y: src/base\n'
        files = dict(FILES)
        files['src/x/x.h'] = '#include "y/y.h"\n'
        files['src/y/y.h'] = '#include "x/x.h"\n'
        rc, out = self.tree(files, table).check()
        self.assertEqual(rc, 1, out)
        self.assertIn('include cycle between folders: src/x <-> src/y', out)
        self.assertIn('src/y may not include src/x', out)

    def test_private_header_of_a_split_unit(self):
        # The pieces of unit b share b_internal.h, which includes b.h: one
        # unit, no cycle. A cycle through it with another unit still fails.
        tree = self.tree()
        tree.write('src/mid/b_internal.h', '#include "mid/b.h"\n')
        tree.append('src/mid/b.cpp', '#include "mid/b_internal.h"\n')
        tree.write('src/mid/bpart.cpp', '#include "mid/b_internal.h"\n')
        rc, out = tree.check()
        self.assertEqual(rc, 0, out)
        tree.write('src/mid/e.h', '#include "mid/b_internal.h"\n')
        tree.append('src/mid/b_internal.h', '#include "mid/e.h"\n')
        rc, out = tree.check()
        self.assertEqual(rc, 1, out)
        self.assertIn('include cycle between units: src/mid/b <-> src/mid/e', out)

    def test_tests_may_include_anything(self):
        tree = self.tree()
        tree.write('tests/low/a_test.cpp', '#include "top/c.h"\n#include "mid/b.h"\n')
        rc, out = tree.check()
        self.assertEqual(rc, 0, out)


if __name__ == '__main__':
    unittest.main(verbosity=2)
