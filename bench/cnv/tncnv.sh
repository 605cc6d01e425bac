#!/usr/bin/env bash
# TNcnv's pileup stage (the heterozygous sites of a tumor/normal pair over
# the kit's targets) beside the peer in the same run:
#   bcftools mpileup --threads T -a AD -f ref.fa -R targets.bed normal.bam
#   tumor.bam -Ou | bcftools view -Ou -o /dev/null
# Goal at 8 threads: TNcnv at most 0.5x its wall, peak RSS at most its.
# Each command runs REPEAT times (default 3), in turn; the median run is
# reported (wall, CPU, peak RSS), with TNcnv's timers ("fetch_ref",
# "initial_location", "find_interval") and the site counts.
# Without tumor.bam the kit's germline sample.bam stands in as the tumor.
# The tangent-normal table and segment file are the "CNV" algorithm's, made
# first (untimed): a panel of the normal and two subsampled copies of it
# under other sample names, then the tumor called against it.
#
#   bench/cnv/tncnv.sh DATA_DIR [THREADS...]     (default threads 8)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
data=${1:?usage: tncnv.sh DATA_DIR [THREADS...]}
shift
threads=("$@")
[ ${#threads[@]} -gt 0 ] || threads=(8)
tumor=$data/tumor.bam
[ -r "$tumor" ] || tumor=$data/sample.bam
normal=$data/normal.bam
ref=$data/ref.fa
targets=$data/targets.bed
sample_of() { samtools view -H "$1" | awk -F'\t' '/^@RG/ {for (i = 2; i <= NF; ++i) if ($i ~ /^SM:/) {print substr($i, 4); exit}}'; }
tname=$(sample_of "$tumor")
nname=$(sample_of "$normal")
bench_work tncnvbench
bench_driver
for s in 1 2; do
  samtools view -h -s "$s.7" "$normal" | sed -e "s/SM:$nname/SM:NORM$s/" -e "/^@RG/s/ID:/ID:n$s/" -e "s/RG:Z:/RG:Z:n$s/" |
    samtools view -b -o "$work/n$s.bam" - && samtools index "$work/n$s.bam"
done
"$driver" -t 8 -r "$ref" -i "$normal" -i "$work/n1.bam" -i "$work/n2.bam" --algo CNV --target "$targets" \
  --create_pon "$work/pon.h5" 2>"$work/cnv.log" || { cat "$work/cnv.log" >&2; exit 1; }
"$driver" -t 8 -r "$ref" -i "$tumor" --algo CNV --target "$targets" --pon "$work/pon.h5" "$work/tumor.seg" \
  2>"$work/cnv.log" || { cat "$work/cnv.log" >&2; exit 1; }
cp "$work/tumor.seg.tn.tsv" "$work/tan.tsv"

echo "tumor: $tumor ($tname), normal: $normal ($nname), targets: $(wc -l <"$targets")"
echo "load average: $(load_average)"

after_run() {
  [ "$1" != 0 ] || grep -E '^(fetch_ref|initial_location|find_interval|overall):' "$work/err" >"$work/timers" || true
}

for t in "${threads[@]}"; do
  echo "== threads $t"
  run_labelled "TNcnv -t $t" \
    "'$driver' -t $t -r '$ref' -i '$normal' -i '$tumor' --interval '$targets' --algo TNcnv --tumor_sample '$tname' --normal_sample '$nname' --tan_normal '$work/tan.tsv' --cnv '$work/tumor.seg' '$work/tn'" \
    "bcftools mpileup -a AD --threads $t" \
    "bcftools mpileup --threads $t -a AD -f '$ref' -R '$targets' '$normal' '$tumor' -Ou | bcftools view -Ou -o /dev/null"
  for k in "${!labels[@]}"; do
    printf '%-36s %s  (wall s, cpu s, rss MB)\n' "${labels[$k]}" "$(median_run "$k")"
  done
  ours=$(median_run 0 | cut -d' ' -f1)
  peer=$(median_run 1 | cut -d' ' -f1)
  printf '  TNcnv / bcftools: %.2f\n' "$(echo "$ours / $peer" | bc -l)"
  sed 's/^/  /' "$work/timers"
  echo "  sites: normal $(($(wc -l <"$work/tn_normal.het") - 1)), tumor $(($(wc -l <"$work/tn_tumor.het") - 1))"
done
