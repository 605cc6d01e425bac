"""docs/troubleshooting.md's statuses of a refused VCF, by running them: each
algorithm and option the page's status table names is run on examples/
with a plain-gzip VCF given to that option, and must print the page's
message and end with the status of its row; every VCF option below must
be in the table. The status follows when the algorithm opens the file (at
set-up, or once the reads are being worked), not which of the page's VCF
messages it is: for one option of each status every message of the table
is run too. The CSI row follows the no-index row it adds to. Every command the page
gives in its text and tables that writes a file from the files it reads
names that file after one of them, in its folder, never one of them
itself: no fixed name of the reader's (fixed.bam) is written over.

    python3 troubleshooting_test.py BUILD_DIR
"""
import gzip
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(TOP, 'build')
DRIVER = os.path.join(BUILD, 'driver')
PAGE = os.path.join(TOP, 'docs', 'troubleshooting.md')
EX = os.path.join(TOP, 'examples')

REF = ['-r', os.path.join(EX, 'ref.fa')]
SAMPLE = REF + ['-i', os.path.join(EX, 'sample.bam'), '--interval', 'chr1:1-3000']
PAIR = REF + ['-i', os.path.join(EX, 'tumor.bam'), '-i', os.path.join(EX, 'normal.bam'), '--interval',
              'chr1:1-3000']
