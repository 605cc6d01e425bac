#!/usr/bin/python3
"""Cuts the bundled example out of the benchmark kit's "small" data set.

    examples/make-example.py BENCH_DATA_DIR OUT_DIR

Writes ref.fa (+ .fai): the first 30 kb of chr1 and 20 kb of chr2 of the
kit's reference (real human sequence), and sample.bam (+ .bai): about a
third of the templates of the kit's sample.bam that lie wholly inside those
slices (chosen by a hash of the read name, so mates stay together), plus a
batch of read pairs without coordinates. Both read groups are kept. The
same reads go to sample.cram (+ .crai), written by samtools against ref.fa.

It also cuts the kit's truth.vcf.gz and dbsnp.vcf.gz to the slices
(truth.vcf.gz, dbsnp.vcf.gz, + .tbi: the resources of the recalibration of
the sample's calls) and then makes the tumor/normal pair below.

    examples/make-example.py --cram OUT_DIR

rewrites only sample.cram (+ .crai) from the sample.bam and ref.fa in OUT_DIR.

    examples/make-example.py --pair OUT_DIR

rewrites only the tumor/normal pair, simulated over the ref.fa in OUT_DIR
(no kit needed): reads of a small capture panel and of a somatic deletion's
breakpoints, aligned by bwa mem. The same ref.fa and tools give the same
records (a random generator of its own, integer arithmetic only):
    tumor.bam, normal.bam (+ .bai): read groups of samples TUMOR and NORMAL
    targets.bed: the panel's targets
    panel_counts.tsv: the read counts per target (padded by CNV's default
        250) of eight more normals, a table CNV takes with --coverage
    truth.somatic.vcf: what the tumor has that the normal has not: SNVs, a
        small deletion, a deletion of several kilobases (also a copy loss of
        its targets) and two more copies of one haplotype of chr2
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

SLICES = {"chr1": 30000, "chr2": 20000}
KEEP_PER_MILLE = 330
UNPLACED_PAIRS = 40
MARGIN = 400  # a mate must start this far before its slice's end


def kept_name(name):
    return int(hashlib.md5(name.encode()).hexdigest()[:8], 16) % 1000 < KEEP_PER_MILLE


def inside(bam, tid, pos, end=None):
    if tid < 0:
        return True
    limit = SLICES.get(bam.get_reference_name(tid))
    if limit is None:
        return False
    return (end if end is not None else pos + MARGIN) <= limit


def main(src_dir, out_dir):
    import pysam  # only the cut needs it, not the CRAM step

    os.makedirs(out_dir, exist_ok=True)
    fasta = pysam.FastaFile(os.path.join(src_dir, "ref.fa"))
    ref = os.path.join(out_dir, "ref.fa")
    with open(ref, "w") as out:
        for name, length in SLICES.items():
            seq = fasta.fetch(name, 0, length)
            out.write(">%s\n" % name)
            for i in range(0, length, 60):
                out.write(seq[i:i + 60] + "\n")
    pysam.faidx(ref)

    bam = pysam.AlignmentFile(os.path.join(src_dir, "sample.bam"))
    header = bam.header.to_dict()
    header["SQ"] = [{"SN": n, "LN": l} for n, l in SLICES.items()]
    header["PG"] = [pg for pg in header.get("PG", []) if pg.get("ID", "").startswith("bwa")]
    tids = {n: i for i, n in enumerate(SLICES)}
    unsorted = os.path.join(out_dir, "unsorted.bam")
    with pysam.AlignmentFile(unsorted, "wb", header=header) as out:
        for name in SLICES:
            for r in bam.fetch(name, 0, SLICES[name]):
                if not kept_name(r.query_name):
                    continue
                end = r.reference_end if not r.is_unmapped else r.reference_start + 1
                if not inside(bam, r.reference_id, r.reference_start, end):
                    continue
                if r.is_paired and not inside(bam, r.next_reference_id, r.next_reference_start):
                    continue
                a = pysam.AlignedSegment.from_dict(r.to_dict(), out.header)
                out.write(a)
        pairs = 0
        for r in bam.fetch("*"):
            if pairs >= UNPLACED_PAIRS:
                break
            out.write(pysam.AlignedSegment.from_dict(r.to_dict(), out.header))
            if r.is_read2:
                pairs += 1
    sample = os.path.join(out_dir, "sample.bam")
    subprocess.run(["samtools", "sort", "-l", "9", "-o", sample, unsorted], check=True)
    os.unlink(unsorted)
    subprocess.run(["samtools", "index", sample], check=True)
    write_cram(out_dir)
    for name in ("truth.vcf.gz", "dbsnp.vcf.gz"):
        cut_vcf(os.path.join(src_dir, name), os.path.join(out_dir, name))
    make_pair(out_dir)


def cut_vcf(src, out):
    """The records of `src` inside the slices, with the slices' contigs."""
    import pysam

    with pysam.VariantFile(src) as vcf:
        lines = [str(r) for r in vcf.header.records if r.key != "contig" and not r.key.startswith("bcftools")]
        lines += ["##contig=<ID=%s,length=%d>\n" % (n, l) for n, l in SLICES.items()]
        samples = "".join("\t" + s for s in vcf.header.samples)
        head = "\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO"])
        head += ("\tFORMAT" + samples) if samples else ""
        body = [str(r) for name, length in SLICES.items() for r in vcf.fetch(name, 0, length) if r.stop <= length]
    with tempfile.TemporaryDirectory() as tmp:
        plain = os.path.join(tmp, "cut.vcf")
        with open(plain, "w") as f:
            f.write("".join(lines) + head + "\n" + "".join(body))
        pysam.tabix_compress(plain, out, force=True)
    pysam.tabix_index(out, preset="vcf", force=True)


