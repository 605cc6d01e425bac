#!/usr/bin/env bash
# The "CNV" algorithm on a benchmark kit against its peers, -t 8 (default),
# one after the other in the same run:
#   bench/cnv/run.sh DATA [THREADS]
# 1. Coverage of sample.bam over the kit's targets, unpadded: ours
#    (--create_coverage --target_padding 0, over the whole genome and with
#    --interval targets.bed) against mosdepth -n -x --by, samtools bedcov -c
#    and cnvkit coverage.
# 2. Panel plus call: ours builds a panel of normal.bam and two subsampled
#    copies of it under other sample names (a panel needs two normals or more)
#    and calls the tumor against it; cnvkit batch (amplicon method: targets
#    only, as ours) takes the tumor and normal.bam. The tumor is tumor.bam
#    when the kit has one, else sample.bam (then a germline sample without
#    somatic changes: every call is a false one).
# Prints wall seconds and peak RSS of each, and the target-level F1 of each
# side's calls against truth.somatic.cnv.bed (a target's truth is the event
# it overlaps, gain or loss; a call is the segment's "+"/"-" for ours and
# cnvkit's copy number above or below 2 in call.cns), with each of our
# misses named. Our segment breakpoints are then checked against cnvkit's
# circular binary segmentation (cnvkit segment -m cbs at our alpha, 0.01) of
# our own tangent-normalised values: equal breakpoints put our misses on
# the signal, not on our segmenter.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
data=$(cd "${1:?usage: bench/cnv/run.sh DATA [THREADS]}" && pwd)
threads=${2:-8}
driver=${TV_BUILD_DIR:-$top/build}/driver
[ -x "$driver" ] || { echo "build the driver first (scripts/build driver tv_cnv)" >&2; exit 1; }
work=$(mktemp -d /tmp/cnv_run_XXXXXX)
trap 'rm -rf "$work"' EXIT
tumor=$data/tumor.bam
[ -f "$tumor" ] || tumor=$data/sample.bam
echo "tumor: $tumor"
timed() {  # NAME COMMAND...: wall seconds and peak RSS
  local name=$1
  shift
  /usr/bin/time -f "$name %e s %M KiB" -o "$work/time" "$@" >"$work/$name.log" 2>&1 ||
    { cat "$work/$name.log" >&2; echo "$name failed" >&2; exit 1; }
  cat "$work/time"
}
timed ours_coverage "$driver" -t "$threads" -r "$data/ref.fa" -i "$data/sample.bam" --algo CNV \
  --target "$data/targets.bed" --target_padding 0 --create_coverage "$work/ours.tsv"
# The same counts with the traversal kept to the targets (--interval).
timed ours_coverage_interval "$driver" -t "$threads" -r "$data/ref.fa" -i "$data/sample.bam" \
  --interval "$data/targets.bed" --algo CNV --target "$data/targets.bed" --target_padding 0 \
  --create_coverage "$work/ours2.tsv"
cmp "$work/ours.tsv" "$work/ours2.tsv" || echo "the counts differ with --interval"
timed mosdepth mosdepth -t "$threads" -n -x --by "$data/targets.bed" "$work/mosdepth" "$data/sample.bam"
timed samtools_bedcov samtools bedcov -c "$data/targets.bed" "$data/sample.bam"
timed cnvkit_coverage cnvkit coverage -p "$threads" "$data/sample.bam" "$data/targets.bed" -o "$work/sample.cnn"

for s in 1 2; do
  samtools view -h -s "$s.7" "$data/normal.bam" | sed -e "s/SM:NORMAL/SM:NORM$s/" -e "s/normal_rg/n${s}_rg/g" |
    samtools view -b -o "$work/n$s.bam" - && samtools index "$work/n$s.bam"
done
start=$(date +%s.%N)
timed ours_panel "$driver" -t "$threads" -r "$data/ref.fa" -i "$data/normal.bam" -i "$work/n1.bam" -i "$work/n2.bam" \
  --algo CNV --target "$data/targets.bed" --create_pon "$work/pon.h5"
