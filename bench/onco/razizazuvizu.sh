#!/usr/bin/env bash
# Somatic-caller benchmarks.
#
#   bench/onco/razizazuvizu.sh DATA_DIR
#     RAzizazuvizu (the screen, then region assembly and trimming; the call
#     step after them is not built yet) on DATA_DIR's tumor and normal BAMs
#     (tumor.bam, else sample.bam as the tumor) at -t 1 and -t 8, against
#     `bcftools mpileup -B -a AD -q 20 -Q 11 -f ref.fa TUMOR normal.bam` run as
#     8 region jobs at once (one per eighth of the genome), in one run:
#     REPEAT rounds (default 3), median wall, CPU and peak RSS of each, the
#     screen's "calc" and "tracker" timers, the run at -t 8 over the
#     pileup's wall, and the assembly CPU per region ("assemble_region",
#     "fg_assemble", "trim_region" over the "clip_region" calls) against
#     Zozivezazo's on the tumor BAM alone at -t 8 (goal: at most 1.2).
set -euo pipefail
. "$(dirname "$0")/../lib.sh"

data=${1:?usage: bench/onco/razizazuvizu.sh DATA_DIR}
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
assembly=()
# CPU seconds per region of the assembly timers (their user and system time
# over the regions clipped).
per_region() {
  awk '/^(assemble_region|fg_assemble|trim_region):/ {cpu += $4 + $6}
       /^clip_region:/ {n = $2} END {if (n) printf "%.6f", cpu / n; else printf "0"}' "$work/err"
}
after_run() {
  if [ "$1" != 2 ]; then
    timers[$1]=$(awk '/^(calc|tracker):/ {printf "%s %s user ", $1, $4}' "$work/err")
  fi
  if [ "$1" = 1 ] || [ "$1" = 3 ]; then
    assembly[$1]=$(per_region)
  fi
}

echo "load before: $(load_average)"
zozi="$driver -t 8 -r $ref -i $tumor --algo Zozivezazo $work/zozi.vcf.gz"
run_labelled "RAzizazuvizu -t 1" "$(screen 1)" "RAzizazuvizu -t 8" "$(screen 8)" "bcftools mpileup x8" "$pileup" \
  "Zozivezazo -t 8 (tumor)" "$zozi"
echo "load after: $(load_average)"
printf '%-22s %8s %8s %8s\n' run wall cpu rssMB
for k in 0 1 2 3; do
  printf '%-22s %8s %8s %8s  %s\n' "${labels[$k]}" $(median_run "$k") "${timers[$k]:-}"
done
w8=$(median_run 1 | cut -d' ' -f1)
wp=$(median_run 2 | cut -d' ' -f1)
awk -v a="$w8" -v b="$wp" 'BEGIN {printf "RAzizazuvizu -t 8 over the pileup: %.2f\n", a / b}'
awk -v a="${assembly[1]}" -v b="${assembly[3]}" 'BEGIN {
  printf "assembly CPU per region: %.2f ms against Zozivezazo %.2f ms: %.2f (goal: at most 1.2)\n",
    1000 * a, 1000 * b, b > 0 ? a / b : 0}'
