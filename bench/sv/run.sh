#!/usr/bin/env bash
# SVSolver at 1 and 8 threads (no peer pairs single breakends; our own
# -t 1 is the baseline): generated breakend sets of about 1k, 10k and 50k
# breakends (tests/algo/sv/svsolver_model.py make), and the single breakends
# Germlux calls with --var_type all on a kit data set when one is given.
#   bench/sv/run.sh [DATA_DIR]      (e.g. ../bench-medium)
#   SIZES="1000 10000 50000" and THREADS="1 8" choose the runs; REPEAT rounds
#   (default 3), the median reported.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
data=${1:-}
bench_work svbench
bench_driver
threads=(${THREADS:-1 8})
echo "load average: $(load_average)"
model=$top/tests/algo/sv/svsolver_model.py

# name, reference, input: one line per thread count, and the speed-up.
solve_runs() {
  local name=$1 ref=$2 in=$3 cmds=() t
  for t in "${threads[@]}"; do
    cmds+=("$driver -t $t -r $ref --algo SVSolver -v $in $work/out$t.vcf.gz")
  done
  run_in_turn "${cmds[@]}"
  local k=0 first=""
  for t in "${threads[@]}"; do
    read -r wall cpu rss < <(median_run $k)
    printf '%-28s -t %-2s wall %7.2f s  cpu %7.2f s  rss %5d MB\n' "$name" "$t" "$wall" "$cpu" "$rss"
    if [ -z "$first" ]; then first=$wall; else
      awk -v a="$first" -v b="$wall" 'BEGIN { if (b > 0) printf "  speed-up -t 1 to this: %.2fx\n", a / b }'
    fi
    k=$((k + 1))
  done
  cmp -s <(zcat "$work/out${threads[0]}.vcf.gz") <(zcat "$work/out${threads[-1]}.vcf.gz") ||
    { echo "$name: outputs differ between thread counts" >&2; exit 1; }
}

for size in ${SIZES:-1000 10000 50000}; do
  dir=$work/set$size
  mkdir -p "$dir"
  # Two breakends a pair plus a tenth of decoys.
  python3 "$model" make "$dir" $((size * 10 / 22)) 17
  samtools faidx "$dir/ref.fa"
  bgzip -f "$dir/bnd.vcf" && tabix -f -p vcf "$dir/bnd.vcf.gz"
  echo "$size: $(zcat "$dir/bnd.vcf.gz" | grep -vc '^#') records"
  solve_runs "generated $size" "$dir/ref.fa" "$dir/bnd.vcf.gz"
done

if [ -n "$data" ]; then
  "$driver" -t 8 -r "$data/ref.fa" -i "$data/sample.bam" --algo Germlux --var_type all "$work/calls.vcf.gz" 2>/dev/null
  echo "Germlux --var_type all: $(zcat "$work/calls.vcf.gz" | grep -v '^#' | awk '$5 ~ /^\.|\.$|,\.|\.,/' | wc -l) single-breakend records"
  solve_runs "Germlux calls" "$data/ref.fa" "$work/calls.vcf.gz"
  python3 "$top/tests/algo/sv/pairs_vs_truth.py" "$work/out${threads[-1]}.vcf.gz" "$data/truth.sv.vcf.gz"
fi
