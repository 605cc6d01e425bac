#!/usr/bin/env bash
# The second stage of the structural-variant pipeline (breakend pairing) on
# the clipped points of a tumor/normal TNsv run over the kit, timed without
# a pool and at 1 and 8 threads (bench/breakendstage_bench), beside the TNsv
# evidence run that wrote the points (-t 8). REPEAT rounds (default 3).
# Without tumor.bam the run is tumor-only on the kit's germline sample.bam
# (beside normal.bam of the same genome it would leave almost no points).
#
#   bench/TNsv/breakendstage.sh DATA_DIR
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
data=${1:?usage: breakendstage.sh DATA_DIR}
sample_of() { samtools view -H "$1" | awk -F'\t' '/^@RG/ {for (i = 2; i <= NF; ++i) if ($i ~ /^SM:/) {print substr($i, 4); exit}}'; }
if [ -r "$data/tumor.bam" ]; then
  inputs=(-i "$data/tumor.bam" -i "$data/normal.bam")
  samples=(--tumor_sample "$(sample_of "$data/tumor.bam")" --normal_sample "$(sample_of "$data/normal.bam")")
else
  inputs=(-i "$data/sample.bam")
  samples=(--tumor_sample "$(sample_of "$data/sample.bam")")
fi
bench_work tnsvstage2
bench_driver
"$top/bench/build" breakendstage_bench
echo "load average: $(load_average)"
for ((i = 0; i < repeat; ++i)); do
  printf 'TNsv evidence -t 8 (wall cpu rss): '
  timed "$driver" -t 8 -r "$data/ref.fa" "${inputs[@]}" --algo TNsv "${samples[@]}" "$work/tn"
  bgzip -dc "$work/tn.data.vcf.gz" >"$work/data.txt"
  "$build/bench/breakendstage_bench" "$work/data.txt" 1 8
done
