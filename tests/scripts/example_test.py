"""scripts/example as a user runs it, once (--run-only: the driver of the
given build), and the files it runs on:

- examples/ holds what examples/make-example.py makes: the tumor/normal
  pair always (it needs ref.fa only), and with the benchmark kit present
  the reference, the sample, its CRAM and the truth and dbSNP slices too;
- every output opens in samtools or bcftools without a word;
- the terminal shows the results: every driver run's report goes to its
  .log, no run warns (DOZUzerad walks its cohort's span alone), and the
  printouts say what they are (the cohort is generated; CNV's and TNcnv's
  segments differ in start base and scale);
- Somalux and TNsnv call the planted somatic variants, Somalux joins the
  planted deletion's two ends, CNV and TNcnv put a loss over the deletion's
  targets and a gain over the gained contig, and the recalibration and the
  evaluation of the germline calls are written.

    python3 example_test.py BUILD_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(TOP, 'build')
EXAMPLES = os.path.join(TOP, 'examples')
KIT = os.path.join(TOP, '..', 'shared', 'bench', 'data-small')
PEERS = ('samtools', 'bcftools', 'bwa')
PAIR_FILES = ('targets.bed', 'panel_counts.tsv', 'truth.somatic.vcf')
KIT_VCFS = ('truth.vcf.gz', 'dbsnp.vcf.gz')


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


def rows(path, skip_prefix='#'):
    with open(path) as f:
        return [line.rstrip('\n').split('\t') for line in f if not line.startswith(skip_prefix)]


def vcf_rows(path, *options):
    out = run('bcftools', 'view', '-H', *options, path)
    return [line.split('\t') for line in out.splitlines()]


def missing_peers():
    missing = [p for p in PEERS if shutil.which(p) is None]
    if missing and os.environ.get('TV_REQUIRE_PEERS') == '1':
        raise SystemExit('example_test: missing peers under TV_REQUIRE_PEERS=1: ' + ' '.join(missing))
    return missing


def truth():
    """The planted events: small variants, the deletion and the gain."""
    small, deletion, gain = [], None, None
    for r in rows(os.path.join(EXAMPLES, 'truth.somatic.vcf')):
        info = dict(kv.split('=') if '=' in kv else (kv, '') for kv in r[7].split(';'))
        if info.get('SVTYPE') == 'DEL':
            deletion = (r[0], int(r[1]), int(info['END']))
        elif info.get('SVTYPE') == 'DUP':
            gain = r[0]
        else:
            small.append((r[0], int(r[1]), r[3], r[4]))
    return small, deletion, gain


@unittest.skipIf(missing_peers(), 'missing: ' + ' '.join(missing_peers()))
class Example(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix='tv_example_')
        cls.out = os.path.join(cls.scratch.name, 'out')
        env = dict(os.environ, TV_BUILD_DIR=BUILD, TV_EXAMPLE_OUT=cls.out)
        p = subprocess.run([os.path.join(TOP, 'scripts', 'example'), '--run-only'], env=env, capture_output=True,
                           text=True)
        cls.status, cls.stdout, cls.stderr = p.returncode, p.stdout, p.stderr

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def setUp(self):
        self.assertEqual(self.status, 0, self.stdout[-3000:] + self.stderr[-3000:])

    def at(self, name):
        return os.path.join(self.out, name)

    def test_committed_files_are_what_the_generator_makes(self):
        made = os.path.join(self.scratch.name, 'made')
        os.mkdir(made)
        generator = ['/usr/bin/python3', os.path.join(EXAMPLES, 'make-example.py')]
        kit = os.path.exists(os.path.join(KIT, 'tumor.bam'))
        if not kit and os.environ.get('TV_REQUIRE_KIT') == '1':
            self.fail('the benchmark kit is absent (%s) under TV_REQUIRE_KIT=1' % KIT)
        if kit:
            run(*generator, KIT, made)
        else:
            for name in ('ref.fa', 'ref.fa.fai'):
                shutil.copy(os.path.join(EXAMPLES, name), made)
            run(*generator, '--pair', made)
        for name in PAIR_FILES + (('ref.fa', 'ref.fa.fai') if kit else ()):
            with open(os.path.join(EXAMPLES, name), 'rb') as a, open(os.path.join(made, name), 'rb') as b:
                self.assertEqual(a.read(), b.read(), name)
        # Reads by their text: the bytes of BGZF blocks follow the
        # compression library. samtools' own @PG lines name this machine's
        # paths; bwa's name none.
        reads = ('tumor.bam', 'normal.bam') + (('sample.bam', 'sample.cram') if kit else ())
        for name in reads:
            text = [run('samtools', 'view', '--no-PG', '-h', '-T', os.path.join(d, 'ref.fa'), os.path.join(d, name))
                    for d in (EXAMPLES, made)]
            keep = [[l for l in t.splitlines() if not l.startswith('@PG\tID:samtools')] for t in text]
            self.assertEqual(keep[0], keep[1], name)
            run('samtools', 'quickcheck', os.path.join(EXAMPLES, name))
            run('samtools', 'idxstats', os.path.join(EXAMPLES, name))  # its committed index reads
        for name in KIT_VCFS if kit else ():
            self.assertEqual(run('bcftools', 'view', '--no-version', os.path.join(EXAMPLES, name)),
                             run('bcftools', 'view', '--no-version', os.path.join(made, name)), name)
        if not kit:
            print('example_test: the kit is absent (%s): ref.fa, sample.bam/.cram and the truth slices '
                  'were not remade' % KIT)

    def test_outputs_open_in_the_peers(self):
        for name in ('example.bam', 'example_cram.bam', 'example.cram'):
            run('samtools', 'quickcheck', self.at(name))
        vcfs = ['example.vcf.gz', 'haplotype.vcf.gz', 'joint.vcf.gz', 'recal/snp.recal.vcf.gz',
                'recal/recalibrated.vcf.gz', 'somatic/somalux.vcf.gz', 'somatic/tnsnv.vcf.gz']
        for name in vcfs:
            p = subprocess.run(['bcftools', 'view', self.at(name)], capture_output=True, text=True)
            self.assertEqual((p.returncode, p.stderr), (0, ''), name)
            run('tabix', '-l', self.at(name))
        self.assertIn('example outputs in: ' + self.out, self.stdout)

    def test_reports_go_to_logs_and_printouts_are_labelled(self):
        # What the driver writes on standard error besides the usage of
        # --help is a report line or a warning: none reaches the terminal.
        usage_end = self.stderr.rfind('Available algos:')
        self.assertGreater(usage_end, 0, self.stderr[:2000])
        after_usage = [l for l in self.stderr[usage_end:].splitlines()[1:] if not l.startswith('  ')]
        self.assertEqual(after_usage, [])
        for text in (self.stdout, self.stderr):
            self.assertNotIn('cmdline:', text)
            self.assertNotIn('Warning', text)
        for name in ('readwriter', 'readwriter_cram', 'readwriter_cram3', 'genotyper', 'zozivezazo', 'dozuzerad'):
            name = 'logs/%s.log' % name
            with open(self.at(name)) as f:
                self.assertIn('cmdline:', f.read(), name)
        with open(self.at('logs/dozuzerad.log')) as f:
            self.assertNotIn('Warning', f.read())
        lines = self.stdout.splitlines()
        joint = next(i for i, l in enumerate(lines) if l.startswith('joint samples:'))
        self.assertIn('S0 S1 S2', lines[joint])
        self.assertIn('generated cohort', ' '.join(lines[joint:joint + 2]))
        self.assertIn('not calls of examples/sample.bam', ' '.join(lines[joint:joint + 2]))
        cnv = next(l for l in lines if l.startswith('CNV segments'))
        tncnv = ' '.join(lines[i] + lines[i + 1] for i, l in enumerate(lines) if l.startswith('TNcnv segments'))
        for heading, words in ((cnv, ('1-based', 'linear')), (tncnv, ('0-based', 'log2'))):
            for word in words:
                self.assertIn(word, heading)

    def test_somatic_calls_at_the_planted_sites(self):
        small, _, _ = truth()
        somalux = {(r[0], int(r[1]), r[3], r[4]) for r in vcf_rows(self.at('somatic/somalux.vcf.gz'), '-f', 'PASS')}
        tnsnv = {(r[0], int(r[1]), r[3], r[4]) for r in vcf_rows(self.at('somatic/tnsnv.vcf.gz'), '-f', 'PASS')}
        self.assertGreaterEqual(len(small), 4)
        for v in small:
            self.assertIn(v, somalux)
            if len(v[2]) == len(v[3]):
                self.assertIn(v, tnsnv)

    def test_structural_variant_found(self):
        _, (contig, start, end), _ = truth()
        ends = set()
        for r in vcf_rows(self.at('somatic/somalux.vcf.gz'), '-f', 'PASS', '-i', 'INFO/SVTYPE="BND"'):
            ends.add((r[0], int(r[1])))
        # The breakend pair joins the base before the deleted ones to the
        # base after them (a few bases of play for a repeated junction).
        for side in (start, end + 1):
            self.assertTrue(any(c == contig and abs(p - side) <= 5 for c, p in ends), (side, ends))

    def test_copy_number_segments_over_the_planted_changes(self):
        _, (contig, start, end), gained = truth()
        cnv = rows(self.at('cnv/tumor.seg'), 'Sample')
        losses = [r for r in cnv if r[6] == '-']
        self.assertEqual(len(losses), 1, cnv)
        loss = losses[0]
        self.assertEqual(loss[1], contig)
        self.assertTrue(start <= int(loss[2]) and int(loss[3]) <= end and int(loss[4]) >= 4, loss)
        self.assertEqual([r[1] for r in cnv if r[6] == '+'], [gained], cnv)
        # TNcnv: the loss keeps one haplotype (log2 ratio near -1, minor
        # allele fraction near 0); the gain's two extra copies of one
        # haplotype give a log2 ratio near 1 and a fraction near 1/4.
        allelic = {(r[1], int(r[2]) + 1, int(r[3])): (float(r[6]), float(r[18]))
                   for r in rows(self.at('cnv/allelic.seg'), 'Sample')}
        self.assertIn((loss[1], int(loss[2]), int(loss[3])), allelic)
        ratio, maf = allelic[(loss[1], int(loss[2]), int(loss[3]))]
        self.assertLess(ratio, -0.6)
        self.assertLess(maf, 0.1)
        for (c, _, _), (ratio, maf) in allelic.items():
            if c == gained:
                self.assertGreater(ratio, 0.5)
                self.assertTrue(0.15 < maf < 0.35, maf)

    def test_recalibration_and_evaluation(self):
        tranches = [r[0].split(',') for r in rows(self.at('recal/snp.tranches'))]
        self.assertEqual([t[0] for t in tranches[1:]], ['90.00', '99.00', '99.90', '100.00'])
        scored = vcf_rows(self.at('recal/recalibrated.vcf.gz'), '-v', 'snps')
        self.assertGreater(len(scored), 30)
        for r in scored:
            self.assertIn('VQSLOD=', r[7])
        comp = [r for r in rows(self.at('recal/eval.txt')) if r[0] == 'CompOverlap' and r[1] == 'comp']
        self.assertTrue(comp and int(comp[0][7]) > 30, comp)


if __name__ == '__main__':
    unittest.main(verbosity=2)
