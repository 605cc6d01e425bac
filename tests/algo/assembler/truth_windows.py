#!/usr/bin/python3
"""Truth recovery of the assembly probe on a bench kit (ref.fa, truth.vcf.gz).

  truth_windows.py windows DATA [--ci]
      Prints the BED windows: +-150 bases around each cluster of truth
      records (records closer than 300 bases join one cluster, so no record
      sits on a window's edge), with the class "snp" or "indel" as a fourth
      column. --ci keeps every indel window and every fifth SNP window;
      --phased LEN only the windows whose heterozygous records start within
      LEN bases of each other (reads of LEN bases can phase them).
  truth_windows.py check DATA BED TSV
      Reads the probe's output for those windows and prints, per class, the
      windows and those in which both true haplotypes (bcftools consensus
      -H 1 and -H 2 of the truth sample) were output, then the same for
      the windows holding one truth record ("snp1", "indel1"); then every probe
      haplotype whose CIGAR fails the CIGAR checker ("bad cigar" lines), and
      every output haplotype equal to a true one whose events, normalised by
      bcftools norm -a, differ from the truth records it carries ("bad repr"
      lines), then "matched N": the output haplotypes equal to a true one.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cigar_check  # noqa: E402


def run(cmd, stdin=None):
    return subprocess.run(cmd, input=stdin, check=True, capture_output=True, text=True).stdout


def truth_records(data):
    out = run(["bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\t[%GT]\n", os.path.join(data, "truth.vcf.gz")])
    recs = []
    for line in out.splitlines():
        chrom, pos, ref, alt, gt = line.split("\t")
        recs.append((chrom, int(pos), ref, alt, gt))
    return recs


def windows(data, ci, phased=None):
    recs = truth_records(data)
    lengths = dict(l.split("\t")[:2] for l in open(os.path.join(data, "ref.fa.fai")))
    clusters = []
    for r in recs:
        end = r[1] - 1 + len(r[2])
        if clusters and clusters[-1][0] == r[0] and r[1] - 1 - clusters[-1][2] < 300:
            clusters[-1][2] = max(clusters[-1][2], end)
            clusters[-1][3].append(r)
        else:
            clusters.append([r[0], r[1] - 1, end, [r]])
    snp = 0
    lines = []
    for chrom, start, end, members in clusters:
        kind = "snp" if all(len(r[2]) == 1 and all(len(a) == 1 for a in r[3].split(",")) for r in members) else "indel"
        s, e = max(start - 150, 0), min(end + 150, int(lengths[chrom]))
        het = [r[1] for r in members if len(set(r[4].replace("|", "/").split("/"))) > 1]
        if phased is not None and het and max(het) - min(het) >= phased:
            continue
        if kind == "snp":
            snp += 1
            if ci and snp % 5 != 1:
                continue
        lines.append("%s\t%d\t%d\t%s\n" % (chrom, s, e, kind))
    sys.stdout.write("".join(lines))


def fasta(text):
    seqs, name = {}, None
    for line in text.splitlines():
        if line.startswith(">"):
            name = line[1:].split()[0]
            seqs[name] = []
        elif name:
            seqs[name].append(line.strip())
    return {k: "".join(v).upper() for k, v in seqs.items()}


def check(data, bed, tsv):
    ref_fa, truth = os.path.join(data, "ref.fa"), os.path.join(data, "truth.vcf.gz")
    wins = []
    for line in open(bed):
        f = line.split()
        wins.append((f[0], int(f[1]), int(f[2]), f[3]))
    with tempfile.TemporaryDirectory() as tmp:
        regions = os.path.join(tmp, "regions")
        with open(regions, "w") as r:
            for c, s, e, _ in wins:
                r.write("%s:%d-%d\n" % (c, s + 1, e))
        windows_fa = os.path.join(tmp, "w.fa")
        with open(windows_fa, "w") as w:
            w.write(run(["samtools", "faidx", ref_fa, "-r", regions]))
        refs = fasta(open(windows_fa).read())
        haps = [fasta(run(["bcftools", "consensus", "-s", "NA0001", "-H", h, "-f", windows_fa, truth]))
                for h in ("1", "2")]
    found = {}
    for line in open(tsv):
        label, bases, cigar, score, events = line.rstrip("\n").split("\t")
        found.setdefault(label, []).append((bases, cigar, events))
    stats = {"snp": [0, 0], "indel": [0, 0], "snp1": [0, 0], "indel1": [0, 0]}
    bad = []
    recs = truth_records(data)
    # Truth records normalised and atomised, by window, as (pos, ref, alt, gt).
    norm_truth = normalise(ref_fa, [(r[0], r[1], r[2], a, r[4]) for r in recs for a in r[3].split(",")])
    probe_events = []
    for c, s, e, kind in wins:
        key = "%s:%d-%d" % (c, s + 1, e)
        label = "%s:%d-%d" % (c, s, e)
        window = refs[key]
        out = found.get(label, [])
        bases = {b for b, _, _ in out}
        # Windows holding one truth record, also counted apart.
        single = sum(1 for r in recs if r[0] == c and s < r[1] <= e) == 1
        truth_haps = [haps[0][key], haps[1][key]]
        for k in (kind, kind + "1") if single else (kind,):
            stats[k][0] += 1
            stats[k][1] += all(t in bases for t in truth_haps)
        for b, cigar, events in out:
            # A haplotype standing for part of the window: CIGAR@start-stop
            # (0-based offsets in the window).
            first, span = 0, len(window)
            if "@" in cigar:
                cigar, where = cigar.split("@")
                first, last = (int(x) for x in where.split("-"))
                span = last - first
            verdict = cigar_check.check(window, first, cigar, b, span, len(window))
            if verdict != "ok":
                bad.append("cigar %s %s %s: %s" % (label, cigar, b, verdict))
            for which, t in enumerate(truth_haps):
                if b == t and events != ".":
                    for ev in events.split(","):
                        pos, alleles = ev.split(":")
                        r, a = alleles.split(">")
                        probe_events.append((c, int(pos), r, a, "%s/%d" % (label, which)))
                if b == t:
                    probe_events.append((c, 0, "", "", "%s/%d" % (label, which)))
    ours = {}
    for c, pos, r, a, tag in normalise(ref_fa, [p for p in probe_events if p[1] > 0]) + \
            [p for p in probe_events if p[1] == 0]:
        ours.setdefault(tag, set())
        if pos:
            ours[tag].add((c, pos, r, a))
    for tag, events in sorted(ours.items()):
        label, which = tag.rsplit("/", 1)
        c, span = label.split(":")
        s, e = (int(x) for x in span.split("-"))
        want = {(tc, tp, tr, ta) for tc, tp, tr, ta, gt in norm_truth
                if tc == c and s < tp <= e and gt.replace("/", "|").split("|")[int(which)] == "1"}
        if events != want:
            # Neighbouring substitutions may align as an insertion and a
            # deletion under the haplotype scoring: same bases, another
            # representation.
            bad.append("repr %s haplotype %s: ours %s truth %s" % (label, which, sorted(events), sorted(want)))
    for kind in ("snp", "indel", "snp1", "indel1"):
        print("%s %d %d" % (kind, stats[kind][0], stats[kind][1]))
    print("matched %d" % len(ours))
    for b in bad:
        print("bad " + b)


def normalise(ref_fa, records):
    """bcftools norm -a -f of (chrom, pos, ref, alt, tag) records; the tag
    travels in the ID column (or the GT column for truth records)."""
    if not records:
        return []
    lengths = [l.split("\t")[:2] for l in open(ref_fa + ".fai")]
    head = "##fileformat=VCFv4.2\n" + "".join("##contig=<ID=%s,length=%s>\n" % (c, n) for c, n in lengths)
    head += '##FORMAT=<ID=GT,Number=1,Type=String,Description="x">\n'
    head += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n"
    body = ""
    order = sorted(range(len(records)), key=lambda i: (records[i][0], records[i][1]))
    for i in order:
        c, pos, r, a, tag = records[i]
        body += "%s\t%d\tr%d\t%s\t%s\t.\t.\t.\tGT\t0|1\n" % (c, pos, i, r, a)
    out = run(["bcftools", "norm", "-a", "-f", ref_fa, "-"], stdin=head + body)
    res = []
    for line in out.splitlines():
        if line.startswith("#"):
            continue
        f = line.split("\t")
        i = int(f[2].split(";")[0][1:])
        res.append((f[0], int(f[1]), f[3], f[4], records[i][4]))
    return res


def main():
    if sys.argv[1] == "windows":
        opts = sys.argv[3:]
        phased = int(opts[opts.index("--phased") + 1]) if "--phased" in opts else None
        windows(sys.argv[2], "--ci" in opts, phased)
    elif sys.argv[1] == "check":
        check(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit("unknown command " + sys.argv[1])


if __name__ == "__main__":
    main()
