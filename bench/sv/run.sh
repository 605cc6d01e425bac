#!/usr/bin/env bash
# SVSolver on synthetic single-breakend sets of 1k, 10k and 50k breakends
# (tests/algo/sv/svsolver_model.py synth, fixed seeds) and, when DATA_DIR is
# given, on Germlux's --var_type all calls of DATA_DIR/sample.bam (the bench
# kit's data-small or "medium" preset), each at -t 1 and -t THREADS, REPEAT
# times (default 3), the median run reported with wall, CPU (user + sys) and
# peak RSS. No peer exists: our own -t 1 is the baseline; the outputs of
# -t 1 and -t THREADS must be the same bytes.
#
#   bench/sv/run.sh [DATA_DIR] [THREADS]     (default threads 8)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
data=${1:-}
t=${2:-8}
bench_work svbench
bench_driver
model=$top/tests/algo/sv/svsolver_model.py
echo "threads $t; load average: $(load_average)"

sets=()
for n in 1000 10000 50000; do
  mkdir -p "$work/s$n"
  /usr/bin/python3 "$model" synth "$work/s$n" "$n" "$n"
  sets+=("synthetic $n|$work/s$n/ref.fa|$work/s$n/bnd.vcf.gz")
done
if [ -n "$data" ]; then
  "$driver" -t "$t" -r "$data/ref.fa" -i "$data/sample.bam" --algo Germlux --var_type all "$work/calls.vcf.gz" 2>/dev/null
  sets+=("Germlux calls of $(basename "$data")|$data/ref.fa|$work/calls.vcf.gz")
fi

for s in "${sets[@]}"; do
  IFS='|' read -r label ref in <<<"$s"
  n=$(zcat "$in" | grep -vc '^#' || true)
  run_labelled "$label -t 1" "$driver -t 1 -r $ref --algo SVSolver -v $in $work/o1.vcf.gz" \
    "$label -t $t" "$driver -t $t -r $ref --algo SVSolver -v $in $work/o$t.vcf.gz"
  one=$(median_run 0 | cut -d' ' -f1)
  for k in 0 1; do
    m=$(median_run "$k")
    w=$(echo "$m" | cut -d' ' -f1)
    printf '%-40s %7s s  cpu %7s s  rss %6s MB  %5s x -t 1  (%s records)\n' "${labels[$k]}" $m \
      "$(awk -v a="$one" -v b="$w" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" "$n"
  done
  cmp -s <(zcat "$work/o1.vcf.gz") <(zcat "$work/o$t.vcf.gz") || { echo "outputs of -t 1 and -t $t differ" >&2; exit 1; }
done