SAMPLES = ['--tumor_sample', 'TUMOR', '--normal_sample', 'NORMAL']
GOOD = os.path.join(EX, 'truth.vcf.gz')
RESOURCE = ['--resource_param', 'truth,known=false,training=true,truth=true,prior=15']
# Every option that reads a VCF: {(algorithm, option): the run's words,
# VCF standing for the file given to the option}. Files made by the
# fixture: {gvcf} a gVCF, {calls} the sample's calls, {recal} and
# {tranches} VarCal's outputs.
RUNS = {
    ('QualCal', '-k'): SAMPLE + ['--algo', 'QualCal', '-k', 'VCF', 'out.txt'],
    ('Realigner', '-k'): SAMPLE + ['--algo', 'Realigner', '-k', 'VCF', 'out.bam'],
    ('Genotyper', '-d'): SAMPLE + ['--algo', 'Genotyper', '-d', 'VCF', 'out.vcf.gz'],
    ('Genotyper', '--given'): SAMPLE + ['--algo', 'Genotyper', '--given', 'VCF', 'out.vcf.gz'],
    ('Zozivezazo', '-d'): SAMPLE + ['--algo', 'Zozivezazo', '-d', 'VCF', 'out.vcf.gz'],
    ('Zozivezazo', '--given'): SAMPLE + ['--algo', 'Zozivezazo', '--given', 'VCF', 'out.vcf.gz'],
    ('Germlux', '-d'): SAMPLE + ['--algo', 'Germlux', '-d', 'VCF', 'out.vcf.gz'],
    ('Germlux', '--given'): SAMPLE + ['--algo', 'Germlux', '--given', 'VCF', 'out.vcf.gz'],
    ('DOZUzerad', '-d'): REF + ['--algo', 'DOZUzerad', '-d', 'VCF', 'out.vcf.gz', '{gvcf}'],
    ('DOZUzerad', '-v'): REF + ['--algo', 'DOZUzerad', '-v', 'VCF', 'out.vcf.gz'],
    ('VarCal', '--vcf'): REF + ['--algo', 'VarCal', '--vcf', 'VCF', '--var_type', 'SNP', '--resource', GOOD,
                                *RESOURCE, '--annotation', 'QD', '--tranches_file', 't', 'out.vcf.gz'],
    ('VarCal', '--resource'): REF + ['--algo', 'VarCal', '--vcf', '{calls}', '--var_type', 'SNP', '--resource', 'VCF',
                                     *RESOURCE, '--annotation', 'QD', '--tranches_file', 't', 'out.vcf.gz'],
    ('VarCal', '--aggregate_data'): REF + ['--algo', 'VarCal', '--vcf', '{calls}', '--var_type', 'SNP', '--resource',
                                           GOOD, *RESOURCE, '--aggregate_data', 'VCF', '--annotation', 'QD',
                                           '--tranches_file', 't', 'out.vcf.gz'],
    ('ApplyVarCal', '--vcf'): REF + ['--algo', 'ApplyVarCal', '--vcf', 'VCF', '--var_type', 'SNP', '--recal',
                                     '{recal}', '--tranches_file', '{tranches}', '--sensitivity', '99', 'out.vcf.gz'],
    ('ApplyVarCal', '--recal'): REF + ['--algo', 'ApplyVarCal', '--vcf', '{calls}', '--var_type', 'SNP', '--recal',
                                       'VCF', '--tranches_file', '{tranches}', '--sensitivity', '99', 'out.vcf.gz'],
    ('VariantEvaluator', '--eval'): REF + ['--algo', 'VariantEvaluator', '--eval', 'VCF', 'out.txt'],
    ('VariantEvaluator', '--comp'): REF + ['--algo', 'VariantEvaluator', '--eval', GOOD, '--comp', 'VCF', 'out.txt'],
    ('VariantEvaluator', '-d'): REF + ['--algo', 'VariantEvaluator', '--eval', GOOD, '-d', 'VCF', 'out.txt'],
    ('TNsnv', '-d'): PAIR + ['--algo', 'TNsnv', *SAMPLES, '-d', 'VCF', 'out.vcf.gz'],
    ('TNsnv', '--cosmic'): PAIR + ['--algo', 'TNsnv', *SAMPLES, '--cosmic', 'VCF', 'out.vcf.gz'],
    ('TNsnv', '--pon'): PAIR + ['--algo', 'TNsnv', *SAMPLES, '--pon', 'VCF', 'out.vcf.gz'],
    ('RAzizazuvizu', '-d'): PAIR + ['--algo', 'RAzizazuvizu', *SAMPLES, '-d', 'VCF', 'out.vcf.gz'],
    ('RAzizazuvizu', '--cosmic'): PAIR + ['--algo', 'RAzizazuvizu', *SAMPLES, '--cosmic', 'VCF', 'out.vcf.gz'],
    ('RAzizazuvizu', '--pon'): PAIR + ['--algo', 'RAzizazuvizu', *SAMPLES, '--pon', 'VCF', 'out.vcf.gz'],
    ('Somalux', '-d'): PAIR + ['--algo', 'Somalux', *SAMPLES, '-d', 'VCF', 'out.vcf.gz'],
    ('Somalux', '--cosmic'): PAIR + ['--algo', 'Somalux', *SAMPLES, '--cosmic', 'VCF', 'out.vcf.gz'],
    ('Somalux', '--pon'): PAIR + ['--algo', 'Somalux', *SAMPLES, '--pon', 'VCF', 'out.vcf.gz'],
    ('Somalux', '--given'): PAIR + ['--algo', 'Somalux', *SAMPLES, '--given', 'VCF', 'out.vcf.gz'],
    ('ContaminationAssessment', '--pop_vcf'): REF + ['-i', os.path.join(EX, 'tumor.bam'), '--algo',
                                                     'ContaminationAssessment', '--pop_vcf', 'VCF',
                                                     '--genotype_vcf', GOOD, 'out.tsv'],
    ('ContaminationAssessment', '--genotype_vcf'): REF + ['-i', os.path.join(EX, 'tumor.bam'), '--algo',
                                                          'ContaminationAssessment', '--pop_vcf', GOOD,
                                                          '--genotype_vcf', 'VCF', 'out.tsv'],
    ('SVSolver', '-v'): REF + ['--algo', 'SVSolver', '-v', 'VCF', 'out.vcf.gz'],
    ('TNModelApply', '-v'): REF + ['--algo', 'TNModelApply', '-v', 'VCF', '--model', '{tranches}', 'out.vcf.gz'],
    ('CollectVCMetrics', '-v'): REF + ['--algo', 'CollectVCMetrics', '-v', 'VCF', '-d', GOOD, 'out'],
    ('CollectVCMetrics', '-d'): REF + ['--algo', 'CollectVCMetrics', '-v', GOOD, '-d', 'VCF', 'out'],
    ('SequenceArtifactMetricsAlgo', '--dbsnp'): SAMPLE + ['--algo', 'SequenceArtifactMetricsAlgo', '--dbsnp', 'VCF',
                                                          'out'],
}
PLAIN_GZIP = 'not BGZF but plain gzip (recompress it with bgzip)'


