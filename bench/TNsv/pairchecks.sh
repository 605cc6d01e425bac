#!/usr/bin/env bash
# The read-pair check of the structural-variant pipeline (matchMateRecord and
# countPairSupport) over every 1000-base window of a TNsv mate file, beside
# the decode floor: one `tabix -R windows.bed` over the same windows.
#
# TNsv first runs on the kit's tumor/normal pair (not timed) to write the
# mate file; without tumor.bam the kit's germline sample.bam stands in as the
# tumor. Then, REPEAT times in turn (default 3), at one thread:
#   tabix:  tabix -R windows.bed out.mat.vcf.gz >/dev/null (wall)
#   checks: bench/pairchecks_bench, the window fetch and grouping of the mate
#           lines plus the checks of every read of both BAMs starting in the
#           window, summed on a steady clock ("timed_seconds"); the BAM decode
#           is the pipeline's shared read fetch and is reported apart
# Goal: checks at most 1.5x tabix's wall; no allocation in the checks.
#
#   bench/TNsv/pairchecks.sh DATA_DIR
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
data=${1:?usage: pairchecks.sh DATA_DIR}
tumor=$data/tumor.bam
[ -r "$tumor" ] || tumor=$data/sample.bam
normal=$data/normal.bam
ref=$data/ref.fa
sample_of() { samtools view -H "$1" | awk -F'\t' '/^@RG/ {for (i = 2; i <= NF; ++i) if ($i ~ /^SM:/) {print substr($i, 4); exit}}'; }
bench_work tnsvpairs
bench_driver
"$top/bench/build" pairchecks_bench
bin=$build/bench/pairchecks_bench

echo "tumor: $tumor, normal: $normal; load average: $(load_average)"
"$driver" -t "$(nproc)" -r "$ref" -i "$tumor" -i "$normal" --algo TNsv --tumor_sample "$(sample_of "$tumor")" \
  --normal_sample "$(sample_of "$normal")" "$work/tn" 2>"$work/tnsv.err" || { cat "$work/tnsv.err" >&2; exit 1; }
mates=$work/tn.mat.vcf.gz
awk -v OFS='\t' '{for (s = 0; s < $2; s += 1000) print $1, s, (s + 1000 < $2 ? s + 1000 : $2)}' "$ref.fai" \
  >"$work/windows.bed"
echo "windows: $(wc -l <"$work/windows.bed"), mate lines: $(bgzip -dc "$mates" | grep -vc '^#' || true)"

: >"$work/tabix" && : >"$work/checks"
for ((i = 0; i < repeat; ++i)); do
  timed tabix -R "$work/windows.bed" "$mates" | cut -d' ' -f1 >>"$work/tabix"
  "$bin" "$mates" "$ref.fai" "$tumor" "$normal" >"$work/out"
  awk '$1 == "timed_seconds" {print $2}' "$work/out" >>"$work/checks"
done
median() { sort -n "$1" | awk -v n="$repeat" 'NR == int((n + 1) / 2)'; }
sed 's/^/  /' "$work/out"
printf 'tabix -R (median wall s)          %s\n' "$(median "$work/tabix")"
printf 'fetch, group and checks (median s) %s\n' "$(median "$work/checks")"
printf '  checks / tabix: %.2f\n' "$(echo "$(median "$work/checks") / $(median "$work/tabix")" | bc -l)"
