#!/usr/bin/env bash
# The read-pair step of the structural-variant pipeline (the second read
# pass, "BAMTrav") over a tumor/normal pair, beside the TNsv evidence run
# that writes its inputs (-t 8), same round: bench/clusterpairs_bench at
# THREADS (default "8 8/50000"; 0 runs without a pool; T/S cuts the 1 Mbp
# regions into tasks of S bases, as the pipeline does for a small genome)
# prints the pass's wall, the whole call's, the lines written and the memory
# after it, and fails when the lines differ between the runs. The goal is a
# BAMTrav wall at most the evidence run's. REPEAT rounds (default 3).
#
#   bench/TNsv/clusterpairs.sh DATA_DIR      (needs tumor.bam and normal.bam)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
data=${1:?usage: clusterpairs.sh DATA_DIR}
threads=${THREADS:-8 8/50000}
[ -r "$data/tumor.bam" ] && [ -r "$data/normal.bam" ] || {
  echo "clusterpairs.sh: $data needs tumor.bam and normal.bam" >&2
  exit 1
}
sample_of() { samtools view -H "$1" | awk -F'\t' '/^@RG/ {for (i = 2; i <= NF; ++i) if ($i ~ /^SM:/) {print substr($i, 4); exit}}'; }
bench_work tnsvclusterpairs
bench_driver
"$top/bench/build" clusterpairs_bench
echo "load average: $(load_average)"
for ((i = 0; i < repeat; ++i)); do
  printf 'TNsv evidence -t 8 (wall cpu rssMB): '
  timed "$driver" -t 8 -r "$data/ref.fa" -i "$data/tumor.bam" -i "$data/normal.bam" --algo TNsv \
    --tumor_sample "$(sample_of "$data/tumor.bam")" --normal_sample "$(sample_of "$data/normal.bam")" "$work/tn"
  bgzip -dc "$work/tn.data.vcf.gz" >"$work/data.txt"
  # shellcheck disable=SC2086
  /usr/bin/time -f 'bench process (wall cpu rssKB): %e %U+%S %M' \
    "$build/bench/clusterpairs_bench" "$data/ref.fa" "$data/tumor.bam" "$data/normal.bam" "$work/data.txt" \
    "$work/tn.mat.vcf.gz" $threads
done
