"""scripts/checklayers on scratch trees: a clean tree passes, and a forbidden
include, a folder without a table line, a unit or folder cycle, CMake
dependencies that disagree with the includes, a table line out of order,
without its description or without code, a private header included from
another folder and an ARCHITECTURE.md folder table that differs from the
layering table each fail with their message; --write-table writes the table
the check then accepts; a split unit's private header (NAME_internal.h) is
part of the unit.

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
## Bottom
src/base:  # the base
src/low: src/base  # the low layer
## Top
src/mid: src/low  # the middle layer
src/top: src/mid  # the top
"""

ARCHITECTURE = """\
# Architecture

<!-- The folder table: made from scripts/layers.txt by scripts/checklayers --write-table. -->
<!-- End of the folder table. -->

More prose.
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
        self.write('ARCHITECTURE.md', ARCHITECTURE)
        for path, text in files.items():
            self.write(path, text)
        self.check('--write-table')

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w') as f:
            f.write(text)

    def append(self, path, text):
        with open(os.path.join(self.root, path), 'a') as f:
            f.write(text)

    def read(self, path):
        with open(os.path.join(self.root, path)) as f:
            return f.read()

    def check(self, *options):
        p = subprocess.run([sys.executable, CHECK, '--root', self.root] + list(options), capture_output=True,
                           text=True)
        return p.returncode, p.stdout + p.stderr


class CheckLayers(unittest.TestCase):
    def tree(self, *args):
        t = Tree(*args)
        self.addCleanup(t.dir.cleanup)
        return t

    def test_clean_tree_passes(self):
        tree = self.tree()
        rc, out = tree.check()
        self.assertEqual(rc, 0, out)
        self.assertIn('no cycles', out)
        # The table --write-table put between the markers, prose around it kept.
        text = tree.read('ARCHITECTURE.md')
        self.assertIn('| **Bottom** | | | |\n| `base` | the base | (nothing) | `tv_base` |\n'
                      '| `low` | the low layer | `base` | `tv_low` |\n| **Top** | | | |\n', text)
        self.assertTrue(text.startswith('# Architecture\n\n<!-- The folder table'), text)
        self.assertTrue(text.endswith('<!-- End of the folder table. -->\n\nMore prose.\n'), text)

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
            ('folder table out of date',
             lambda t: t.write('scripts/layers.txt', TABLE.replace('the top', 'the command')),
             "ARCHITECTURE.md's folder table differs from scripts/layers.txt: scripts/checklayers --write-table "
             'rewrites it'),
            ('folder table markers gone', lambda t: t.write('ARCHITECTURE.md', '# Architecture\n'),
             'ARCHITECTURE.md has no folder table between the lines'),
            ('line without what it holds',
             lambda t: t.write('scripts/layers.txt', TABLE.replace('  # the middle layer', '')),
             'layers.txt:5: src/mid says nothing of what it holds'),
            ('line listing a line below it',
             lambda t: t.write('scripts/layers.txt',
                               TABLE.replace('src/low: src/base', 'src/low: src/base src/mid')
                               .replace('src/mid: src/low', 'src/mid: src/base')),
             'layers.txt:3: src/low lists src/mid, whose line is not above it'),
            ('private header of another folder',
             lambda t: (t.write('src/low/a_internal.h', '#include "base/types.h"\n'),
                        t.append('src/mid/b.cpp', '#include "low/a_internal.h"\n')),
             'src/mid/b.cpp: #include "low/a_internal.h": a private header (*_internal.h) is for the sources of its '
             'own folder'),
            ('line without code', lambda t: t.append('scripts/layers.txt', 'src/empty: src/base  # nothing yet\n'),
             'scripts/layers.txt: src/empty has a line but no code'),
        ]
        for what, change, expected in cases:
            with self.subTest(what):
                tree = self.tree()
                change(tree)
                rc, out = tree.check()
                self.assertEqual(rc, 1, out)
                self.assertIn(expected, out)

    def test_folder_cycle_is_listed(self):
        table = TABLE + 'src/y: src/base  # y\nsrc/x: src/y  # x\n'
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
