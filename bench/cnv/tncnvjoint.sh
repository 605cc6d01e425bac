#!/usr/bin/env bash
# The whole TNcnv run (pileups, SNP segmentation, join, joint model, result
# tables) beside the peer's segmentation of the same tumor with its
# allele fractions, in the same run:
#   cnvkit segment -m cbs --vcf calls.vcf.gz -i TUMOR -n NORMAL tumor.cnr
# (calls.vcf.gz from `bcftools mpileup -a AD | bcftools call -mv` over both
# BAM files, tumor.cnr from `cnvkit batch` with the normal as its
# reference; both made before the timing, as are our own inputs: a panel
# of normal.bam, sample.bam and two subsampled copies of normal.bam with
# their own SM, and the tumor's copy-ratio call against it).
# Goal at 8 threads: TNcnv's wall at most the peer's, peak RSS at most its.
# Each command runs REPEAT times (default 3), in turn; the median run is
# reported (wall, CPU, peak RSS). The CPU shares of the run are found by
# difference: without reads (the tumor's .het file, so no pileup) and with
# chains of two draws and no merging (so hardly any MCMC).
# Accuracy: the segment overlapping most of truth.somatic.cnv.bed's first
# event (the chr2 arm gain), its copy-ratio and minor-fraction modes against
# the peer's log2 and BAF of its segment there.
#
#   bench/cnv/tncnvjoint.sh DATA_DIR [THREADS]     (default threads 8)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
data=${1:?usage: tncnvjoint.sh DATA_DIR [THREADS]}
t=${2:-8}
ref=$data/ref.fa
targets=$data/targets.bed
bench_work tncnvjoint
bench_driver

echo "data: $data, threads $t, load average: $(load_average)"
echo "== inputs (not timed)"
for n in 1 2; do
  samtools view -h -s $n.7 "$data/normal.bam" | sed -e "s/SM:NORMAL/SM:NORM$n/" -e "s/normal_rg/n${n}_rg/g" |
    samtools view -b -o "$work/n$n.bam" - && samtools index "$work/n$n.bam"
done
"$driver" -t "$t" -r "$ref" -i "$data/normal.bam" -i "$data/sample.bam" -i "$work/n1.bam" -i "$work/n2.bam" \
  --algo CNV --target "$targets" --create_pon "$work/pon.h5" 2>"$work/err"
"$driver" -t "$t" -r "$ref" -i "$data/tumor.bam" --algo CNV --target "$targets" --pon "$work/pon.h5" \
  "$work/tumor.seg" 2>"$work/err"
bcftools mpileup --threads "$t" -a AD -f "$ref" -R "$targets" "$data/normal.bam" "$data/tumor.bam" -Ou 2>/dev/null |
  bcftools call -mv -Oz -o "$work/calls.vcf.gz" 2>/dev/null
(cd "$work" && cnvkit batch "$data/tumor.bam" --normal "$data/normal.bam" --targets "$targets" --fasta "$ref" \
  -p "$t" --output-dir "$work/cnvkit" >/dev/null 2>&1)

ours="'$driver' -t $t -r '$ref' -i '$data/normal.bam' -i '$data/tumor.bam' --interval '$targets' --algo TNcnv --tumor_sample TUMOR --normal_sample NORMAL --tan_normal '$work/tumor.seg.tn.tsv' --cnv '$work/tumor.seg'"
nopileup="'$driver' -t $t -r '$ref' --interval '$targets' --algo TNcnv --tumor_sample TUMOR --normal_sample NORMAL --tan_normal '$work/tumor.seg.tn.tsv' --cnv '$work/tumor.seg' --tumor_het '$work/tn_tumor.het'"
short="--num_copyratio_samples 2 --num_copyratio_burnin 1 --num_allelefraction_samples 2 --num_allelefraction_burnin 1 --segment_merging_iter 0"
peer="cnvkit segment -m cbs --vcf '$work/calls.vcf.gz' -i TUMOR -n NORMAL -o '$work/peer.cns' '$work/cnvkit/tumor.cnr'"
echo "== timed"
run_labelled "TNcnv -t $t" "$ours '$work/tn'" \
  "cnvkit segment -m cbs" "$peer" \
  "TNcnv, no pileup" "$nopileup '$work/np'" \
  "TNcnv, short chains" "$ours $short '$work/sc'"