def write_cram(out_dir):
    """The reads of sample.bam as CRAM against ref.fa, with samtools' .crai.
    samtools finds the reference by its MD5 in a private cache
    (scripts/md5refs), so the file names no folder of this machine."""
    sample = os.path.join(out_dir, "sample.bam")
    cram = os.path.join(out_dir, "sample.cram")
    with tempfile.TemporaryDirectory() as tmp:
        header = subprocess.run(["samtools", "view", "--no-PG", "-H", sample], check=True, capture_output=True,
                                text=True).stdout
        tagged_header = os.path.join(tmp, "header.sam")
        with open(tagged_header, "w") as f:
            subprocess.run([os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "md5refs"),
                            os.path.join(out_dir, "ref.fa"), tmp], input=header, stdout=f, check=True, text=True)
        tagged = os.path.join(tmp, "tagged.bam")
        with open(tagged, "wb") as f:
            subprocess.run(["samtools", "reheader", "-P", tagged_header, sample], stdout=f, check=True)
        env = dict(os.environ, REF_PATH=os.path.join(tmp, "%s"), REF_CACHE=os.path.join(tmp, "%s"))
        # Written from inside OUT_DIR: the file's ID is the name it is given.
        subprocess.run(["samtools", "view", "-C", "--no-PG", "-o", "sample.cram", tagged], check=True, env=env,
                       cwd=out_dir)
    subprocess.run(["samtools", "index", cram], check=True)


# The tumor/normal pair: simulated over ref.fa, aligned by bwa mem.

PAIR_SEED = 170
READ_LEN = 100
DEPTH_PER_COPY = 7  # about the read depth one copy of the genome gives a target
DEEP_EFFICIENCY = 250  # % of the usual reads at every fourth target (the somatic sites') and the breakpoints
TARGET_STEP = 800  # padded targets (250 each side) stay apart
PADDING = 250
PANEL_NORMALS = 8
# Coverage bias by GC content, as capture shows: a sample's bias strength
# times the GC excess (%) of a target's window, in % of its reads. The panel's
# normals draw theirs from -3 to 3: the panel then varies mostly one way, and
# CNV keeps few eigen-samples to take out of the tumor (with noise alone it
# keeps nearly all, which take much of the tumor's own signal with them).
NORMAL_GC_BIAS, TUMOR_GC_BIAS = 1, 0
K = 19  # bwa's shortest seed: targets and breakpoints lie where every K-mer is unique
BASES = "ACGT"
COMPLEMENT = str.maketrans("ACGT", "TGCA")
# Base qualities from one 16-bit draw a base: below LOW_SHARE quality 11,
# wrong below LOW_ERRORS (8 %); otherwise quality 37, wrong for the
# HIGH_ERRORS draws above LOW_SHARE (0.02 %).
LOW_SHARE, LOW_ERRORS, HIGH_ERRORS = 983, 79, 13