def read(path):
    with open(path) as f:
        return f.read()


def status_table(text):
    """{(algorithm, option): status} of the page's table whose header is
    "| Status | Algorithms and options |": a row's cell is a list of
    "NAME[, NAME and NAME] `-o`, `--opt`" items joined by ';'."""
    table, in_table = {}, False
    for line in text.splitlines():
        if re.match(r'^\|\s*Status\s*\|\s*Algorithms and options\s*\|', line):
            in_table = True
            continue
        if not in_table or re.match(r'^\|\s*-', line):
            continue
        if not line.startswith('|'):
            if table:
                break
            continue
        status_cell, cell = [c.strip() for c in line.strip().strip('|').split('|')]
        status = int(re.match(r'\d+', status_cell).group(0))
        for item in cell.split(';'):
            names = re.findall(r'\b([A-Z][A-Za-z]+)\b', re.sub(r'`[^`]*`', '', item))
            for name in names:
                for option in re.findall(r'`(-[-\w]+)`', item):
                    table[(name, option)] = status
    return table


# The files a command reads and writes: reads, references and call sets.
DATA_FILE = re.compile(r'\.(bam|cram|sam|vcf|vcf\.gz|bcf|fa|fa\.gz)$')


def written_names(command):
    """What is wrong with the names a command line (commands joined by |,
    && or ;) gives the data files it writes (after -o or >) from those it
    reads: a name that is one of them, or that is not named after one of
    them in its folder (in.sorted.bam for in.bam). A file written and then
    read by a later command is neither; a log (2> run.log) is the run's.
    A data file written by a command that reads none (`> hap.bam` alone)
    has a fixed name too."""
    lexer = shlex.shlex(command, posix=True, punctuation_chars='|&;<>')
    lexer.whitespace_split = True
    words = list(lexer)
    written, reads, made = [], set(), set()
    for i, w in enumerate(words + ['|']):
        if w in ('|', '&&', '||', ';'):
            made.update(written)
        elif i > 0 and words[i - 1] in ('-o', '>') and DATA_FILE.search(w):
            written.append(w)
        elif DATA_FILE.search(w) and not w.startswith('-') and w not in made:
            reads.add(w)
    problems = []
    for name in written:
        if name in reads:
            problems.append('%s writes over a file the command reads' % name)
        elif not reads:
            problems.append('%s is named after no file the command reads: give the command whole' % name)
        elif not any(name.startswith(DATA_FILE.sub('', r) + '.') for r in reads):
            problems.append('%s is named after none of the files the command reads (%s)' %
                            (name, ', '.join(sorted(reads))))
    return problems


def page_commands(text):
    """The commands of the page's text and tables that write a file: its
    code spans holding -o or > (a table cell's escaped bar read as |)."""
    spans = [s.replace('\\|', '|') for s in re.findall(r'`([^`\n]+)`', re.sub(r'^```.*?^```', '', text,
                                                                          flags=re.M | re.S))]
    return [s for s in spans if re.search(r'(^|\s)(-o|>)\s', s) or re.search(r'\d?>\s', s)]


