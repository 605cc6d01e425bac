#!/usr/bin/env bash
# Somatic-caller benchmarks.
#
#   bench/onco/run.sh DATA_DIR
#     RAzizazuvizu's active-locus screen (the region steps after it are not
#     built yet, so a run is the screen) on DATA_DIR's tumor and normal BAMs
#     (tumor.bam, else sample.bam as the tumor) at -t 1 and -t 8, against
#     `bcftools mpileup -B -a AD -q 20 -Q 11 -f ref.fa TUMOR normal.bam` run as
#     8 region jobs at once (one per eighth of the genome), in one run:
#     REPEAT rounds (default 3), median wall, CPU and peak RSS of each, the
#     screen's "calc" and "tracker" timers, and the screen at -t 8 over the
#     pileup's wall (goal: at most 0.5).
set -euo pipefail
. "$(dirname "$0")/../lib.sh"

data=${1:?usage: bench/onco/run.sh DATA_DIR}
tumor=$data/tumor.bam
[ -f "$tumor" ] || tumor=$data/sample.bam
normal=$data/normal.bam
ref=$data/ref.fa
sample=$(samtools view -H "$tumor" | awk -F'\t' '/^@RG/ {for (i = 2; i <= NF; ++i) if ($i ~ /^SM:/) {print substr($i, 4); exit}}')
nsample=$(samtools view -H "$normal" | awk -F'\t' '/^@RG/ {for (i = 2; i <= NF; ++i) if ($i ~ /^SM:/) {print substr($i, 4); exit}}')

bench_work onco_bench
bench_driver

# Eight regions of equal length over the reference, for the pileup jobs.
awk '{print $1 "\t" $2}' "$ref.fai" >"$work/contigs"
awk -v n=8 '{len[NR] = $2; name[NR] = $1; total += $2} END {
  per = int((total + n - 1) / n); k = 0; left = per
  for (i = 1; i <= NR; ++i) {
    s = 0
    while (s < len[i]) {
      take = len[i] - s < left ? len[i] - s : left
      print name[i] ":" s + 1 "-" s + take > ("'"$work"'/region." k)
      s += take; left -= take
      if (left == 0) { ++k; left = per }
    }
  }
}' "$work/contigs"
pileup="for f in $work/region.*; do bcftools mpileup -B -a AD -q 20 -Q 11 -f $ref -R <(tr ':-' '\t\t' <\$f) \
  $tumor $normal -Ou -o $work/\$(basename \$f).bcf 2>/dev/null & done; wait"

screen() {
  echo "$driver -t $1 -r $ref -i $tumor -i $normal --algo RAzizazuvizu --tumor_sample $sample \
--normal_sample $nsample $work/out.t$1.vcf.gz"
}

timers=()
after_run() {
  if [ "$1" != 2 ]; then
    timers[$1]=$(awk '/^(calc|tracker):/ {printf "%s %s user ", $1, $4}' "$work/err")
  fi
}

echo "load before: $(load_average)"
run_labelled "screen -t 1" "$(screen 1)" "screen -t 8" "$(screen 8)" "bcftools mpileup x8" "$pileup"
echo "load after: $(load_average)"
printf '%-22s %8s %8s %8s\n' run wall cpu rssMB
for k in 0 1 2; do
  printf '%-22s %8s %8s %8s  %s\n' "${labels[$k]}" $(median_run "$k") "${timers[$k]:-}"
done
w8=$(median_run 1 | cut -d' ' -f1)
wp=$(median_run 2 | cut -d' ' -f1)
awk -v a="$w8" -v b="$wp" 'BEGIN {printf "screen -t 8 over the pileup: %.2f (goal: at most 0.50)\n", a / b}'
