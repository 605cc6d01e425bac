"""What README.md and docs/ say of the driver's behaviour that a user would
otherwise find out the hard way, each sentence checked on the page and
run on examples/:

- the README's fix for a plain VCF keeps the .vcf and makes an indexed
  .vcf.gz;
- `reads:` counts the whole input whatever `--interval` covers, and a CRAM
  input prints no such line; `--progress 0` prints no progress line;
- an output BAM keeps only the driver's @PG line; only a `.gz` name is
  bgzipped (`.vcf.bgz` is plain text with a .idx);
- `--interval X` reads a file named X when there is one, `{X}` names the
  contig;
- a copy of the driver lists its modules' algorithms and cannot load them;
  a link can;
- without `--metrics` Dedup counts no optical duplicate;
- `PYTHON*` variables are not read, a script's own sys.path entry is;
- an aligner pipeline without the placeholder hands the reference to its
  last command;
- `--syn_mode` makes the detector look for DEL, INV and DUP.

    python3 pageclaims_test.py BUILD_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(TOP, 'build')
DRIVER = os.path.join(BUILD, 'driver')
EX = os.path.join(TOP, 'examples')
REF = os.path.join(EX, 'ref.fa')
SAMPLE = os.path.join(EX, 'sample.bam')
PEERS = ('samtools', 'bgzip', 'tabix', 'bwa')


def page(name):
    with open(os.path.join(TOP, name)) as f:
        # One line per paragraph's words: a sentence may wrap anywhere.
        return re.sub(r'\s*\n\s*', ' ', f.read())


def missing_peers():
    missing = [p for p in PEERS if shutil.which(p) is None]
    if missing and os.environ.get('TV_REQUIRE_PEERS') == '1':
        raise SystemExit('pageclaims_test: missing peers under TV_REQUIRE_PEERS=1: ' + ' '.join(missing))
    return missing


@unittest.skipUnless(os.access(DRIVER, os.X_OK), 'no built driver at ' + DRIVER)
@unittest.skipIf(missing_peers(), 'missing: ' + ' '.join(missing_peers()))
class PageClaims(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix='tv_pageclaims_')
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name

    def run_in(self, *words, driver=DRIVER, env=None, status=0):
        p = subprocess.run([driver, *words], cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=300, env=dict(os.environ, **(env or {})))
        self.assertEqual(p.returncode, status, p.stderr[-3000:])
        return p.stderr

    def at(self, name):
        return os.path.join(self.dir, name)

    def test_the_readme_fix_of_a_plain_vcf_keeps_it(self):
        row = page('README.md').split('| VCF inputs', 1)[1]
        fix = re.findall(r'`([^`]*tabix[^`]*)`', row.split('|')[2])[0]
        subprocess.run(['bash', '-c', 'zcat %s > calls.vcf' % os.path.join(EX, 'dbsnp.vcf.gz')], cwd=self.dir,
                       check=True)
        subprocess.run(['bash', '-euc', fix], cwd=self.dir, check=True)
        self.assertTrue(os.path.getsize(self.at('calls.vcf')) > 0, 'the fix removed calls.vcf')
        subprocess.run(['tabix', '-l', self.at('calls.vcf.gz')], check=True, capture_output=True)

    def test_the_report_and_the_outputs(self):
        readme, report = page('README.md'), page('docs/troubleshooting.md')
        outputs = page('docs/reads-and-bam-cram.md')
        for text, where in (('every read of the inputs, whatever `--interval` or `--shard` the run covers, and no '
                             'line at all when an input is a CRAM', report),
                            ('`--progress 0` leaves these lines out', report),
                            ('`--progress 0` leaves out the progress lines', readme),
                            ('but of the `@PG` lines only the driver\'s own', outputs),
                            ('any other name is written as plain text, `.vcf.bgz` too (a VCF with a `.idx` beside it)',
                             outputs)):
            self.assertIn(text, where)
        err = self.run_in('-t', '2', '--progress', '0', '-r', REF, '-i', SAMPLE, '--interval', 'chr1:1-1000',
                          '--algo', 'ReadWriter', 'part.bam', '--algo', 'Genotyper', 'calls.vcf.bgz')
        total = sum(int(l.split('\t')[2]) + int(l.split('\t')[3])
                    for l in subprocess.run(['samtools', 'idxstats', SAMPLE], capture_output=True, text=True,
                                            check=True).stdout.splitlines())
        self.assertIn('\nreads: %d\n' % total, err)
        self.assertNotIn('\nprogress ', err)
        header = subprocess.run(['samtools', 'view', '-H', '--no-PG', self.at('part.bam')], capture_output=True,
                                text=True, check=True).stdout
        self.assertEqual([l.split('\t')[1] for l in header.splitlines() if l.startswith('@PG')],
                         ['ID:tarvesim-ReadWriter'])
        with open(self.at('calls.vcf.bgz')) as f:
            self.assertTrue(f.readline().startswith('##fileformat=VCF'))
        self.assertTrue(os.path.exists(self.at('calls.vcf.bgz.idx')))
        err = self.run_in('-t', '2', '-r', REF, '-i', os.path.join(EX, 'sample.cram'), '--algo', 'ReadWriter',
                          'copy.bam')
        self.assertNotIn('\nreads:', err)
        self.assertIn('\nprogress ', err)

    def test_an_interval_names_a_file_first(self):
        options = page('docs/driver-options.md')
        self.assertIn('`--interval X` reads X as a file whenever a file of that name exists', options)
        self.assertIn('`--interval {chr1}` names the contig', options)
        with open(self.at('chr1'), 'w') as f:
            f.write('chr2\t100\t200\n')
        for interval, contigs in (('chr1', {'chr2'}), ('{chr1}', {'chr1'})):
            with self.subTest(interval=interval):
                self.run_in('-t', '2', '-r', REF, '-i', SAMPLE, '--interval', interval, '--algo', 'ReadWriter',
                            'out.bam')
                reads = subprocess.run(['samtools', 'view', self.at('out.bam')], capture_output=True, text=True,
                                       check=True).stdout
                self.assertEqual({l.split('\t')[2] for l in reads.splitlines()}, contigs)

    def test_the_driver_stays_beside_its_modules(self):
        self.assertIn('a copy alone still lists CNV and Python in its help, then fails when it loads them',
                      page('README.md'))
        copy, link = self.at('driver'), self.at('linked')
        shutil.copy(DRIVER, copy)
        os.symlink(DRIVER, link)
        script = self.at('run.py')
        with open(script, 'w') as f:
            f.write('class Algo:\n    def __init__(self, ctx, *words): pass\n    def open(self): pass\n'
                    '    def run(self): pass\n    def close(self): pass\n')
        usage = self.run_in('--help', driver=copy)
        self.assertIn('  CNV\n', usage)
        self.assertIn('  Python\n', usage)
        err = self.run_in('-t', '1', '--algo', 'Python', script, 'Algo', 'out.tsv', driver=copy, status=1)
        self.assertIn('Failed to load the Python module %s/tv_python.so' % self.dir, err)
        self.run_in('-t', '1', '--algo', 'Python', script, 'Algo', 'out.tsv', driver=link)

    def test_dedup_counts_optical_duplicates_for_its_metrics_alone(self):
        self.assertIn('without `--metrics` the report\'s "optical_dup 0" and "optical dup clusters 0, maxdup 0, '
                      'total optical dup pairs 0" count none', page('docs/duplicate-marking.md'))
        self.run_in('-t', '2', '-i', SAMPLE, '--algo', 'LocusCollector', 'score.txt.gz')
        counts = []
        for metrics in ([], ['--metrics', 'm.txt']):
            err = self.run_in('-t', '2', '-i', SAMPLE, '--algo', 'Dedup', '--score_info', 'score.txt.gz', *metrics,
                              'dedup.bam')
            counts.append(int(re.search(r'^optical_dup (\d+)$', err, re.M).group(1)))
        self.assertEqual(counts[0], 0)
        self.assertGreater(counts[1], 0)

    def test_python_reads_no_python_variables(self):
        self.assertIn('`PYTHON*` environment variables (`PYTHONPATH`, `PYTHONHOME`, `PYTHONSTARTUP`, '
                      '`PYTHONWARNINGS` and the rest) are not read', page('docs/python-algorithms.md'))
        os.mkdir(self.at('lib'))
        with open(self.at('lib/helper.py'), 'w') as f:
            f.write('VALUE = 7\n')
        body = ('class Algo:\n    def __init__(self, ctx, *words): pass\n    def open(self): pass\n'
                '    def run(self): print("helper", helper.VALUE)\n    def close(self): pass\n')
        with open(self.at('bare.py'), 'w') as f:
            f.write('import helper\n' + body)
        with open(self.at('own.py'), 'w') as f:
            f.write('import os, sys\nsys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '
                    '"lib"))\nimport helper\n' + body)
        err = self.run_in('-t', '1', '--algo', 'Python', 'bare.py', 'Algo', 'out.tsv',
                          env={'PYTHONPATH': self.at('lib')}, status=1)
        self.assertIn("No module named 'helper'", err)
        self.run_in('-t', '1', '--algo', 'Python', 'own.py', 'Algo', 'out.tsv')

    def test_an_aligner_pipeline_gets_the_reference_at_its_end(self):
        sv = page('docs/structural-variants.md')
        self.assertIn('`bwa mem - | samtools view -h` hands the reference to samtools', sv)
        self.assertIn('the structural-variant detector looks for deletions, inversions and duplications', sv)
        for name in ('ref.fa', 'ref.fa.fai'):
            shutil.copy(os.path.join(EX, name), self.dir)
        subprocess.run(['bwa', 'index', 'ref.fa'], cwd=self.dir, check=True, capture_output=True)
        pair = ['-t', '2', '-r', 'ref.fa', '-i', os.path.join(EX, 'tumor.bam'), '-i', os.path.join(EX, 'normal.bam'),
                '--algo', 'Somalux', '--tumor_sample', 'TUMOR', '--normal_sample', 'NORMAL']
        err = self.run_in(*pair, '--sv_map_cmd', 'bwa mem -t 1 - 2>/dev/null | cat', 'bare.vcf.gz', status=255)
        self.assertIn('line 1 of its output is not SAM: >chr1', err)
        self.run_in(*pair, '--sv_map_cmd', 'bwa mem -t 1 "$1" - 2>/dev/null | cat', 'placed.vcf.gz')
        err = self.run_in('-t', '2', '-r', 'ref.fa', '-i', os.path.join(EX, 'tumor.bam'), '--algo', 'Somalux',
                          '--syn_mode', '--tumor_sample', 'TUMOR', 'syn.vcf.gz')
        self.assertIn('SV detections with DEL INV DUP', err)


if __name__ == '__main__':
    unittest.main(verbosity=2)