class PageCommands(unittest.TestCase):
    def test_the_pages_commands_write_over_nothing_of_the_readers(self):
        commands = page_commands(read(PAGE))
        self.assertGreater(len(commands), 5, commands)
        for command in commands:
            with self.subTest(command=command):
                self.assertEqual(written_names(command), [])

    def test_a_fixed_or_the_inputs_own_name_is_caught(self):
        cases = [
            ("samtools view -h in.bam | sed 's/\\tXD:d:/\\tXD:f:/' | samtools view -b -o fixed.bam - && "
             "samtools index fixed.bam", ['fixed.bam is named after none of the files the command reads (in.bam)']),
            ('samtools sort -o in.bam in.bam', ['in.bam writes over a file the command reads']),
            ('samtools sort -o out/in.sorted.bam in.bam',
             ['out/in.sorted.bam is named after none of the files the command reads (in.bam)']),
            ('zcat sites.vcf.gz | bgzip > sites.vcf.gz', ['sites.vcf.gz writes over a file the command reads']),
            ("samtools view -H in.bam | sed s/a/b/ > in.header.sam && samtools reheader in.header.sam in.bam > "
             "in.sm.bam && rm in.header.sam", []),
            ('zcat d/sites.vcf.gz | bgzip > d/sites.bgz.vcf.gz && tabix -p vcf d/sites.bgz.vcf.gz', []),
            ('build/driver -t 2 -i in.bam --algo ReadWriter out.bam 2> run.log', []),
            ('> hap.bam', ['hap.bam is named after no file the command reads: give the command whole']),
            ('build/driver -t 2 -r ref.fa -i sample.bam --algo Zozivezazo --bam_output - calls.vcf.gz > '
             'sample.hap.bam', []),
        ]
        for command, want in cases:
            with self.subTest(command=command):
                self.assertEqual(written_names(command), want)
        self.assertEqual(page_commands('a `x -o y.bam z.bam`, `2> run.log` and `samtools index in.bam`, and\n'
                                       '| `samtools view -H in.bam \\| sed s/a/b/ > in.h.sam` |\n'
                                       '```sh\nsamtools sort -o out/fixed.bam in.bam\n```\n'),
                         ['x -o y.bam z.bam', '2> run.log', 'samtools view -H in.bam | sed s/a/b/ > in.h.sam'])


