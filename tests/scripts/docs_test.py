"""The README and docs/ against the built driver, so the pages cannot drift
from the code:

- every algorithm `driver --help` lists has a row in the README's table,
  whose name links an existing docs page (and a heading of it);
- every link of README.md and docs/*.md to a file of the repository
  resolves, and a link's #anchor names a heading of its page;
- every docs page opens with its workflow, a command block that runs on
  the kit, before its first section;
- every `driver` command of docs/ command blocks (```sh) and of the README's
  table names only driver options before its first --algo, and after each
  --algo NAME only options of NAME. An option counts when `driver --help` or
  `driver -h --algo NAME` lists it, or, for those the usage hides (--shard,
  --merge and its kin), when its parser's table has it;
- every `driver` run of README.md's and docs/' command blocks gives its
  thread count (`-t`; a run without it warns under any CPU affinity
  smaller than the machine), as every driver command of the Snakemake
  workflow does (`-t {threads}`), and every block that writes into out/
  makes it first (`mkdir -p out`), so each block runs pasted alone; a
  block that uses the kit's `$DATA` or out/ names the kit;
- every algorithm has one option table (a section "Options of NAME" of
  docs/; the driver's is "Options of the driver", on docs/driver-options.md)
  with one row per option of its parser, hidden ones included, and no row
  the parser lacks; a row gives a value exactly when the option takes one,
  and a short letter only when it is the option's; the few driver options
  the README's Usage lists for a first run are rows of that table, each
  with a value exactly when its row has one.

Workflows runs every command block of README.md and docs/ that runs on the
kit, those that name its folder (../shared/bench/data-small; the others are
fragments to adapt, naming the reader's files: ref.fa, in.bam), and every
driver command of the other blocks that reads the repository's examples/
(README's `-r examples/ref.fa -i examples/sample.bam`), as a user
would paste them: page by page in page order, each page from a folder of its
own laid out like the repository's top, on the bench kit beside the
repository (skipped, saying so, without it; failed under TV_REQUIRE_KIT=1).
Each ends with status 0, prints no warning that neither its page nor the
troubleshooting page speaks of, and prints every text that a paragraph
after it opening with "On the kit" quotes (other prose may quote messages
the page explains). About a minute and a half on two cores, two and a
quarter CPU minutes (127 s user, 9 s system).

The parsers' tables are the ones the driver hands to getopt_long: a run
under the preload library optiondump.so (built beside this test) writes
them out, so no list kept beside the code can drift from them. One `driver
-h --algo NAME` call and one such run per algorithm, each cached.

    python3 docs_test.py BUILD_DIR [Docs | Workflows]
"""
import functools
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(TOP, 'build')
DRIVER = os.path.join(BUILD, 'driver')
README = os.path.join(TOP, 'README.md')
KIT = os.path.join(TOP, '..', 'shared', 'bench', 'data-small')
DOCS = sorted(glob.glob(os.path.join(TOP, 'docs', '*.md')))
# An option word that is not one: a value such as -1 or -5, or standard input.
NOT_AN_OPTION = re.compile(r'^-(\d|$)')
OPTION_DUMP_LIBRARY = os.environ.get('TV_OPTION_DUMP_LIBRARY') or os.path.join(BUILD, 'tests', 'scripts',
                                                                               'optiondump.so')
OPTION_TABLE_HEADER = re.compile(r'^\|\s*Option\s*\|\s*Value\s*\|\s*Default\s*\|\s*Range\s*\|\s*Meaning\s*\|\s*$')
SHELL_KEYWORDS = {'do', 'then', 'else', 'time', '!', '{', '('}
# Where a page's commands find the kit: the folder beside the repository's
# top, as DATA=../shared/bench/data-small opens every workflow.
KIT_FROM_TOP = '../shared/bench/data-small'