class Rng:
    """splitmix64, drawn with integer arithmetic only: the same numbers on
    every Python and machine, so the same files."""

    MASK = (1 << 64) - 1

    def __init__(self, seed):
        self.state = seed

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & self.MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & self.MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & self.MASK
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n

    def other_base(self, base):
        return [b for b in BASES if b != base][self.below(3)]


def read_fasta(path):
    seqs, name = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith(">"):
                name = line[1:].split()[0]
                seqs[name] = []
            elif line:
                seqs[name].append(line.upper())
    return {n: "".join(parts) for n, parts in seqs.items()}


def revcomp(s):
    return s.translate(COMPLEMENT)[::-1]


class Haplotype:
    """One copy of a contig with variants applied: (0-based position, ref,
    alt) sorted and apart, an indel's first base shared as in VCF. `lift`
    maps a reference position to the copy's, None where the copy lost it."""

    def __init__(self, ref, variants):
        parts, self.pieces = [], []  # (ref start, ref end, copy start)
        at = hap = 0
        for pos, ref_allele, alt in variants:
            parts.append(ref[at:pos])
            self.pieces.append((at, pos, hap))
            hap += pos - at
            parts.append(alt)
            self.pieces.append((pos, pos + min(len(ref_allele), len(alt)), hap))
            hap += len(alt)
            at = pos + len(ref_allele)
        parts.append(ref[at:])
        self.pieces.append((at, len(ref), hap))
        self.seq = "".join(parts)

    def lift(self, pos):
        for start, end, hap in self.pieces:
            if start <= pos < end:
                return hap + pos - start
        return None


