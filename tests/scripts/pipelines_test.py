"""docs/pipelines.svg, its Graphviz source docs/pipelines.dot and the tables of
docs/pipelines.md against the built driver and each other, so the diagram
cannot name an algorithm the driver lacks or fall behind its source:

- every algorithm box of the SVG (class "algorithm"; the first line of its
  label is the name) is a registered algorithm: listed by `driver --help`, or
  known to `driver -h --algo NAME` (VariantEvaluator is registered but not
  listed);
- the algorithms of the page's tables are the diagram's;
- each box gets what the algorithm reads: the reference (an edge labelled
  -r) when the driver refuses the algorithm without one, its known sites
  (-k) when its usage has --known_sites, and the marked BAM straight from
  duplicate marking wherever it reads reads (realignment is optional); the
  options an edge names are options of its algorithm or the driver's;
- the committed SVG has the nodes (names, classes, label lines) and the
  edges (ends and labels) that `dot -Tsvg` makes of the .dot now; the layout
  may differ between Graphviz versions, the graph may not.

    python3 pipelines_test.py BUILD_DIR
"""
import functools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(TOP, 'build')
DRIVER = os.path.join(BUILD, 'driver')
DOT = os.path.join(TOP, 'docs', 'pipelines.dot')
SVG = os.path.join(TOP, 'docs', 'pipelines.svg')
PAGE = os.path.join(TOP, 'docs', 'pipelines.md')
NS = '{http://www.w3.org/2000/svg}'
EXAMPLES = os.path.join(TOP, 'examples')
# The words an algorithm needs before it asks for its reference (the
# default is an output name alone).
SET_UP_WORDS = {'DOZUzerad': ['out.vcf.gz', 'in.g.vcf.gz'], 'TNModelTrain': ['--param', 'params.json'],
                'Dedup': ['--score_info', 'score.txt.gz', 'out.bam']}


