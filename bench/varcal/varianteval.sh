#!/usr/bin/env bash
# VariantEvaluator against bcftools stats on a data set of the shared bench
# kit (make-data; data-small or the "medium" preset), each command REPEAT
# times (default 3), the median run reported with wall, CPU (user + sys)
# and peak RSS:
#   ours -t 1 and -t THREADS: --eval CALLS --dbsnp dbsnp.vcf.gz --known dbsnp
#       --name truth --comp truth.vcf.gz
#   bcftools stats -F ref.fa CALLS truth.vcf.gz (one thread; it has no other)
# CALLS is the call set to evaluate, by default DATA_DIR/calls.vcf.gz when
# present (freebayes on sample.bam: run-peers writes it), else truth.vcf.gz.
# BASE_DRIVER=PATH adds the same report by another build of the driver.
#
#   bench/varcal/varianteval.sh DATA_DIR [THREADS] [CALLS]   (default threads 8)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
data=${1:?usage: varianteval.sh DATA_DIR [THREADS] [CALLS]}
t=${2:-8}
calls=${3:-}
if [ -z "$calls" ]; then
  calls=$data/truth.vcf.gz
  [ ! -f "$data/calls.vcf.gz" ] || calls=$data/calls.vcf.gz
fi
ref=$data/ref.fa
bench_work varevalbench
bench_driver
echo "eval: $calls, $(zcat "$calls" | grep -vc '^#') records; threads $t; load average: $(load_average)"

args="--algo VariantEvaluator --eval $calls --dbsnp $data/dbsnp.vcf.gz --known dbsnp --name truth --comp $data/truth.vcf.gz"
labels=() cmds=()
add() { labels+=("$1"); cmds+=("$2"); }
add "VariantEvaluator -t 1" "$driver -t 1 -r $ref $args $work/r1.txt"
add "VariantEvaluator -t $t" "$driver -t $t -r $ref $args $work/r$t.txt"
if [ -n "${BASE_DRIVER:-}" ]; then
  add "base VariantEvaluator -t 1" "$BASE_DRIVER -t 1 -r $ref $args $work/b1.txt"
  add "base VariantEvaluator -t $t" "$BASE_DRIVER -t $t -r $ref $args $work/b$t.txt"
fi
add "bcftools stats -F" "bcftools stats -F $ref $calls $data/truth.vcf.gz >$work/bcf.txt"
pairs=()
for k in "${!labels[@]}"; do pairs+=("${labels[$k]}" "${cmds[$k]}"); done
run_labelled "${pairs[@]}"
last=$((${#labels[@]} - 1))
peer=$(median_run "$last" | cut -d' ' -f1)
for k in "${!labels[@]}"; do
  m=$(median_run "$k")
  w=$(echo "$m" | cut -d' ' -f1)
  printf '%-32s %7s s  cpu %7s s  rss %6s MB  %5s x bcftools\n' "${labels[$k]}" $m \
    "$(awk -v a="$w" -v b="$peer" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
done
cmp -s "$work/r1.txt" "$work/r$t.txt" || { echo "reports of -t 1 and -t $t differ" >&2; exit 1; }