class Layout:
    """Where everything lies: targets, germline and somatic variants, the
    deletion and the gain, and the windows reads come from."""

    def __init__(self, seqs):
        self.seqs = seqs
        self.unique = self.unique_kmers()
        rng = Rng(PAIR_SEED)
        self.targets = self.choose_targets(rng)
        self.taken = {c: set() for c in seqs}
        self.germline = self.plan_germline(rng)  # contig -> (haplotype A, haplotype B)
        self.chr1, self.chr2 = list(seqs)[:2]
        self.deletion = self.plan_deletion()  # (contig, anchor, last deleted base), 0-based
        self.gain = self.chr2  # two more copies of haplotype A of the whole contig
        self.somatic = self.plan_somatic(rng)  # contig -> [(pos, ref, alt)] on haplotype A
        self.windows = self.plan_windows(rng)

    def unique_kmers(self):
        counts = {}
        for s in self.seqs.values():
            for strand in (s, revcomp(s)):
                for i in range(len(strand) - K + 1):
                    k = strand[i:i + K]
                    counts[k] = counts.get(k, 0) + 1
        return {k for k, n in counts.items() if n == 1}

    def is_unique(self, contig, start, end):
        seq = self.seqs[contig]
        return start >= 0 and end <= len(seq) and all(seq[i:i + K] in self.unique for i in range(start, end - K + 1))

    def choose_targets(self, rng):
        """[(contig, start, end, name)]: 120 to 180 bases each, at least
        TARGET_STEP apart, in unique sequence with their flanks."""
        targets = []
        for contig, seq in self.seqs.items():
            pos, n = 700, 0
            while pos + 180 + 700 <= len(seq):
                length = 120 + rng.below(61)
                if self.is_unique(contig, pos - 100, pos + length + 100):
                    n += 1
                    targets.append((contig, pos, pos + length, "%s_t%02d" % (contig, n)))
                    pos += TARGET_STEP + rng.below(150)
                else:
                    pos += 50
        return targets

    def targets_of(self, contig):
        return [t for t in self.targets if t[0] == contig]

    def snv(self, contig, at, rng):
        while any(abs(at - t) < 10 for t in self.taken[contig]):
            at += 7
        self.taken[contig].add(at)
        seq = self.seqs[contig]
        return (at, seq[at], rng.other_base(seq[at]))

    def plan_germline(self, rng):
        """One SNP near the middle of each target: heterozygous on either
        haplotype, every seventh homozygous."""
        germline = {c: ([], []) for c in self.seqs}
        for i, (contig, start, end, _) in enumerate(self.targets):
            v = self.snv(contig, (start + end) // 2 - 30 + rng.below(60), rng)
            if i % 7 == 3:
                germline[contig][0].append(v)
                germline[contig][1].append(v)
            else:
                germline[contig][i % 2].append(v)
        return germline

    def breakpoint(self, contig, near):
        """The position closest to `near` with unique sequence 150 bases
        around it, so that bwa places both parts of a split read."""
        for d in range(400):
            for pos in (near - d, near + d):
                if self.is_unique(contig, pos - 150, pos + 150):
                    return pos
        raise SystemExit("make-example.py: no unique breakpoint near %s:%d" % (contig, near))

    def plan_deletion(self):
        """Seven targets in the middle of chr1, on haplotype B."""
        t = self.targets_of(self.chr1)
        k = (len(t) - 7) // 2
        start = self.breakpoint(self.chr1, (t[k - 1][2] + t[k][1]) // 2)
        end = self.breakpoint(self.chr1, (t[k + 6][2] + t[k + 7][1]) // 2)
        return (self.chr1, start, end)

    def plan_somatic(self, rng):
        """Three SNVs and a deletion of four bases in chr1 targets a kilobase
        or more from the deletion, and an SNV in the gained chr2; all in deep
        targets."""
        somatic = {c: [] for c in self.seqs}
        deep = [t for i, t in enumerate(self.targets) if i % 4 == 2]
        _, a, b = self.deletion
        apart = [t for t in deep if t[0] == self.chr1 and (t[2] + 1000 < a or t[1] > b + 1000)]
        for t in apart[:3]:
            somatic[self.chr1].append(self.snv(self.chr1, (t[1] + t[2]) // 2 + 15, rng))
        # Left-aligned: the base before the deleted ones differs from the last
        # of them.
        t = apart[3]
        seq = self.seqs[self.chr1]
        pos = (t[1] + t[2]) // 2 + 20
        while seq[pos] == seq[pos + 4] or any(abs(pos - x) < 10 for x in self.taken[self.chr1]):
            pos += 1
        self.taken[self.chr1].add(pos)
        somatic[self.chr1].append((pos, seq[pos:pos + 5], seq[pos]))
        t = [t for t in deep if t[0] == self.chr2][1]
        somatic[self.chr2].append(self.snv(self.chr2, (t[1] + t[2]) // 2 + 15, rng))
        for c in somatic:
            somatic[c].sort()
        return somatic

    def plan_windows(self, rng):
        """(contig, start, end, efficiency %, GC excess %) of fragment
        centres: each target with 40 bases each side, and the deletion's two
        breakpoints."""
        windows = []
        for i, (c, s, e, _) in enumerate(self.targets):
            efficiency = 60 + rng.below(91)
            windows.append((c, s - 40, e + 40, DEEP_EFFICIENCY if i % 4 == 2 else efficiency))
        contig, a, b = self.deletion
        windows += [(contig, a - 250, a + 200, DEEP_EFFICIENCY), (contig, b - 200, b + 250, DEEP_EFFICIENCY)]
        return [w + (self.gc_excess(*w[:3]),) for w in sorted(windows)]

    def gc_excess(self, contig, start, end):
        bases = self.seqs[contig][start:end]
        return (bases.count("G") + bases.count("C")) * 100 // len(bases) - 45

    def copies(self, tumor):
        """The copies of the genome of the normal, or of the tumor: the
        somatic variants on A, the deletion on B, two more A of the gain."""
        def build(variants, cut=None):
            haps = {}
            for c, seq in self.seqs.items():
                vs = list(variants[c])
                if cut and cut[0] == c:
                    vs = [v for v in vs if not cut[1] <= v[0] <= cut[2]]
                    vs.append((cut[1], seq[cut[1]:cut[2] + 1], seq[cut[1]]))
                haps[c] = Haplotype(seq, sorted(vs))
            return haps

        if not tumor:
            return [(build({c: g[0] for c, g in self.germline.items()}), None),
                    (build({c: g[1] for c, g in self.germline.items()}), None)]
        a = build({c: g[0] + self.somatic[c] for c, g in self.germline.items()})
        b = build({c: g[1] for c, g in self.germline.items()}, self.deletion)
        return [(a, None), (b, None), (a, self.gain), (a, self.gain)]


def binomial_half(rng, n):
    return sum(rng.next() & 1 for _ in range(n))


def fragments(rng, copies, windows, gc_bias, scale=100):
    """(contig, copy, start, length) of each fragment: per window and copy
    (the copy only on its own contig when it names one) a binomial number
    around the depth; `scale` (%) is the sample's."""
    for contig, ws, we, efficiency, gc in windows:
        for haps, only in copies:
            trials = (2 * DEPTH_PER_COPY * (we - ws) * efficiency * scale * (100 + gc_bias * gc) //
                      (2 * READ_LEN * 1000000))
            for _ in range(binomial_half(rng, trials)):
                centre = ws + rng.below(we - ws)
                length = 200 + sum(rng.below(17) for _ in range(5))
                if only and only != contig:
                    continue
                hap = haps[contig]
                at = hap.lift(centre)
                if at is None:
                    continue
                yield contig, hap, min(max(0, at - length // 2), len(hap.seq) - length), length


def sequenced(rng, bases):
    """The read's bases with sequencing errors, and its qualities."""
    quals, out = [], []
    draw = 0
    for i, b in enumerate(bases):
        if i % 4 == 0:
            draw = rng.next()
        v = draw & 0xFFFF
        draw >>= 16
        wrong = v < LOW_ERRORS if v < LOW_SHARE else v - LOW_SHARE < HIGH_ERRORS
        quals.append("," if v < LOW_SHARE else "F")
        out.append(rng.other_base(b) if wrong else b)
    return "".join(out), "".join(quals)


def write_fastq(rng, prefix, copies, windows, gc_bias, tmp, name):
    with open(os.path.join(tmp, name + "_1.fq"), "w") as f1, open(os.path.join(tmp, name + "_2.fq"), "w") as f2:
        for n, (contig, hap, start, length) in enumerate(fragments(rng, copies, windows, gc_bias), 1):
            fragment = hap.seq[start:start + length]
            first, second = fragment[:READ_LEN], revcomp(fragment[-READ_LEN:])
            if rng.next() & 1:
                first, second = second, first
            for f, bases in ((f1, first), (f2, second)):
                seq, qual = sequenced(rng, bases)
                f.write("@%s%d\n%s\n+\n%s\n" % (prefix, n, seq, qual))


def panel_counts(layout):
    """Per padded target, the reads of PANEL_NORMALS normals simulated as
    the pair's normal is, counted where they fall on the reference."""
    rng = Rng(PAIR_SEED + 4)
    seqs = layout.seqs
    padded = [(c, max(0, s - PADDING), min(len(seqs[c]), e + PADDING), n) for c, s, e, n in layout.targets]
    plain = {c: Haplotype(seq, []) for c, seq in seqs.items()}
    columns = []
    for _ in range(PANEL_NORMALS):
        counts = [0] * len(padded)
        scale = 70 + rng.below(61)
        gc_bias = rng.below(7) - 3
        for contig, _, start, length in fragments(rng, [(plain, None), (plain, None)], layout.windows, gc_bias, scale):
            for read in (start, start + length - READ_LEN):
                for i, (c, ps, pe, _) in enumerate(padded):
                    if c == contig and read < pe and read + READ_LEN > ps:
                        counts[i] += 1
        columns.append(counts)
    return padded, columns


def align_pair(layout, out_dir):
    """tumor.bam and normal.bam (+ .bai): bwa mem in a scratch folder, named
    there by relative paths, so its @PG line is the same on every machine."""
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copy(os.path.join(out_dir, "ref.fa"), os.path.join(tmp, "ref.fa"))
        subprocess.run(["bwa", "index", "ref.fa"], cwd=tmp, check=True, capture_output=True)
        for n, (name, sample) in enumerate((("normal", "NORMAL"), ("tumor", "TUMOR"))):
            write_fastq(Rng(PAIR_SEED + 2 + n), name[0], layout.copies(name == "tumor"), layout.windows,
                        TUMOR_GC_BIAS if name == "tumor" else NORMAL_GC_BIAS, tmp, name)
            group = "@RG\\tID:%s\\tSM:%s\\tLB:%s\\tPL:ILLUMINA" % (name, sample, name)
            with open(os.path.join(tmp, name + ".sam"), "w") as sam:
                subprocess.run(["bwa", "mem", "-t", "2", "-K", "100000000", "-R", group, "ref.fa", name + "_1.fq",
                                name + "_2.fq"], cwd=tmp, check=True, stdout=sam, stderr=subprocess.DEVNULL)
            bam = os.path.abspath(os.path.join(out_dir, name + ".bam"))
            subprocess.run(["samtools", "sort", "--no-PG", "-l", "9", "-o", bam, name + ".sam"], cwd=tmp, check=True,
                           stderr=subprocess.DEVNULL)
            subprocess.run(["samtools", "index", bam], check=True)


def write_truth(layout, path):
    seqs = layout.seqs
    records = []
    for c in seqs:
        for pos, ref, alt in layout.somatic[c]:
            kind = "SNV" if len(ref) == len(alt) else "DEL"
            records.append((c, pos + 1, ref, alt, "SOMATIC;VARTYPE=%s" % kind))
    contig, a, b = layout.deletion
    records.append((contig, a + 1, seqs[contig][a], "<DEL>", "SOMATIC;SVTYPE=DEL;END=%d;SVLEN=-%d;CN=1" % (b + 1, b - a)))
    records.append((layout.gain, 1, seqs[layout.gain][0], "<DUP>",
                    "SOMATIC;SVTYPE=DUP;END=%d;SVLEN=%d;CN=4" % (len(seqs[layout.gain]), len(seqs[layout.gain]) - 1)))
    order = list(seqs)
    with open(path, "w") as f:
        f.write("##fileformat=VCFv4.2\n##source=make-example.py --pair\n")
        f.write("".join("##contig=<ID=%s,length=%d>\n" % (c, len(s)) for c, s in seqs.items()))
        f.write('##ALT=<ID=DEL,Description="Deletion">\n##ALT=<ID=DUP,Description="Duplication">\n')
        for key, number, kind, text in (
                ("SOMATIC", "0", "Flag", "In the tumor only"),
                ("VARTYPE", "1", "String", "SNV or DEL"),
                ("SVTYPE", "1", "String", "Structural variant type"),
                ("END", "1", "Integer", "Last position of the event"),
                ("SVLEN", "1", "Integer", "Length of the event"),
                ("CN", "1", "Integer", "Copies of the tumor over the event (the normal has 2)")):
            f.write('##INFO=<ID=%s,Number=%s,Type=%s,Description="%s">\n' % (key, number, kind, text))
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for c, pos, ref, alt, info in sorted(records, key=lambda r: (order.index(r[0]), r[1])):
            f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t%s\n" % (c, pos, ref, alt, info))


def make_pair(out_dir):
    layout = Layout(read_fasta(os.path.join(out_dir, "ref.fa")))
    align_pair(layout, out_dir)
    with open(os.path.join(out_dir, "targets.bed"), "w") as f:
        f.write("".join("%s\t%d\t%d\t%s\n" % t for t in layout.targets))
    padded, columns = panel_counts(layout)
    with open(os.path.join(out_dir, "panel_counts.tsv"), "w") as f:
        f.write("##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname")
        f.write("".join("\tPANEL%d" % (j + 1) for j in range(len(columns))) + "\n")
        for i, target in enumerate(padded):
            f.write("%s\t%d\t%d\t%s\t" % target + "\t".join(str(col[i]) for col in columns) + "\n")
    write_truth(layout, os.path.join(out_dir, "truth.somatic.vcf"))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--cram":
        write_cram(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "--pair":
        make_pair(sys.argv[2])
    elif len(sys.argv) == 3:
        main(sys.argv[1], sys.argv[2])
    else:
        sys.exit("usage: make-example.py BENCH_DATA_DIR OUT_DIR | make-example.py --cram OUT_DIR | "
                 "make-example.py --pair OUT_DIR")