def run_driver(*args):
    p = subprocess.run([DRIVER, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=60)
    return p.stdout + p.stderr


@functools.lru_cache(maxsize=None)
def listed_algorithms():
    return set(run_driver('--help').split('Available algos:', 1)[1].split())


@functools.lru_cache(maxsize=None)
def registered(name):
    return name in listed_algorithms() or 'Unknown algo' not in run_driver('-h', '--algo', name)


@functools.lru_cache(maxsize=None)
def options_of(name):
    """The long and short option words `driver -h --algo NAME` (None: the
    driver's `--help`) lists."""
    text = run_driver('--help') if name is None else run_driver('-h', '--algo', name)
    if name is None:
        text = text.split('Available algos:', 1)[0]
    words = set()
    for m in re.finditer(r'^\s+(?:(-\w), )?(--\w+)', text, re.M):
        words.update(w for w in m.groups() if w)
    return words


@functools.lru_cache(maxsize=None)
def accepted(name, word):
    """Whether NAME's parser takes `word` although its usage may hide it
    (--vqsr_model): a run with it is not refused as "unknown option"."""
    if word in options_of(name) or word in options_of(None):
        return True
    with tempfile.TemporaryDirectory() as scratch:
        p = subprocess.run([DRIVER, '-t', '1', '--algo', name, word, 'x', 'out'], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=120, cwd=scratch)
    return '%s: unknown option' % name not in p.stderr


@functools.lru_cache(maxsize=None)
def needs_reference(name):
    """Whether the driver refuses NAME without -r ("NAME: missing reference")."""
    with tempfile.TemporaryDirectory() as scratch:
        p = subprocess.run([DRIVER, '-t', '1', '-i', os.path.join(EXAMPLES, 'sample.bam'), '--algo', name,
                            *SET_UP_WORDS.get(name, ['out'])], stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=120, cwd=scratch)
    return '%s: missing reference' % name in p.stderr


def input_problems(nodes, edges):
    """What the diagram leaves out of what each algorithm box reads, and
    edge options that are not its algorithm's."""
    boxes = {t: lines[0] for t, (classes, lines) in nodes.items() if 'algorithm' in classes and lines}
    labels = {t: ' '.join(lines) for t, (_, lines) in nodes.items()}
    into = {t: [(tail, ' '.join(lines)) for tail, head, lines in edges if head == t] for t in boxes}
    marked = {head for tail, head, _ in edges if boxes.get(tail) == 'Dedup'}
    marked |= {t for t, label in labels.items() if t not in boxes and 'marked' in label}
    problems = []
    for box, name in sorted(boxes.items()):
        words = [w for _, label in into[box] for w in re.findall(r'(?<![\w-])-{1,2}\w+', label)]
        if needs_reference(name) and '-r' not in words:
            problems.append('%s: no reference (-r)' % box)
        if '--known_sites' in options_of(name) and '-k' not in words:
            problems.append('%s: no known sites (-k)' % box)
        readers = [tail for tail, label in into[box] if label.startswith('-i')]
        if readers and name not in ('LocusCollector', 'Dedup') and not set(readers) & marked:
            problems.append('%s: reads no marked BAM directly (-i)' % box)
    for tail, head, lines in sorted(edges):
        owner = boxes.get(head) or boxes.get(tail)
        for word in re.findall(r'(?<![\w-])-{1,2}\w+', ' '.join(lines)):
            if not accepted(owner, word):
                problems.append('%s->%s: %s is not an option of %s' % (tail, head, word, owner))
    return problems


def graph(svg_text):
    """({node title: (classes, label lines)}, {(tail, head, label lines)}) of
    an SVG that Graphviz wrote."""
    root = ET.fromstring(svg_text)
    nodes, edges = {}, set()
    for g in root.iter(NS + 'g'):
        classes = g.get('class', '').split()
        title = g.findtext(NS + 'title')
        lines = tuple(t.text or '' for t in g.iter(NS + 'text'))
        if 'node' in classes:
            nodes[title] = (tuple(sorted(c for c in classes if c != 'node')), lines)
        elif 'edge' in classes:
            tail, _, head = title.partition('->')
            edges.add((tail, head, lines))
    return nodes, edges


def algorithm_boxes(nodes):
    """{algorithm name: node title} of the boxes of class "algorithm"."""
    return {lines[0]: title for title, (classes, lines) in nodes.items()
            if 'algorithm' in classes and lines}


def unregistered(nodes):
    return sorted(name for name in algorithm_boxes(nodes) if not registered(name))


def table_algorithms(page_text):
    """The algorithms linked in the Algorithm column of the page's tables."""
    names = set()
    for line in page_text.splitlines():
        cells = line.split('|')
        if len(cells) > 3 and re.match(r'^\s*\d+\s*$', cells[1]):
            names.update(re.findall(r'\[(\w+)\]\(', cells[2]))
    return names


def read(path):
    with open(path) as f:
        return f.read()


@unittest.skipUnless(os.access(DRIVER, os.X_OK), 'no built driver at ' + DRIVER)
class Pipelines(unittest.TestCase):
    def test_every_box_is_a_registered_algorithm(self):
        nodes, _ = graph(read(SVG))
        boxes = algorithm_boxes(nodes)
        self.assertGreater(len(boxes), 15, boxes)
        self.assertEqual(unregistered(nodes), [])

    def test_a_box_of_no_algorithm_is_caught(self):
        svg = ('<svg xmlns="http://www.w3.org/2000/svg"><g class="graph">'
               '<g class="node algorithm"><title>a</title><text>Dedup</text></g>'
               '<g class="node algorithm"><title>b</title><text>dedup</text><text>(each)</text></g>'
               '<g class="node algorithm"><title>c</title><text>VariantEvaluator</text></g>'
               '<g class="node file"><title>d</title><text>NotAnAlgorithm</text></g>'
               '</g></svg>')
        nodes, _ = graph(svg)
        self.assertEqual(unregistered(nodes), ['dedup'])

    def test_each_box_gets_what_its_algorithm_reads(self):
        nodes, edges = graph(read(SVG))
        self.assertEqual(input_problems(nodes, edges), [])

    def test_a_box_missing_an_input_is_caught(self):
        box = lambda name: (('algorithm',), (name,))
        note = lambda label: (('file',), (label,))
        nodes = {'d': box('Dedup'), 'q': box('QualCal'), 'z': box('Zozivezazo'), 'm': note('dedup.bam'),
                 'r': note('realigned.bam'), 'f': note('ref.fa')}
        edges = {('d', 'm', ()), ('r', 'q', ('-i',)), ('f', 'q', ('-r',)), ('m', 'z', ('-i', '--madeup')),
                 ('f', 'z', ('-r',))}
        self.assertEqual(input_problems(nodes, edges), ['q: no known sites (-k)',
                                                        'q: reads no marked BAM directly (-i)',
                                                        'm->z: --madeup is not an option of Zozivezazo'])

    def test_the_tables_name_the_diagrams_algorithms(self):
        nodes, _ = graph(read(SVG))
        self.assertEqual(table_algorithms(read(PAGE)), set(algorithm_boxes(nodes)))

    @unittest.skipUnless(shutil.which('dot'), 'no dot (Debian package graphviz)')
    def test_the_svg_is_the_rendering_of_the_dot_file(self):
        fresh = subprocess.run(['dot', '-Tsvg', DOT], capture_output=True, text=True, check=True).stdout
        want_nodes, want_edges = graph(fresh)
        have_nodes, have_edges = graph(read(SVG))
        hint = 'docs/pipelines.svg is stale: dot -Tsvg docs/pipelines.dot -o docs/pipelines.svg'
        self.assertEqual(have_nodes, want_nodes, hint)
        self.assertEqual(have_edges, want_edges, hint)


if __name__ == '__main__':
    unittest.main(verbosity=2)