timed ours_call "$driver" -t "$threads" -r "$data/ref.fa" -i "$tumor" --algo CNV --target "$data/targets.bed" \
  --pon "$work/pon.h5" "$work/tumor.seg"
echo "ours_panel_and_call $(echo "$(date +%s.%N) - $start" | bc) s"
timed cnvkit_batch cnvkit batch "$tumor" --normal "$data/normal.bam" --targets "$data/targets.bed" \
  --fasta "$data/ref.fa" -m amplicon -p "$threads" --output-dir "$work/cnvkit"
/usr/bin/python3 - "$data" "$work/tumor.seg" "$work/cnvkit/$(basename "$tumor" .bam).call.cns" <<'PY'
import sys
data, ours, theirs = sys.argv[1:4]
def rows(path, skip):
    with open(path) as f:
        lines = [l.rstrip("\n").split("\t") for l in f if l.strip() and not l.startswith("#")]
    return lines[skip:]
targets = [(r[0], int(r[1]), int(r[2])) for r in rows(data + "/targets.bed", 0) if r[0] not in ("track", "browser")]
truth = [(r[0], int(r[1]), int(r[2]), 1 if float(r[5]) > 0 else -1) for r in rows(data + "/truth.somatic.cnv.bed", 0)]
# Ours: 1-based inclusive starts and ends.
oursSeg = [(r[1], int(r[2]) - 1, int(r[3]), {"+": 1, "-": -1}.get(r[6], 0)) for r in rows(ours, 1)]
head = rows(theirs, 0)[0]
cn = head.index("cn")
theirSeg = [(r[0], int(r[1]), int(r[2]), (int(r[cn]) > 2) - (int(r[cn]) < 2)) for r in rows(theirs, 1)]
def label(segs, t):
    for c, s, e, v in segs:
        if c == t[0] and s < t[2] and t[1] < e:
            return v
    return 0
for name, segs in (("ours", oursSeg), ("cnvkit", theirSeg)):
    tp = fp = fn = 0
    for t in targets:
        want, got = label(truth, t), label(segs, t)
        if got != 0 and got == want:
            tp += 1
        else:
            fp += got != 0
            fn += want != 0
    f1 = 2 * tp / (2 * tp + fp + fn) if tp else 0.0
    print(f"{name} target-level calls: tp {tp} fp {fp} fn {fn} F1 {f1:.3f}")
# Our misses: the target, the truth, and the segment that called it.
for t in targets:
    want, got = label(truth, t), label(oursSeg, t)
    if want != got:
        print("ours misses %s:%d-%d truth %+d call %+d" % (t[0], t[1], t[2], want, got))
PY
awk -F'\t' 'BEGIN { OFS = "\t"; print "chromosome", "start", "end", "gene", "depth", "log2", "weight" }
  NR > 1 { print $1, $2 - 1, $3, $4, 100, $5, 1 }' "$work/tumor.seg.tn.tsv" >"$work/ours.cnr"
cnvkit segment -m cbs -t 0.01 "$work/ours.cnr" -o "$work/ours.cns" >"$work/cbs.log" 2>&1 ||
  { cat "$work/cbs.log" >&2; echo "cnvkit segment failed" >&2; exit 1; }
/usr/bin/python3 - "$work/tumor.seg" "$work/ours.cns" <<'PY'
import sys
def ends(path, skip, chrom, end):
    with open(path) as f:
        rows = [l.rstrip("\n").split("\t") for l in f][skip:]
    return [(r[chrom], int(r[end])) for r in rows if r and r[0]]
ours, cbs = ends(sys.argv[1], 1, 1, 3), ends(sys.argv[2], 1, 0, 2)
print("segment ends on our tangent-normalised values: ours %d, cnvkit cbs %d, %s" %
      (len(ours), len(cbs), "equal" if ours == cbs else "differ: ours %s cnvkit %s" % (ours, cbs)))
PY