@unittest.skipUnless(os.access(DRIVER, os.X_OK), 'no built driver at ' + DRIVER)
class VcfStatuses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix='tv_troubleshooting_')
        d = cls.scratch.name
        cls.files = {'gvcf': os.path.join(d, 'sample.g.vcf.gz'), 'calls': os.path.join(d, 'calls.vcf.gz'),
                     'recal': os.path.join(d, 'recal.vcf.gz'), 'tranches': os.path.join(d, 'tranches')}
        cls.driver(SAMPLE + ['--algo', 'Zozivezazo', '--emit_mode', 'gvcf', cls.files['gvcf']], check=True)
        cls.driver(REF + ['-i', os.path.join(EX, 'sample.bam'), '--algo', 'Zozivezazo', cls.files['calls']],
                   check=True)
        cls.driver(REF + ['--algo', 'VarCal', '--vcf', cls.files['calls'], '--var_type', 'SNP', '--resource', GOOD,
                          *RESOURCE, '--annotation', 'QD', '--max_gaussians', '2', '--tranches_file',
                          cls.files['tranches'], cls.files['recal']], check=True)
        # The page's VCF messages: plain gzip, no .tbi, a CSI index alone, a
        # plain .vcf without .idx, a contig of another size.
        with gzip.open(os.path.join(EX, 'dbsnp.vcf.gz'), 'rt') as f:
            text = f.read()
        cls.bad = {'gzip': os.path.join(d, 'gzip.vcf.gz'), 'notbi': os.path.join(d, 'notbi.vcf.gz'),
                   'csi': os.path.join(d, 'csi.vcf.gz'), 'plain': os.path.join(d, 'plain.vcf'),
                   'size': os.path.join(d, 'size.vcf.gz')}
        with gzip.open(cls.bad['gzip'], 'wt') as f:
            f.write(text)
        with open(cls.bad['plain'], 'w') as f:
            f.write(text)
        for name in ('notbi', 'csi'):
            shutil.copy(os.path.join(EX, 'dbsnp.vcf.gz'), cls.bad[name])
        subprocess.run(['bcftools', 'index', '-c', cls.bad['csi']], check=True)
        resized = re.sub(r'##contig=<ID=chr2,length=\d+>', '##contig=<ID=chr2,length=19000>', text)
        with open(cls.bad['size'], 'wb') as f:
            subprocess.run(['bgzip', '-c'], input=resized.encode(), stdout=f, check=True)
        subprocess.run(['tabix', '-p', 'vcf', cls.bad['size']], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    @classmethod
    def driver(cls, words, check=False, vcf=None):
        words = [w.format(**cls.files) if '{' in w else w for w in words]
        words = [vcf if w == 'VCF' else w for w in words]
        with tempfile.TemporaryDirectory(dir=cls.scratch.name) as cwd:
            p = subprocess.run([DRIVER, '-t', '2', *words], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                               text=True, timeout=300)
            left = os.listdir(cwd)
        if check and p.returncode != 0:
            raise AssertionError(' '.join(words) + '\n' + p.stderr[-3000:])
        # A refused run leaves nothing behind (outputs are written in the
        # run's folder, the only one it may write to here).
        if p.returncode != 0 and left:
            raise AssertionError('a refused run left %s: %s' % (left, ' '.join(words)))
        return p.returncode, p.stderr

    def test_each_option_ends_with_the_status_the_page_gives(self):
        table = status_table(read(PAGE))
        self.assertEqual(sorted(set(RUNS) - set(table)), [], 'VCF options the page\'s status table lacks')
        self.assertEqual(sorted(set(table) - set(RUNS)), [], 'options of the table this test cannot run')
        self.assertEqual(set(table.values()), {1, 255})
        for (algo, option), status in sorted(table.items()):
            with self.subTest(algo=algo, option=option):
                got, err = self.driver(RUNS[(algo, option)], vcf=self.bad['gzip'])
                self.assertIn(PLAIN_GZIP, err)
                self.assertEqual(got, status, err[-2000:])
                # Set-up ends before the run's "reads:" line, a failure
                # while running after it.
                before = err.split(PLAIN_GZIP)[0].splitlines()
                self.assertEqual(any(l.startswith('reads:') for l in before), status == 255, err[-2000:])

    def test_every_message_of_an_option_has_its_status(self):
        page = read(PAGE)
        table = status_table(page)
        # A piece of each message, as the page quotes it and the run prints it.
        messages = {'gzip': PLAIN_GZIP, 'notbi': 'Failed to load index for ',
                    'csi': '.csi is a CSI index, which is not supported: make a tabix index beside it',
                    'plain': 'A plain VCF needs a .idx beside it', 'size': 'has a different size in the vcf file'}
        for key in (('QualCal', '-k'), ('Genotyper', '-d')):
            for kind, message in messages.items():
                with self.subTest(algo=key[0], option=key[1], vcf=kind):
                    self.assertIn(message, page)
                    got, err = self.driver(RUNS[key], vcf=self.bad[kind])
                    self.assertIn(message, err)
                    self.assertEqual(got, table[key], err[-2000:])

    def test_the_csi_row_follows_the_no_index_row(self):
        rows = [l for l in read(PAGE).splitlines() if l.startswith('| ')]
        csi = next(i for i, l in enumerate(rows) if 'in.bam.csi is a CSI index' in l)
        self.assertIn('No index for BAM file in.bam: looked for', rows[csi - 1])
        self.assertFalse(rows[csi].startswith('| the same,'), rows[csi])


if __name__ == '__main__':
    unittest.main(verbosity=2)
