"""docs/sharding-and-merging.md and examples/snakemake/ run as a user runs
them, on the bench kit (skipped, with the reason, when it is absent):

- Page: every command block of the page, in order, under /bin/sh (POSIX:
  a bash-only `{a,b}` list or `[[` fails there), from a folder laid out like
  the repository's top; the joined files open in samtools and bcftools
  without a word and hold the records of one run over the whole input;
  bcftools stops at a caller's part over a contig but reads it by region,
  and opens a NO_COOR part and a TNsnv part as a VCF; TNsnv's merges of
  the joined file and then a part of it print the refusal the page quotes.
- Workflow: the Snakemake workflow with local jobs (`snakemake --cores 2
  -d DIR`), over whole contigs and over spans cut inside contigs, writes
  the records of one-pass runs: the marked reads (samtools view), the
  duplicate metrics, the germline and the somatic calls (bcftools view -H);
  its temporary parts are gone. A dry run shows the plan that
  `shard_bases` makes: contigs cut and packed into spans in genome order,
  every job naming the driver's path and its threads, the merges run
  locally. A wrong configuration (a sample no read group names, no
  `data=`) is refused with a plain message before any job.

    python3 sharding_test.py BUILD_DIR [Page|Workflow]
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
KIT = os.path.realpath(os.path.join(TOP, '..', 'shared', 'bench', 'data-small'))
PAGE = os.path.join(TOP, 'docs', 'sharding-and-merging.md')
SNAKEFILE = os.path.join(TOP, 'examples', 'snakemake', 'Snakefile')
PEERS = ('samtools', 'bcftools', 'tabix', 'snakemake')
PAIR = ('--tumor_sample', 'TUMOR', '--normal_sample', 'NORMAL')


def run(*args, cwd=None):
    """Standard output of a command that must succeed and print nothing
    else (a peer's warning about a file is a failure)."""
    p = subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if p.returncode != 0:
        raise AssertionError('%s: status %d\n%s' % (' '.join(args), p.returncode, p.stderr[-3000:]))
    return p.stdout, p.stderr


def peer(*args):
    out, err = run(*args)
    if err:
        raise AssertionError('%s printed:\n%s' % (' '.join(args), err[-3000:]))
    return out


def records(path):
    """A file's records, without the header lines that name command lines."""
    if path.endswith('.bam'):
        return peer('samtools', 'view', path)
    if path.endswith('.vcf.gz'):
        return peer('bcftools', 'view', '-H', path)
    with open(path) as f:
        return ''.join(l for l in f if not l.startswith('#'))


def driver(*args, cwd):
    run(DRIVER, *args, cwd=cwd)


def missing_peers():
    missing = [p for p in PEERS if shutil.which(p) is None]
    if missing and os.environ.get('TV_REQUIRE_PEERS') == '1':
        raise SystemExit('sharding_test: missing peers under TV_REQUIRE_PEERS=1: ' + ' '.join(missing))
    return missing


def skip_reason():
    if not os.access(DRIVER, os.X_OK):
        return 'no built driver at ' + DRIVER
    if not os.path.isfile(os.path.join(KIT, 'tumor.bam')):
        if os.environ.get('TV_REQUIRE_KIT') == '1':
            raise SystemExit('sharding_test: no bench kit at %s under TV_REQUIRE_KIT=1' % KIT)
        return 'no bench kit at ' + KIT
    if missing_peers():
        return 'missing: ' + ' '.join(missing_peers())
    return None


def one_pass_dedup(work, name):
    """LocusCollector and Dedup over the whole input: (reads, metrics)."""
    bam = os.path.join(KIT, name + '.bam')
    score, metrics, marked = (os.path.join(work, name + x) for x in ('.score.txt.gz', '.metrics.txt', '.bam'))
    driver('-t', '2', '-i', bam, '--algo', 'LocusCollector', score, cwd=work)
    driver('-t', '2', '-i', bam, '--algo', 'Dedup', '--score_info', score, '--metrics', metrics, marked, cwd=work)
    return marked, metrics


@unittest.skipIf(skip_reason(), skip_reason())
class Page(unittest.TestCase):
    def test_every_block_runs_under_sh_and_joins_what_one_run_writes(self):
        with open(PAGE) as f:
            blocks = re.findall(r'^```sh\n(.*?)^```', f.read(), re.M | re.S)
        # The cluster's commands need a scheduler; the workflow's local run
        # is the Workflow test's.
        blocks = [b for b in blocks if not b.lstrip().startswith('snakemake')]
        self.assertGreaterEqual(len(blocks), 4)
        with tempfile.TemporaryDirectory(prefix='tv_sharding_page_') as scratch:
            top = os.path.join(scratch, 'top')
            os.makedirs(os.path.join(scratch, 'shared', 'bench'))
            os.symlink(KIT, os.path.join(scratch, 'shared', 'bench', 'data-small'))
            os.mkdir(top)
            os.symlink(BUILD, os.path.join(top, 'build'))
            for i, block in enumerate(blocks):
                with self.subTest(block=i):
                    p = subprocess.run(['/bin/sh', '-eu', '-c', block], cwd=top, stdin=subprocess.DEVNULL,
                                       capture_output=True, text=True)
                    self.assertEqual(p.returncode, 0, block + p.stderr[-3000:])
            out = os.path.join(top, 'out')
            for name in ('dedup.bam', 'whole.bam'):
                peer('samtools', 'quickcheck', os.path.join(out, name))
            for name in ('calls.vcf.gz', 'tnsnv.vcf.gz', 'somalux.vcf.gz'):
                self.assertTrue(records(os.path.join(out, name)), name)
                peer('tabix', '-l', os.path.join(out, name))
            self.check_what_bcftools_makes_of_the_parts(out)
            self.check_tnsnv_merges_refuse_as_quoted(top)
            # The joins against one run over the whole input.
            work = os.path.join(scratch, 'whole')
            os.mkdir(work)
            marked, metrics = one_pass_dedup(work, 'sample')
            self.assertEqual(records(os.path.join(out, 'dedup.bam')), records(marked))
            self.assertEqual(records(os.path.join(out, 'dedup_metrics.txt')), records(metrics))
            calls = os.path.join(work, 'calls.vcf.gz')
            driver('-t', '2', '-r', os.path.join(KIT, 'ref.fa'), '-i', os.path.join(out, 'dedup.bam'), '--algo',
                   'Genotyper', calls, cwd=work)
            self.assertEqual(records(os.path.join(out, 'calls.vcf.gz')), records(calls))


    def check_tnsnv_merges_refuse_as_quoted(self, top):
        """The refusal the TNsnv section quotes, of the joined VCF and then a
        part of it, is what the VCF merge prints before any output (status
        1), and the text merge of the same tables while it joins them
        (status 255), neither leaving an output."""
        with open(PAGE) as f:
            text = ' '.join(f.read().split())
        quoted = re.findall(r'"(TNsnv: partial file (\S+) starts at \S+, not after (\S+) \(.*?each once)"', text)
        self.assertEqual(len(quoted), 1, 'the TNsnv section quotes one refusal')
        message, part, previous = quoted[0]
        table = lambda name: name.replace('tnsnv.', 'tnsnv_stats.').replace('.vcf.gz', '.txt')
        for args, joined, status, said in (
                (('--merge', 'refused.vcf.gz', previous, part), 'refused.vcf.gz', 1, message),
                (('--merge', '--merge_txt', 'refused.txt', table(previous), table(part)), 'refused.txt', 255,
                 message.replace(part, table(part)).replace(previous, table(previous)))):
            with self.subTest(merge=joined):
                p = subprocess.run([DRIVER, '-t', '2', '--algo', 'TNsnv', *args], cwd=top, stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True)
                self.assertEqual(p.returncode, status, p.stderr[-3000:])
                self.assertIn(said + '\n', p.stderr)
                self.assertFalse(os.path.exists(os.path.join(top, joined)))

    def check_what_bcftools_makes_of_the_parts(self, out):
        """The page's account of the parts in bcftools: a caller's part over
        a shard with coordinates stops `bcftools view` at its #FGQB lines
        ("VCF parse error", status 8) before its first record, and gives
        its records by region through its index; the NO_COOR parts and
        TNsnv's parts open as VCFs (TNsnv's with its shard's records, those
        of the merged file there)."""
        def view(*args):
            return subprocess.run(['bcftools', 'view', '-H', *args], stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True)

        for name in ('calls.chr1.vcf.gz', 'somalux.chr1.vcf.gz'):
            with self.subTest(part=name):
                part = os.path.join(out, name)
                whole = view(part)
                self.assertEqual((whole.returncode, whole.stdout), (8, ''), whole.stderr[-2000:])
                self.assertIn('Error: VCF parse error', whole.stderr)
                lines = subprocess.run(['bgzip', '-dc', part], capture_output=True, text=True, check=True).stdout
                records = [l for l in lines.splitlines() if not l.startswith('#')]
                self.assertGreater(len(records), 10)
                # bcftools writes the numbers its own way (0.5 for 0.500).
                self.assertEqual(len(peer('bcftools', 'view', '-H', part, 'chr1').splitlines()), len(records))
                self.assertEqual(peer('tabix', part, 'chr1').splitlines(), records)
        for name in ('calls.NO_COOR.vcf.gz', 'tnsnv.NO_COOR.vcf.gz', 'somalux.NO_COOR.vcf.gz'):
            with self.subTest(part=name):
                self.assertEqual(peer('bcftools', 'view', '-H', os.path.join(out, name)), '')
        tnsnv = peer('bcftools', 'view', '-H', os.path.join(out, 'tnsnv.chr1.vcf.gz'))
        self.assertGreater(tnsnv.count('\n'), 100)
        self.assertEqual(tnsnv, peer('bcftools', 'view', '-H', os.path.join(out, 'tnsnv.vcf.gz'), 'chr1'))


@unittest.skipIf(skip_reason(), skip_reason())
class Workflow(unittest.TestCase):
    def snakemake(self, work, *args, config=()):
        p = self.snakemake_run(work, *args, config=config)
        logs = ''
        for folder, _, files in os.walk(os.path.join(work, 'logs')):
            for name in files:
                with open(os.path.join(folder, name)) as f:
                    text = f.read()
                if 'rror' in text:
                    logs += '== %s\n%s\n' % (name, text[-2000:])
        self.assertEqual(p.returncode, 0, p.stdout[-3000:] + p.stderr[-3000:] + logs)
        return p.stdout + p.stderr

    @staticmethod
    def snakemake_run(work, *args, config=(), data=True):
        config = ['driver=' + DRIVER, *(['data=' + KIT] if data else []), 'threads=1', *config]
        return subprocess.run(['snakemake', '-s', SNAKEFILE, '--cores', '2', '-d', work, *args, '--config', *config],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)

    def test_a_wrong_configuration_stops_before_any_job(self):
        cases = {
            'tumor_sample': (dict(config=['tumor_sample=TUMORX']),
                             "tumor_sample=TUMORX names no sample of tumor's read groups (%s): the samples there "
                             "are TUMOR" % os.path.join(KIT, 'tumor.bam')),
            'no data=': (dict(data=False),
                         'reference=ref.fa: ./ref.fa does not exist (a relative name is taken from data=.: '
                         "--config data=DIR names the inputs' folder)"),
            'driver': (dict(config=['driver=' + DRIVER + '.missing']),
                       'driver=%s.missing: no such program' % DRIVER),
        }
        for case, (how, message) in cases.items():
            with self.subTest(case=case), tempfile.TemporaryDirectory(prefix='tv_sharding_config_') as work:
                p = self.snakemake_run(work, **how)
                text = p.stdout + p.stderr
                self.assertNotEqual(p.returncode, 0, text)
                self.assertIn('examples/snakemake: the configuration is wrong:\n  ', text)
                self.assertIn(message, text)
                self.assertNotIn('Traceback', text)
                # No job started: none listed, no log written.
                self.assertIsNone(re.search(r'^(local)?rule \w+:', text, re.M), text)
                self.assertFalse(os.path.exists(os.path.join(work, 'logs')))

    def test_outputs_equal_the_one_pass_runs(self):
        # Whole contigs, and spans of 200000 bases whose seams fall inside
        # contigs (chr1 and chr2 cut, the end of chr2 packed with chr3).
        plans = {'contigs': [], 'spans': ['shard_bases=200000']}
        with tempfile.TemporaryDirectory(prefix='tv_sharding_workflow_') as scratch:
            whole = os.path.join(scratch, 'whole')
            os.mkdir(whole)
            one_pass = {}
            for name in ('sample', 'tumor', 'normal'):
                one_pass[name] = one_pass_dedup(whole, name)
            ref = os.path.join(KIT, 'ref.fa')
            germline, somatic = os.path.join(whole, 'germline.vcf.gz'), os.path.join(whole, 'somatic.vcf.gz')
            driver('-t', '2', '-r', ref, '-i', one_pass['sample'][0], '--algo', 'Zozivezazo', germline, cwd=whole)
            driver('-t', '2', '-r', ref, '-i', one_pass['tumor'][0], '-i', one_pass['normal'][0], '--algo', 'TNsnv',
                   *PAIR, somatic, cwd=whole)
            expected = {name: records(path) for name, path in (('germline.vcf.gz', germline),
                                                               ('somatic.vcf.gz', somatic))}
            for name in ('sample', 'tumor', 'normal'):
                expected['dedup/%s.bam' % name] = records(one_pass[name][0])
                expected['dedup/%s.metrics.txt' % name] = records(one_pass[name][1])
            self.assertGreater(expected['germline.vcf.gz'].count('\n'), 100)
            self.assertGreater(expected['somatic.vcf.gz'].count('\n'), 10)
            for plan, config in plans.items():
                work = os.path.join(scratch, plan)
                self.snakemake(work, config=config)
                for name, want in expected.items():
                    with self.subTest(plan=plan, output=name):
                        # assertTrue, not assertEqual: a diff of 90 MB of
                        # reads says nothing more than their names.
                        self.assertTrue(records(os.path.join(work, name)) == want, name + ' differs')
                for name in ('germline.vcf.gz', 'somatic.vcf.gz'):
                    peer('tabix', '-l', os.path.join(work, name))
                peer('samtools', 'quickcheck', *(os.path.join(work, 'dedup', n + '.bam') for n in one_pass))
                left = [os.path.join(d, f) for d, _, files in os.walk(os.path.join(work, 'parts')) for f in files]
                self.assertEqual(left, [], plan)

    def test_shard_bases_cuts_and_packs_contigs_in_genome_order(self):
        # The kit's contigs: chr1 400000, chr2 320000 and chr3 180000 bases.
        with tempfile.TemporaryDirectory(prefix='tv_sharding_plan_') as scratch:
            text = self.snakemake(scratch, '-n', '-p', 'germline.vcf.gz', config=['shard_bases=250000'])
        plan = {}
        for m in re.finditer(r'--shard (\S+(?: --shard \S+)*) --algo Zozivezazo parts/germline/(\S+)\.vcf\.gz',
                             text):
            plan[m.group(2)] = m.group(1).split(' --shard ')
        expected = {
            'part0001': ['chr1:1-250000'],
            'part0002': ['chr1:250001-400000', 'chr2:1-100000'],
            'part0003': ['chr2:100001-320000', 'chr3:1-30000'],
            'part0004': ['chr3:30001-180000'],
            'NO_COOR': ['NO_COOR'],
        }
        self.assertEqual(plan, expected)
        # The merge takes the parts in genome order, whatever order the
        # jobs ran in.
        merge = re.search(r'--algo Zozivezazo --merge germline\.vcf\.gz (.*?) 2>', text).group(1).split()
        self.assertEqual(merge, ['parts/germline/%s.vcf.gz' % s for s in expected])
        # Every job runs the driver by the path given, with its threads; the
        # merges run where Snakemake does, the scattered jobs go to the
        # cluster.
        commands = [l.strip() for l in text.splitlines() if '--algo ' in l]
        self.assertGreater(len(commands), 10)
        for command in commands:
            self.assertTrue(command.startswith(DRIVER + ' -t 1 '), command)
        self.assertRegex(text, r'(?m)^localrule germline:')
        self.assertRegex(text, r'(?m)^rule germline_part:')


if __name__ == '__main__':
    unittest.main(verbosity=2)