def run_driver(*args, cwd=None):
    p = subprocess.run([DRIVER, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=120, cwd=cwd)
    return p.stdout + p.stderr


def listed_options(usage):
    """(long names, short letter -> long name) of the option lists of a
    usage text: the lines after a line ending "options...:"."""
    longs, shorts, in_list = set(), {}, False
    for line in usage.splitlines():
        if re.search(r'options\b.*:\s*$', line, re.I):
            in_list = True
            continue
        m = re.match(r'^\s+(?:-(\w), )?--(\w+)', line)
        if in_list and m:
            longs.add(m.group(2))
            if m.group(1):
                shorts[m.group(1)] = m.group(2)
    return longs, shorts


@functools.lru_cache(maxsize=None)
def driver_help():
    text = run_driver('--help')
    algos = text.split('Available algos:', 1)[1].split()
    return listed_options(text.split('Available algos:', 1)[0]), algos


@functools.lru_cache(maxsize=None)
def algo_help(name):
    """The options `driver -h --algo NAME` lists; None for an unknown algorithm."""
    text = run_driver('-h', '--algo', name)
    if 'Unknown algo' in text:
        return None
    return listed_options(text)


@functools.lru_cache(maxsize=None)
def parser_table(algo):
    """{long name: (takes a value, short letter or None)} of the options
    the driver's parser (algo None) or NAME's hands to getopt_long, hidden
    ones included. The run ends at set-up (no reference, no reads), in a
    scratch folder, after the algorithm has parsed its words; the first table
    a run writes is the driver's, the later ones the algorithm's."""
    if not os.path.isfile(OPTION_DUMP_LIBRARY):
        raise AssertionError('no option dump library at %s (build target tv_optiondump)' % OPTION_DUMP_LIBRARY)
    with tempfile.TemporaryDirectory() as scratch:
        dump = os.path.join(scratch, 'tables.txt')
        env = dict(os.environ, TV_OPTION_DUMP=dump, LD_PRELOAD=OPTION_DUMP_LIBRARY,
                   ASAN_OPTIONS=os.environ.get('ASAN_OPTIONS', '') + ':verify_asan_link_order=0')
        args = ['-t', '1'] if algo is None else ['--algo', algo, 'out']
        subprocess.run([DRIVER, *args], stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=120,
                       cwd=scratch)
        blocks = read(dump).split('table ')[1:] if os.path.exists(dump) else []
    if not blocks:
        raise AssertionError('driver wrote no option table (is %s preloadable?)' % OPTION_DUMP_LIBRARY)
    table = {}
    for block in blocks[:1] if algo is None else blocks[1:]:
        lines = block.split('\n')
        shorts = lines[0]
        for line in lines[1:]:
            if not line.strip():
                continue
            name, has_arg, val = line.split()
            letter = chr(int(val)) if int(val) > 0 and chr(int(val)) in shorts else None
            table[name] = (has_arg != '0', letter)
    return table


def accepted(algo, option):
    """Whether the driver's parser (algo None) or NAME's takes `option` (a
    "--name" or "-c" word, written whole) although its usage may not list
    it."""
    table = parser_table(algo)
    if option.startswith('--'):
        return option[2:] in table
    return any(letter == option[1:] for _, letter in table.values())


def option_known(algo, word):
    """None when `word` is an option of the driver (algo None) or of
    `algo`, else what is wrong with it."""
    if algo is None:
        (longs, shorts), _ = driver_help()
    else:
        listed = algo_help(algo)
        if listed is None:
            return 'unknown algorithm %s' % algo
        longs, shorts = listed
    name = word.split('=', 1)[0]
    if name.startswith('--') and name[2:] in longs:
        return None
    if not name.startswith('--') and len(name) == 2 and name[1] in shorts:
        return None
    if name.startswith('--') and any(o.startswith(name[2:]) for o in longs):
        return '%s abbreviates a listed option: write it whole' % name
    if accepted(algo, name):
        return None
    where = 'driver' if algo is None else algo
    return '%s is not an option of %s' % (name, where)


def command_problems(words):
    """What is wrong with the options of one `driver ...` command."""
    problems, algo, skip_rest = [], None, False
    i = 1
    while i < len(words):
        w = words[i]
        if w == '--algo' and i + 1 < len(words):
            algo, skip_rest = words[i + 1], words[i + 1] == 'Python'
            if algo_help(algo) is None:
                problems.append('unknown algorithm %s' % algo)
                skip_rest = True
            i += 2
            continue
        # A Python algorithm's words after its script are the script's own.
        if w.startswith('-') and not NOT_AN_OPTION.match(w) and not skip_rest:
            problem = option_known(algo, w)
            if problem:
                problems.append(problem)
        i += 1
    return problems


def read(path):
    with open(path) as f:
        return f.read()


# Driver words that print and end: no run, no threads.
PRINT_ONLY = {'-h', '--help', '--version', '--list_read_filter', '--help_read_filter', '--query_error_format'}
SNAKEFILE = os.path.join(TOP, 'examples', 'snakemake', 'Snakefile')


def block_problems(block):
    """What keeps a command block from running pasted alone, as a user
    would: a driver run without its thread count, out/ written before the
    block makes it, the kit's $DATA or out/ in a block that names no kit
    (which the docs workflows take for a fragment to adapt and leave
    out)."""
    problems = []
    for words in driver_commands(block):
        driver_words = words[1:words.index('--algo')] if '--algo' in words else words[1:]
        if PRINT_ONLY & set(driver_words) or any(w.startswith('[') for w in words):
            continue
        if not {'-t', '--thread_count'} & set(driver_words):
            problems.append('no -t: ' + ' '.join(words)[:100])
    makes = re.search(r'^mkdir -p out\b', block, re.M)
    writes = re.search(r'(^|\s)out/', block, re.M)
    if driver_commands(block) and writes and (not makes or makes.start() > writes.start()):
        problems.append('writes out/ without mkdir -p out first')
    if KIT_FROM_TOP not in block and re.search(r'\$\{?DATA\b|(^|\s)out/', block, re.M):
        problems.append('uses $DATA or out/ but names no kit (%s): no test would run it' % KIT_FROM_TOP)
    return problems


# An option table's section: "Options of NAME", or "Options of the driver"
# (the driver's, key None).
DRIVER_OPTIONS_PAGE = os.path.join(TOP, 'docs', 'driver-options.md')
OPTION_SECTION = re.compile(r'^#+\s+(?:Options of (\w+)|Options of the driver)\s*$')
OPTION_WORD = re.compile(r'`(--?[\w:]+)`')
NO_VALUE = {'', '-', '\u2014'}


def option_tables(pages):
    """{algorithm or None for the driver: [(page, rows)]} of the option
    tables of `pages` ({name: text}); a row is (option words, value cell,
    line number). A section runs to the next heading; its rows are those
    of the table under the Option | Value | Default | Range | Meaning
    header."""
    tables = {}
    for page, text in pages.items():
        rows, in_section, in_table, fence = None, False, False, False
        for number, line in enumerate(text.split('\n'), 1):
            if line.startswith('```'):
                fence = not fence
            if fence or line.startswith('```'):
                continue
            if re.match(r'^#+\s', line):
                m = OPTION_SECTION.match(line)
                in_section, in_table = bool(m), False
                if m:
                    rows = []
                    tables.setdefault(m.group(1), []).append((page, rows))
                continue
            if not in_section:
                continue
            if OPTION_TABLE_HEADER.match(line):
                in_table = True
            elif in_table and re.match(r'^\|\s*-', line):
                continue
            elif in_table and line.startswith('|'):
                # A cell's own bars are written \| (Markdown's escape).
                cells = [c.strip() for c in re.split(r'(?<!\\)\|', line.strip().strip('|'))]
                rows.append((OPTION_WORD.findall(cells[0]), cells[1] if len(cells) > 1 else '', number))
            else:
                in_table = False
    return tables


def table_problems(table, rows):
    """What is wrong with an option table's rows against its parser's
    `table` ({name: (takes a value, letter)}): a row naming an option the
    parser lacks or naming one twice, a short letter that is not the
    option's, a value cell that is not given exactly when the option takes
    a value, and every parser option no row names."""
    problems, named = [], set()
    for words, value, line in rows:
        longs = [w[2:] for w in words if w.startswith('--')]
        letters = [w[1:] for w in words if not w.startswith('--')]
        if not longs:
            problems.append('line %d: a row without an option' % line)
        for name in longs:
            if name not in table:
                problems.append('line %d: --%s is not an option of the parser' % (line, name))
                continue
            if name in named:
                problems.append('line %d: --%s has a second row' % (line, name))
            named.add(name)
            takes, letter = table[name]
            if takes != (value not in NO_VALUE):
                problems.append('line %d: --%s %s' % (line, name, 'takes a value' if takes else 'takes no value'))
        for letter in letters:
            if len(longs) != 1 or table.get(longs[0], (None, None))[1] != letter:
                problems.append('line %d: -%s is not the short form of %s' % (line, letter, ', '.join(longs)))
    for name in sorted(set(table) - named):
        problems.append('--%s has no row' % name)
    return problems


def code_blocks(text, kind='sh'):
    return re.findall(r'^```%s\n(.*?)^```' % kind, text, re.M | re.S)


def shell_commands(block):
    """The commands of a shell block as word lists: continuations joined,
    here-document bodies and comments left out, split at ; & | and keywords."""
    lines, out, end_word = block.split('\n'), [], None
    joined = []
    for line in lines:
        if end_word is not None:
            if line.strip() == end_word:
                end_word = None
            continue
        m = re.search(r"<<-?\s*'?(\w+)'?", line)
        if m:
            end_word = m.group(1)
        joined.append(line)
    text = '\n'.join(joined).replace('\\\n', ' ')
    lexer = shlex.shlex(text, posix=True, punctuation_chars=';&|<>()')
    lexer.whitespace_split = True
    lexer.commenters = '#'
    command = []
    for word in lexer:
        if word in (';', '&&', '||', '|', '&', '\n') or set(word) <= set(';&|()'):
            out.append(command)
            command = []
        elif word in SHELL_KEYWORDS and not command:
            continue
        else:
            command.append(word)
    out.append(command)
    return [c for c in out if c]


def driver_commands(block):
    result = []
    for line_cmd in split_lines(block):
        for words in shell_commands(line_cmd):
            if words and os.path.basename(words[0]) == 'driver':
                result.append(words)
    return result


def split_lines(block):
    """The block cut into logical lines (a continuation stays with its line)."""
    out, cur = [], ''
    for line in block.split('\n'):
        cur += line + '\n'
        if not line.rstrip().endswith('\\'):
            out.append(cur)
            cur = ''
    if cur:
        out.append(cur)
    # A here-document's body stays with the line that opens it.
    merged, pending = [], None
    for piece in out:
        if pending is not None:
            pending[0] += piece
            if piece.strip() == pending[1]:
                merged.append(pending[0])
                pending = None
            continue
        m = re.search(r"<<-?\s*'?(\w+)'?", piece)
        if m:
            pending = [piece, m.group(1)]
        else:
            merged.append(piece)
    if pending is not None:
        merged.append(pending[0])
    return merged


def slug(heading):
    """A heading's anchor as the Markdown renderers make it."""
    s = heading.strip().lower()
    s = re.sub(r'[^\w\- ]', '', s)
    return s.replace(' ', '-')


def anchors(path):
    text = re.sub(r'^```.*?^```', '', read(path), flags=re.M | re.S)
    return {slug(h) for h in re.findall(r'^#+\s+(.*)$', text, re.M)}


def links(path):
    """(target, anchor) of every link of a page to a repository file."""
    text = re.sub(r'^```.*?^```', '', read(path), flags=re.M | re.S)
    text = re.sub(r'`[^`\n]*`', '', text)
    for target in re.findall(r'\]\(([^)\s]+)\)', text):
        if re.match(r'^[a-z]+:', target):
            continue
        file, _, anchor = target.partition('#')
        yield (os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path), anchor


def readme_rows():
    """{algorithm: (link target, command)} of the README's table."""
    rows = {}
    with open(README) as f:
        for line in f:
            m = re.match(r'^\|\s*\[(\w+)\]\(([^)]+)\)\s*\|.*\|\s*`([^`]*)`\s*\|\s*$', line)
            if m:
                rows[m.group(1)] = (m.group(2), m.group(3))
    return rows


def algorithms():
    """Every registered algorithm: those the usage lists and those of the
    README's table that the driver knows (the internal ones the usage
    hides)."""
    _, listed = driver_help()
    hidden = [a for a in readme_rows() if a not in listed and algo_help(a) is not None]
    return sorted(set(listed) | set(hidden))


@unittest.skipUnless(os.access(DRIVER, os.X_OK), 'no built driver at ' + DRIVER)
class Docs(unittest.TestCase):
    def test_every_algorithm_has_a_readme_row_linking_its_page(self):
        _, algos = driver_help()
        self.assertGreater(len(algos), 20, algos)
        rows = readme_rows()
        for algo in algos:
            with self.subTest(algo=algo):
                self.assertIn(algo, rows, 'README.md: no table row for ' + algo)
                target, anchor = rows[algo][0].partition('#')[::2]
                page = os.path.join(TOP, target)
                self.assertTrue(target.startswith('docs/') and os.path.isfile(page), rows[algo][0])
                self.assertIn(anchor, anchors(page), rows[algo][0])

    def test_links_resolve(self):
        for page in [README] + DOCS:
            for target, anchor in links(page):
                with self.subTest(page=os.path.relpath(page, TOP), target=target):
                    self.assertTrue(os.path.exists(target), 'no file ' + target)
                    if anchor and target.endswith('.md'):
                        self.assertIn(anchor, anchors(target), 'no heading #' + anchor)

    def test_every_page_opens_with_its_workflow(self):
        self.assertGreaterEqual(len(DOCS), 10)
        for page in DOCS:
            head = read(page).split('\n## ', 1)[0]
            with self.subTest(page=os.path.basename(page)):
                commands = [c for b in code_blocks(head) for c in driver_commands(b)]
                self.assertTrue(commands, 'no command block before the first section')
                self.assertTrue(kit_blocks(head), 'no block before the first section names the kit (%s), so none '
                                'runs on it' % KIT_FROM_TOP)

    def test_every_page_links_the_inputs_checklist_near_its_top(self):
        # A newcomer lands on any page: what the inputs must be is one click away.
        self.assertIn('\n## Before you start\n', read(README))
        for page in DOCS:
            with self.subTest(page=os.path.basename(page)):
                head = read(page).split('\n')[:6]
                self.assertTrue(any('../README.md#before-you-start' in line for line in head),
                                'no link to the README\'s "Before you start" in the first lines')

    def test_commands_name_only_options_the_driver_has(self):
        blocks = [(os.path.basename(p), b) for p in DOCS for b in code_blocks(read(p))]
        blocks += [('README.md table', cmd) for _, cmd in readme_rows().values()]
        count = 0
        for where, block in blocks:
            for words in driver_commands(block):
                count += 1
                with self.subTest(where=where, command=' '.join(words)[:120]):
                    self.assertEqual(command_problems(words), [])
        self.assertGreater(count, 40)

    def test_a_made_up_option_is_caught(self):
        block = ('DATA=x\nbuild/driver -t 2 --madeup_driver_option 1 -r $DATA/ref.fa -i in.bam \\\n'
                 '    --algo Dedup --score_info s.txt.gz --madeup_dedup_option out.bam \\\n'
                 '    --algo Genotyper --merge_all out.vcf.gz\n'
                 'for s in a b; do build/driver --shard $s --algo QualCal -z x; done\n'
                 "cat > p.json <<'EOF'\nbuild/driver --not_a_command\nEOF\n")
        commands = driver_commands(block)
        self.assertEqual(len(commands), 2, commands)
        self.assertEqual(command_problems(commands[0]),
                         ['--madeup_driver_option is not an option of driver',
                          '--madeup_dedup_option is not an option of Dedup',
                          '--merge_all is not an option of Genotyper'])
        self.assertEqual(command_problems(commands[1]), ['-z is not an option of QualCal'])
        self.assertEqual(command_problems(['driver', '--algo', 'NoSuchAlgo', 'out']),
                         ['unknown algorithm NoSuchAlgo'])

    def test_every_block_runs_pasted_alone(self):
        for page in [README] + DOCS:
            for i, block in enumerate(code_blocks(read(page))):
                with self.subTest(page=os.path.basename(page), block=i):
                    self.assertEqual(block_problems(block), [], block[:300])
        # The workflow's rules: every driver command gives the job's threads.
        rules = re.findall(r'^rule (\w+):\n(.*?)(?=^rule |\Z)', read(SNAKEFILE), re.M | re.S)
        self.assertGreaterEqual(len(rules), 8)
        for name, body in rules:
            shell = ''.join(re.findall(r'"([^"]*)"', body.split('shell:', 1)[1])) if 'shell:' in body else ''
            if 'driver' in shell.lower():
                with self.subTest(rule=name):
                    self.assertIn('-t {threads}', shell)

    def test_a_block_that_cannot_run_alone_is_caught(self):
        block = ('DATA=../shared/bench/data-small\nbuild/driver -i in.bam --algo LocusCollector out/score.txt.gz\n'
                 'mkdir -p out\nbuild/driver --thread_count 2 --algo Dedup --merge out/m.txt a b\n'
                 'build/driver --help\nbuild/driver -h --algo Dedup\nbuild/driver [driver options] --algo NAME\n')
        self.assertEqual(block_problems(block), ['no -t: build/driver -i in.bam --algo LocusCollector out/score.txt.gz',
                                                 'writes out/ without mkdir -p out first'])
        # A kit block that lost its first line would be taken for a
        # fragment and run by no test; a fragment names the reader's files.
        lost = ['uses $DATA or out/ but names no kit (../shared/bench/data-small): no test would run it']
        for case, want in [('mkdir -p out\nbuild/driver -t 2 -i $DATA/in.bam --algo ReadWriter out/a.bam\n', lost),
                           ('build/driver -t 2 -i ${DATA}/in.bam --algo ReadWriter a.bam\n', lost),
                           ('build/driver -t 8 -r ref.fa -i in.bam --algo ReadWriter out.bam\n', [])]:
            with self.subTest(block=case):
                self.assertEqual(block_problems(case), want)

    def test_option_tables_match_the_parsers(self):
        tables = option_tables({os.path.relpath(p, TOP): read(p) for p in [README] + DOCS})
        owners = [None] + algorithms()
        for owner in owners:
            with self.subTest(parser=owner or 'driver'):
                found = tables.get(owner, [])
                self.assertEqual(len(found), 1, 'want one "Options of %s" section, found %s' %
                                 (owner or 'the driver', [p for p, _ in found]))
                page, rows = found[0]
                self.assertEqual(table_problems(parser_table(owner), rows), [], page)
        self.assertEqual(sorted(set(tables) - set(owners)), [], 'option tables of no algorithm')

    def test_the_readme_lists_a_first_runs_options_from_the_page(self):
        # The README keeps a short list of driver options; the page keeps them all.
        usage = read(README).split('\n## Usage\n', 1)[1].split('\n## ', 1)[0]
        self.assertIn('](docs/driver-options.md)', usage)
        listed = re.findall(r'^- `(--?\w+)( [^`]+)?`', usage, re.M)
        self.assertTrue(listed, "no list of driver options in the README's Usage")
        page = os.path.relpath(DRIVER_OPTIONS_PAGE, TOP)
        rows = {w: value for words, value, _ in option_tables({page: read(DRIVER_OPTIONS_PAGE)})[None][0][1]
                for w in words}
        for option, value in listed:
            with self.subTest(option=option):
                self.assertIn(option, rows, 'no row on ' + page)
                self.assertEqual(bool(value), rows[option] not in NO_VALUE,
                                 'value: %r, row: %r' % (value, rows[option]))

    def test_a_drifted_table_is_caught(self):
        page = ('## Options of Dedup\n\n'
                '| Option | Value | Default | Range | Meaning |\n|---|---|---|---|---|\n'
                '| `--rmdup` | N | | | |\n'
                '| `--madeup_option` | \u2014 | | | |\n'
                '| `-m`, `--metrics` | FILE | | | a \\| in a cell |\n'
                '| `--metrics` | FILE | | | |\n'
                '\nText after the table.\n| `--fun` | X | | | not a row: the table has ended |\n')
        rows = option_tables({'page': page})['Dedup'][0][1]
        problems = table_problems(parser_table('Dedup'), rows)
        self.assertEqual(problems[:4], ['line 5: --rmdup takes no value',
                                        'line 6: --madeup_option is not an option of the parser',
                                        'line 7: -m is not the short form of metrics',
                                        'line 8: --metrics has a second row'])
        self.assertIn('--score_info has no row', problems)
        self.assertIn('--fun has no row', problems)
        self.assertNotIn('--rmdup has no row', problems)


def warning_phrases(err):
    """The words each warning of a run's report leads with: after
    "Warning: " and the algorithm's name, up to the first ':', '!', ')', ';'
    or ','. The thread-count warning is the machine's, not the page's."""
    phrases = set()
    for line in err.splitlines():
        m = re.search(r'Warning: (?:\w+: )?([^:!);,]+)', line)
        if m and '(its CPU affinity)' not in line:
            phrases.add(m.group(1).strip())
    return phrases


FENCE = re.compile(r'^```([^\n]*)\n(.*?)^```[ \t]*$', re.M | re.S)


def kit_blocks(text):
    """The command blocks of a page that run on the kit, in page order:
    [(line, block, said)]. A ```sh block runs on the kit when it names the
    kit's folder (../shared/bench/data-small); the others are fragments to
    adapt, which name the reader's files (ref.fa, in.bam, a cluster's
    folders) and are checked for their options alone (block_problems
    refuses one that uses the kit's $DATA or out/ without naming the kit,
    so a kit block that lost its first line is not left out unseen); of
    those, the driver commands that read the repository's examples/ run
    too (example_commands). `said` are the texts the page says the
    block's runs print (run_claims)."""
    fences = list(FENCE.finditer(text))
    found = []
    for i, m in enumerate(fences):
        if m.group(1).strip() != 'sh' or KIT_FROM_TOP not in m.group(2):
            continue
        after = text[m.end():fences[i + 1].start() if i + 1 < len(fences) else len(text)]
        found.append((text.count('\n', 0, m.start()) + 1, m.group(2), run_claims(after)))
    return found


def run_claims(after):
    """The texts the prose after a block (up to the next block or heading,
    tables left out) says its runs print: those in double quotes of each
    paragraph that opens with "On the kit", the pages' words for what the
    kit's runs show. Other paragraphs may quote messages the page explains
    (a refusal, a line of another run), and a code span's double quotes
    (`sh "$1"`) are part of a command, not a printed text."""
    after = re.split(r'^#+\s', after, maxsplit=1, flags=re.M)[0]
    prose = '\n'.join(line for line in after.split('\n') if not line.lstrip().startswith('|'))
    said = []
    for paragraph in re.split(r'\n\s*\n', prose):
        if paragraph.strip().startswith('On the kit'):
            words = re.sub(r'`[^`]*`', '', paragraph)
            said += [' '.join(q.split()) for q in re.findall(r'"([^"]+)"', words)]
    return said


# The options whose values are files a driver command reads.
READ_OPTIONS = {'-r', '--reference', '-i', '--input'}


def example_commands(text):
    """The driver commands of a page's fragment blocks (```sh blocks that
    do not name the kit) that run as pasted from the repository's top
    folder: those whose -r or -i names a file of the repository's
    examples/ (examples/ref.fa, examples/sample.bam), so a user may paste
    them as they stand; a name there that is no file (a slip) fails the
    run, it does not make the command a fragment. [(line, command)], in
    page order; a command reading the reader's files (-r ref.fa) is a
    fragment to adapt."""
    found = []
    for m in FENCE.finditer(text):
        if m.group(1).strip() != 'sh' or KIT_FROM_TOP in m.group(2):
            continue
        line = text.count('\n', 0, m.start(2)) + 1
        for piece in split_lines(m.group(2)):
            commands = shell_commands(piece)
            if len(commands) == 1 and os.path.basename(commands[0][0]) == 'driver':
                words = commands[0]
                files = [words[i + 1] for i, w in enumerate(words[:-1]) if w in READ_OPTIONS]
                if any(f.startswith('examples/') for f in files):
                    found.append((line, piece.strip()))
            line += piece.count('\n')
    return found


def scratch_top(scratch, name):
    """A folder laid out like the repository's top (build/, examples/), with
    the kit beside it at ../shared/bench/data-small."""
    kit = os.path.join(scratch, 'shared', 'bench', 'data-small')
    if not os.path.lexists(kit):
        os.makedirs(os.path.dirname(kit))
        os.symlink(os.path.realpath(KIT), kit)
    top = os.path.join(scratch, name)
    os.mkdir(top)
    os.symlink(BUILD, os.path.join(top, 'build'))
    os.symlink(os.path.join(TOP, 'examples'), os.path.join(top, 'examples'))
    return top


def run_page(text, top, spoken):
    """Runs a page's kit blocks and the commands of its other blocks that
    read the repository's examples/ (example_commands) in page order in
    `top`, each as a user pastes it (bash, stopping at a failed command),
    and returns [(line, problems)] of those run: a status other than 0 (the
    page's later blocks are then not run: they may need its outputs), a
    warning that neither the page nor `spoken` (the troubleshooting page)
    speaks of, a text the page says the block's runs print that they do
    not print."""
    results = []
    runs = kit_blocks(text) + [(line, command, []) for line, command in example_commands(text)]
    for line, block, said in sorted(runs, key=lambda run: run[0]):
        p = subprocess.run(['bash', '-euo', 'pipefail', '-c', block], cwd=top, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True)
        problems = []
        if p.returncode != 0:
            problems.append('status %d:\n%s' % (p.returncode, p.stderr[-3000:]))
        unsaid = sorted(w for w in warning_phrases(p.stderr) if w not in text and w not in spoken)
        if unsaid:
            problems.append('warnings that neither the page nor troubleshooting.md speaks of: %s' % unsaid)
        printed = ' '.join((p.stdout + p.stderr).split())
        unprinted = [q for q in said if q not in printed]
        if unprinted:
            problems.append('texts the page says the run prints and it does not: %s' % unprinted)
        results.append((line, problems))
        if p.returncode != 0:
            break
    return results


def require_kit(test):
    if not os.path.isdir(KIT):
        if os.environ.get('TV_REQUIRE_KIT') == '1':
            test.fail('no bench kit at %s (TV_REQUIRE_KIT=1)' % KIT)
        test.skipTest('no bench kit at ' + KIT)


@unittest.skipUnless(os.access(DRIVER, os.X_OK), 'no built driver at ' + DRIVER)
class Workflows(unittest.TestCase):
    def test_warning_phrases(self):
        err = ('positive training data size 112 (Warning: too few training variant sites!)\n'
               'Warning: VarCal: the negative training set is empty: no site (of 112) scores below ...\n'
               'Warning: -t 4 is more than the 2 processors this run may use (its CPU affinity)\n')
        self.assertEqual(warning_phrases(err), {'too few training variant sites',
                                                'the negative training set is empty'})

    def test_workflows_run_on_the_kit(self):
        """Every kit block of README.md and docs/ and every command of the
        other blocks that reads the repository's examples/, run page by
        page as a user pastes them from the repository's top folder, ends
        with status 0, every warning it prints is one the page or the
        troubleshooting page speaks of, and every text the page says it
        prints (an "On the kit" paragraph after it) is printed."""
        require_kit(self)
        spoken = read(os.path.join(TOP, 'docs', 'troubleshooting.md'))
        with tempfile.TemporaryDirectory() as scratch:
            for page in [README] + DOCS:
                name = os.path.basename(page)
                top = scratch_top(scratch, name)
                for line, problems in run_page(read(page), top, spoken):
                    with self.subTest(page=name, line=line):
                        self.assertEqual(problems, [])
                shutil.rmtree(top)

    def test_a_later_block_that_fails_is_caught(self):
        # The second block, under a later heading, reads the first's output
        # and names a TNcnv table no step wrote (status 1); the third is not
        # run after it, the fragment not at all. The odd page's warning (its
        # words held apart, so the page does not speak of it) and quoted
        # text are the checks' own.
        require_kit(self)
        page = textwrap.dedent('''\
            # A page

            ```sh
            DATA=../shared/bench/data-small
            mkdir -p out
            build/driver -t 1 -r $DATA/ref.fa -i $DATA/normal.bam --interval chr1:1-20000 --algo ReadWriter out/n.bam
            ```

            On the kit the run prints "reads:" and "algo: ReadWriter".

            | Table | "not a line of the run" |

            ## Tumor and normal

            ```sh
            DATA=../shared/bench/data-small
            mkdir -p out
            samtools quickcheck out/n.bam
            build/driver -t 1 -r $DATA/ref.fa -i out/n.bam -i $DATA/tumor.bam --interval $DATA/targets.bed \\
                --algo TNcnv --tumor_sample TUMOR --normal_sample NORMAL \\
                --tan_normal out/tumor.tn.tsv --cnv out/tumor.seg out/allelic
            ```

            ```sh
            DATA=../shared/bench/data-small
            echo never run
            ```

            ```sh
            build/driver -t 8 -r ref.fa -i in.bam --algo ReadWriter out.bam
            ```
            ''')
        # A block's odd warning (its words held apart, so the page does not
        # speak of it) and the quoted text of its "On the kit" paragraph are
        # the checks' own; a code span's quotes and a message the next
        # paragraph explains are not the run's. Of the fragment, the driver
        # commands that read the repository's examples/ run as pasted, the
        # one with a slip in a name failing; the others are not run.
        odd = textwrap.dedent('''\
            ```sh
            DATA=../shared/bench/data-small
            echo "Warning: Dedup: a line no" "page speaks of" >&2
            ```
            On the kit it prints "a line the run does not print", not `sh "$1"`.

            A part out of order is refused ("partial file b starts at chr1:387").

            ```sh
            build/driver --help
            build/driver -t 8 -r ref.fa -i in.bam --algo ReadWriter out.bam
            build/driver -t 1 -r examples/ref.fa -i examples/sample.bam --algo ReadWriter copy.bam
            build/driver -t 1 -r examples/ref.fa -i examples/sampel.bam \\
                --algo ReadWriter copy.bam
            build/driver -t 1 -r examples/ref.fa -i examples/sample.bam --algo ReadWriter never.bam
            ```
            ''')
        self.assertEqual([line for line, _, _ in kit_blocks(page)], [3, 15, 24])
        self.assertEqual(example_commands(page), [])
        self.assertEqual([line for line, _ in example_commands(odd)], [12, 13, 15])
        self.assertEqual(example_commands(odd)[1][1], 'build/driver -t 1 -r examples/ref.fa -i examples/sampel.bam '
                                                      '\\\n    --algo ReadWriter copy.bam')
        with tempfile.TemporaryDirectory() as scratch:
            results = run_page(page, scratch_top(scratch, 'top'), '')
            self.assertEqual([(line, len(problems)) for line, problems in results], [(3, 0), (15, 1)], results)
            self.assertIn('status 1:', results[1][1][0])
            self.assertIn('out/tumor.tn.tsv: No such file or directory', results[1][1][0])
            results = run_page(odd, scratch_top(scratch, 'odd'), '')
            self.assertEqual(results[0], (1, [
                "warnings that neither the page nor troubleshooting.md speaks of: ['a line no page speaks of']",
                "texts the page says the run prints and it does not: ['a line the run does not print']"]))
            self.assertEqual([(line, len(problems)) for line, problems in results], [(1, 2), (12, 0), (13, 1)],
                             results)
            self.assertIn('status 1:', results[2][1][0])
            self.assertIn('examples/sampel.bam', results[2][1][0])


if __name__ == '__main__':
    unittest.main(verbosity=2)
