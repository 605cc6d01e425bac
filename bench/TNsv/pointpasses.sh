#!/usr/bin/env bash
# The point passes of the structural-variant pipeline (the grouping of
# every point pair through mergePoints, then the deletion/duplication
# passes) on the clipped points of a tumor-only TNsv run over the kit's
# germline sample.bam, at one thread: each point decoded once per pass
# against the literal form that decodes both points of every compared pair
# (bench/pointpasses_bench, which checks that both give the same groups,
# sequences, lines and candidates). Goal: ours at least 3x faster.
#
#   bench/TNsv/pointpasses.sh DATA_DIR
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
data=${1:?usage: pointpasses.sh DATA_DIR}
bam=$data/sample.bam
sample=$(samtools view -H "$bam" | awk -F'\t' '/^@RG/ {for (i = 2; i <= NF; ++i) if ($i ~ /^SM:/) {print substr($i, 4); exit}}')
bench_work tnsvpoints
bench_driver
"$top/bench/build" pointpasses_bench
echo "load average: $(load_average)"
"$driver" -t "$(nproc)" -r "$data/ref.fa" -i "$bam" --algo TNsv --tumor_sample "$sample" "$work/to" \
  2>"$work/tnsv.err" || { cat "$work/tnsv.err" >&2; exit 1; }
bgzip -dc "$work/to.data.vcf.gz" >"$work/data.txt"
for ((i = 0; i < repeat; ++i)); do
  echo "== run $((i + 1))"
  "$build/bench/pointpasses_bench" "$work/data.txt"
done