for k in "${!labels[@]}"; do
  printf '%-28s %s  (wall s, cpu s, rss MB)\n' "${labels[$k]}" "$(median_run "$k")"
done
wall() { median_run "$1" | cut -d' ' -f1; }
printf '  TNcnv / cnvkit segment: %.2f\n' "$(echo "$(wall 0) / $(wall 1)" | bc -l)"
cpu() { median_run "$1" | cut -d' ' -f2; }
# By CPU time, which load on the machine inflates less than wall time.
printf '  CPU shares of the TNcnv run: pileup %.0f %%, MCMC %.0f %%, the rest (SNP segmentation, join, inputs) %.0f %%\n' \
  "$(echo "100 * ($(cpu 0) - $(cpu 2)) / $(cpu 0)" | bc -l)" \
  "$(echo "100 * ($(cpu 0) - $(cpu 3)) / $(cpu 0)" | bc -l)" \
  "$(echo "100 - 100 * (2 * $(cpu 0) - $(cpu 2) - $(cpu 3)) / $(cpu 0)" | bc -l)"

echo "== accuracy at the truth's first event (truth log2 0.485, minor fraction 0.357)"
/usr/bin/python3 - "$data/truth.somatic.cnv.bed" "$work/tn.seg" "$work/peer.cns" <<'EOF'
import sys
truth = [l.split('\t') for l in open(sys.argv[1]) if not l.startswith('#') and l.strip()][0]
chrom, start, end = truth[0], int(truth[1]), int(truth[2])
def best(path, cols):
    rows = [l.rstrip('\n').split('\t') for l in open(path)]
    head, rows = rows[0], rows[1:]
    ix = {n: i for i, n in enumerate(head)}
    over = lambda r: min(int(r[ix[cols[1]]]), end) - max(int(r[ix[cols[0]]]), start) if r[ix[cols[2]]] == chrom else 0
    r = max(rows, key=over)
    return r, ix
r, ix = best(sys.argv[2], ('Start', 'End', 'Chromosome'))
print('ours:   %s:%s-%s copy ratio %s, minor fraction %s' % (r[ix['Chromosome']], r[ix['Start']], r[ix['End']],
      r[ix['Segment_Mean_Post_Mode']], r[ix['MAF_Post_Mode']]))
r, ix = best(sys.argv[3], ('start', 'end', 'chromosome'))
baf = float(r[ix['baf']]) if 'baf' in ix and r[ix['baf']] else float('nan')
print('cnvkit: %s:%s-%s log2 %s, baf %.4f (minor %.4f)' % (r[ix['chromosome']], r[ix['start']], r[ix['end']],
      r[ix['log2']], baf, min(baf, 1 - baf)))
EOF
# Where each side puts copy-neutral targets: the median log2 value of the
# targets outside every truth event, in our tangent-normalised table (its
# values are centred on the median of all targets, gained ones included)
# and in cnvkit's tumor.cnr.
/usr/bin/python3 - "$data/truth.somatic.cnv.bed" "$work/tumor.seg.tn.tsv" "$work/cnvkit/tumor.cnr" <<'EOF'
import statistics, sys
events = [l.split('\t')[:3] for l in open(sys.argv[1]) if not l.startswith('#') and l.strip()]
def neutral(path, chrom, start, end, value, one_based):
    rows = [l.rstrip('\n').split('\t') for l in open(path)]
    head, rows = rows[0], rows[1:]
    ix = {n: i for i, n in enumerate(head)}
    kept = []
    for r in rows:
        c, s, e = r[ix[chrom]], int(r[ix[start]]) - one_based, int(r[ix[end]])
        if not any(c == ev[0] and s < int(ev[2]) and int(ev[1]) < e for ev in events):
            kept.append(float(r[ix[value]] if value in ix else r[-1]))
    return statistics.median(kept)
print('neutral targets: ours %.3f, cnvkit %.3f (median log2)' % (
    neutral(sys.argv[2], 'contig', 'start', 'stop', None, 1), neutral(sys.argv[3], 'chromosome', 'start', 'end', 'log2', 0)))
EOF
