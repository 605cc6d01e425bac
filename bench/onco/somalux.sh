#!/usr/bin/env bash
# Somalux against RAzizazuvizu.
#
#   bench/onco/somalux.sh DATA_DIR [THREADS]    (default 8 threads)
#     On DATA_DIR's tumor.bam (else sample.bam) and normal.bam with its dbsnp.vcf.gz, in one
#     run, REPEAT rounds (default 3) in turn: RAzizazuvizu, Somalux with
#     `--disable_detector sv`, and Somalux with `--disable_detector sv
#     --syn_mode`. Median wall, CPU and peak RSS of each, Somalux's wall
#     over RAzizazuvizu's (goal: at most 1.05), the syn run's beside it, and
#     the PASS SNV and indel recall of each at truth AF >= 0.2 (score-vcf
#     --min-af 0.2 on truth.somatic.vcf.gz) when score-vcf is there, and
#     the share of the "call_region" timer in each run's CPU; then the cost
#     of the Fisher p-values per record (bench/onco/fisher_bench.cpp on the
#     tables of the syn-0 run's records) and their share of that run's
#     "call_region" CPU. DRIVER names another driver binary to time (a copy,
#     so builds can go on meanwhile).
set -euo pipefail
. "$(dirname "$0")/../lib.sh"

data=${1:?usage: bench/onco/somalux.sh DATA_DIR [THREADS]}
threads=${2:-8}
data=$(cd "$data" && pwd)
tumor=$data/tumor.bam
[ -f "$tumor" ] || tumor=$data/sample.bam
for f in ref.fa normal.bam dbsnp.vcf.gz; do
  [ -e "$data/$f" ] || { echo "bench/onco/somalux.sh: $data/$f is missing" >&2; exit 1; }
done
sm() {
  samtools view -H "$1" | awk -F'\t' '$1 == "@RG" {for (i = 2; i <= NF; ++i) if ($i ~ /^SM:/) {print substr($i, 4); exit}}'
}
tsm=$(sm "$tumor")
nsm=$(sm "$data/normal.bam")
score=${SCORE_VCF:-$top/../shared/bench/score-vcf}

bench_work somalux_bench
bench_driver
driver=${DRIVER:-$driver}

common="$driver -t $threads -r $data/ref.fa -i $tumor -i $data/normal.bam"
samples="--tumor_sample $tsm --normal_sample $nsm -d $data/dbsnp.vcf.gz"
# The call_region timer's CPU share of each run: user + sys over the
# "overall" line's.
after_run() {
  awk -v k="$1" '/^call_region:/ {c = $4 + $6} /^overall:/ {o = $4 + $6}
    END {if (o > 0) printf "%s %.3f %.3f\n", k, c / o, c}' "$work/err" >>"$work/shares"
}
run_labelled RAzizazuvizu "$common --algo RAzizazuvizu $samples $work/raz.vcf.gz" \
  Somalux "$common --algo Somalux --disable_detector sv $samples $work/som.vcf.gz" \
  Somalux-syn "$common --algo Somalux --disable_detector sv --syn_mode $samples $work/syn.vcf.gz"

echo "threads: $threads, rounds: $repeat, load average: $(load_average)"
printf '%-14s %8s %8s %8s\n' run wall cpu rssMB
for k in 0 1 2; do
  printf '%-14s %8s %8s %8s\n' "${labels[$k]}" $(median_run "$k")
done
w0=$(median_run 0 | cut -d' ' -f1)
w1=$(median_run 1 | cut -d' ' -f1)
w2=$(median_run 2 | cut -d' ' -f1)
awk -v a="$w1" -v b="$w0" 'BEGIN {printf "Somalux wall / RAzizazuvizu wall: %.3f (goal <= 1.05)\n", a / b}'
awk -v a="$w2" -v b="$w0" 'BEGIN {printf "Somalux --syn_mode wall / RAzizazuvizu wall: %.3f\n", a / b}'
awk '{s[$1] += $2; n[$1]++} END {for (k = 0; k < 3; ++k) if (n[k]) printf "call_region CPU share, run %d: %.3f\n", k, s[k] / n[k]}' \
  "$work/shares"
"$top/bench/build" onco_fisher_bench
records=$(bcftools view -H "$work/som.vcf.gz" | wc -l)
ns=$(bcftools query -f '[%AFDP %AF %ALTHC ]\n' "$work/som.vcf.gz" | "$build/bench/onco_fisher_bench" 1 |
  sed -n 's/.*ns\/record \([0-9.]*\).*/\1/p')
awk -v r="$records" -v ns="$ns" '$1 == 1 {c += $3; n++} END {
  printf "Fisher p-values: %.0f ns per record, %d records, %.4f s, %.5f of Somalux call_region CPU (%.2f s)\n",
    ns, r, r * ns * 1e-9, n && c ? r * ns * 1e-9 / (c / n) : 0, n ? c / n : 0}' "$work/shares"

if [ -x "$score" ] && [ -e "$data/truth.somatic.vcf.gz" ]; then
  for v in raz som syn; do
    bcftools view -f PASS -Oz -o "$work/$v.pass.vcf.gz" "$work/$v.vcf.gz"
    echo "$v (PASS, truth AF >= 0.2):"
    "$score" --min-af 0.2 "$data/truth.somatic.vcf.gz" "$work/$v.pass.vcf.gz" "$data/ref.fa" | sed 's/^/  /'
  done
fi
