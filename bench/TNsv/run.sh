#!/usr/bin/env bash
# TNsv evidence collection on a tumor/normal pair of the shared bench kit
# (make-data; "medium" is the 30x preset), ours beside the peers in the
# same run:
#   floor: samtools view -c -q 6 of both BAMs (-@ the thread count), the
#          decode and filter every read costs; goal at 8 threads: TNsv at
#          most 2.0x its wall
#   delly: delly call -g ref.fa -o tn.bcf tumor.bam normal.bam (the kit's
#          delly-somatic call step), when delly is installed; goal at 8
#          threads: TNsv at most 0.5x its wall
# Each command runs REPEAT times (default 3), in turn; the median run is
# reported (wall, CPU, peak RSS), with TNsv's timer table from its last run
# ("fetch", "SCDet" and the consensus timers inside it; "vcfmerge" is the
# evidence sorters' share) and the evidence line counts.
# Without tumor.bam the kit's germline sample.bam stands in as the tumor.
#
#   bench/TNsv/run.sh DATA_DIR [THREADS...]     (default threads 1 8)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
data=${1:?usage: run.sh DATA_DIR [THREADS...]}
shift
threads=("$@")
[ ${#threads[@]} -gt 0 ] || threads=(1 8)
tumor=$data/tumor.bam
[ -r "$tumor" ] || tumor=$data/sample.bam
normal=$data/normal.bam
ref=$data/ref.fa
sample_of() { samtools view -H "$1" | awk -F'\t' '/^@RG/ {for (i = 2; i <= NF; ++i) if ($i ~ /^SM:/) {print substr($i, 4); exit}}'; }
tname=$(sample_of "$tumor")
nname=$(sample_of "$normal")
bench_work tnsvbench
bench_driver

echo "tumor: $tumor ($tname, $(du -h "$tumor" | cut -f1)), normal: $normal ($nname, $(du -h "$normal" | cut -f1))"
echo "load average: $(load_average)"

# The timer table of TNsv's last run.
after_run() {
  [ "$1" != 0 ] || grep -E '^(SVTrav|fetch|SCDet|TranCount1|TranCount|HAPCMP|VARFINALFILTERING|vcfmerge|overall):' \
    "$work/err" >"$work/timers" || true
}

for t in "${threads[@]}"; do
  echo "== threads $t"
  cmds=("TNsv -t $t"
    "'$driver' -t $t -r '$ref' -i '$tumor' -i '$normal' --algo TNsv --tumor_sample '$tname' --normal_sample '$nname' '$work/tn'"
    "samtools view -c -q 6 -@$t (both)"
    "samtools view -@$t -c -q 6 '$tumor' && samtools view -@$t -c -q 6 '$normal'")
  if command -v delly >/dev/null; then
    cmds+=("delly call" "delly call -g '$ref' -o '$work/tn.bcf' '$tumor' '$normal'")
  fi
  run_labelled "${cmds[@]}"
  for k in "${!labels[@]}"; do
    printf '%-36s %s  (wall s, cpu s, rss MB)\n' "${labels[$k]}" "$(median_run "$k")"
  done
  ours=$(median_run 0 | cut -d' ' -f1)
  floor=$(median_run 1 | cut -d' ' -f1)
  printf '  TNsv / floor: %.2f\n' "$(echo "$ours / $floor" | bc -l)"
  if [ ${#labels[@]} -gt 2 ]; then
    printf '  TNsv / delly: %.2f\n' "$(echo "$ours / $(median_run 2 | cut -d' ' -f1)" | bc -l)"
  fi
  sed 's/^/  /' "$work/timers"
  echo "  lines: data $(bgzip -dc "$work/tn.data.vcf.gz" | grep -vc '^#' || true)," \
    "mate $(bgzip -dc "$work/tn.mat.vcf.gz" | grep -vc '^#' || true)"
done
