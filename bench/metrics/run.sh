#!/usr/bin/env bash
# The per-read metrics against Picard on a data set of the shared bench kit
# (make-data; data-small or the "medium" preset), ours and the peers in turn,
# each command REPEAT times (default 3), the median run reported with wall,
# CPU (user + sys) and peak RSS from GNU time:
#   four:      QualityYield, MeanQualityByCycle, QualDistribution and
#              BaseDistributionByCycle in one driver run, against Picard
#              CollectMultipleMetrics with the four matching programs, and
#              against the sum of our four separate runs.
#   alignment: AlignmentStat against Picard CollectAlignmentSummaryMetrics
#              and samtools stats -r.
#   seven:     the seven per-read metrics (the four, AlignmentStat,
#              InsertSizeMetricAlgo, GCBias) in one run, against Picard
#              CollectMultipleMetrics with the seven matching programs and
#              against the sum of our seven separate runs.
#   coverage:  CoverageMetrics over targets.bed against samtools depth -a -b
#              (per-locus table) and mosdepth -b (--omit_base_output), with
#              Total_Depth checked position by position against samtools.
#   vc:        CollectVCMetrics on truth.vcf.gz against dbsnp.vcf.gz, against
#              Picard CollectVariantCallingMetrics and bcftools stats, every
#              shared column compared with Picard's.
#   wgs:       WgsMetricsAlgo against Picard CollectWgsMetrics and mosdepth
#              -n -x, every shared column compared with Picard on the reads
#              without QC-failed ones.
#   hs:        HsMetricAlgo over targets.interval_list and baits.interval_list
#              against Picard CollectHsMetrics: read and base counters equal,
#              coverage values within 1 %, the base-quality and off-target
#              exclusions by their sum.
#   artifacts: SequenceArtifactMetricsAlgo with dbsnp.vcf.gz against Picard
#              CollectSequencingArtifactMetrics DB_SNP=: pre-adapter and
#              bait-bias counts, rates and scores equal.
# Afterwards every shared column of ours is compared with Picard's output of
# the same run (tests/algo/metrics/compare_metrics.py); a difference fails
# the script.
#
#   bench/metrics/run.sh DATA_DIR [THREADS]     (default threads 8)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
data=${1:?usage: run.sh DATA_DIR [THREADS]}
t=${2:-8}
in=$data/sample.bam
ref=$data/ref.fa
bench_work metricsbench
command -v PicardCommandLine >/dev/null || { echo "PicardCommandLine missing (apt-get install picard-tools)" >&2; exit 1; }

"$top/scripts/build" >/dev/null
driver=$build/driver
compare=$top/tests/algo/metrics/compare_metrics.py
echo "input: $in, $(du -h "$in" | cut -f1); threads $t; load average: $(load_average)"

# bench LABEL 'CMD' LABEL 'CMD' ...: the commands in turn, REPEAT rounds;
# prints each one's median run and leaves the medians' walls in $work/wall.N.
bench() {
  run_labelled "$@"
  local k m
  for k in "${!labels[@]}"; do
    m=$(median_run "$k")
    echo "$m" | cut -d' ' -f1 >"$work/wall.$k"
    printf '%-48s %7s s  cpu %7s s  rss %6s MB\n' "${labels[$k]}" $m
  done
}

ratio() { echo "scale=3; $1 / $2" | bc -l; }

echo "== four per-read metrics"
ours="'$driver' -t $t -r '$ref' -i '$in' --algo QualityYield '$work/qy.txt' --algo MeanQualityByCycle '$work/mq.txt'"
ours+=" --algo QualDistribution '$work/qd.txt' --algo BaseDistributionByCycle '$work/bd.txt'"
separate="'$driver' -t $t -r '$ref' -i '$in' --algo QualityYield '$work/s1.txt'"
separate+=" && '$driver' -t $t -r '$ref' -i '$in' --algo MeanQualityByCycle '$work/s2.txt'"
separate+=" && '$driver' -t $t -r '$ref' -i '$in' --algo QualDistribution '$work/s3.txt'"
separate+=" && '$driver' -t $t -r '$ref' -i '$in' --algo BaseDistributionByCycle '$work/s4.txt'"
picard="PicardCommandLine CollectMultipleMetrics R='$ref' I='$in' O='$work/picard' PROGRAM=null"
picard+=" PROGRAM=CollectQualityYieldMetrics PROGRAM=MeanQualityByCycle PROGRAM=QualityScoreDistribution"
picard+=" PROGRAM=CollectBaseDistributionByCycle VALIDATION_STRINGENCY=SILENT QUIET=true"
bench "driver, the four in one run" "$ours" "driver, four separate runs (sum)" "$separate" \
  "Picard CollectMultipleMetrics, four programs" "$picard"
echo "  one run / Picard: $(ratio "$(cat "$work/wall.0")" "$(cat "$work/wall.2")")" \
  " one run / separate runs: $(ratio "$(cat "$work/wall.0")" "$(cat "$work/wall.1")")"

# Same columns as Picard's. Picard's MeanQualityByCycle and
# QualityScoreDistribution defaults count QC-failed reads, ours never do:
# those two are compared with Picard's PF-only runs.
PicardCommandLine MeanQualityByCycle I="$in" O="$work/picard.mq_pf" CHART="$work/mq.pdf" PF_READS_ONLY=true \
  VALIDATION_STRINGENCY=SILENT QUIET=true >/dev/null 2>&1
PicardCommandLine QualityScoreDistribution I="$in" O="$work/picard.qd_pf" CHART="$work/qd.pdf" PF_READS_ONLY=true \
  INCLUDE_NO_CALLS=false VALIDATION_STRINGENCY=SILENT QUIET=true >/dev/null 2>&1
/usr/bin/python3 "$compare" "$work/picard.quality_yield_metrics" "$work/qy.txt"
/usr/bin/python3 "$compare" "$work/picard.mq_pf" "$work/mq.txt" --section histogram --key CYCLE --tol 5e-7
/usr/bin/python3 "$compare" "$work/picard.qd_pf" "$work/qd.txt" --section histogram --key QUALITY
/usr/bin/python3 "$compare" "$work/picard.base_distribution_by_cycle_metrics" "$work/bd.txt" --key READ_END,CYCLE \
  --tol 5e-7

echo "== alignment summary"
bench "driver AlignmentStat" "'$driver' -t $t -r '$ref' -i '$in' --algo AlignmentStat '$work/aln.txt'" \
  "Picard CollectAlignmentSummaryMetrics" \
  "PicardCommandLine CollectAlignmentSummaryMetrics R='$ref' I='$in' O='$work/picard.aln' VALIDATION_STRINGENCY=SILENT QUIET=true" \
  "samtools stats -@$t -r" "samtools stats -@$t -r '$ref' '$in'"
echo "  ours / Picard: $(ratio "$(cat "$work/wall.0")" "$(cat "$work/wall.1")")" \
  " ours / samtools stats: $(ratio "$(cat "$work/wall.0")" "$(cat "$work/wall.2")")"
# MEAN_READ_LENGTH (ours over every read, Picard's over passing reads) and
# PCT_CHIMERAS (Picard also counts a mate starting on a reverse read's last
# base) follow other rules; the bench data has no QC-failed reads.
/usr/bin/python3 "$compare" "$work/picard.aln" "$work/aln.txt" --key CATEGORY --tol 5e-7

echo "== seven per-read metrics"
algos=("QualityYield qy7.txt" "MeanQualityByCycle mq7.txt" "QualDistribution qd7.txt"
  "BaseDistributionByCycle bd7.txt" "AlignmentStat aln7.txt" "InsertSizeMetricAlgo is7.txt"
  "GCBias --summary $work/gcs7.txt gc7.txt")
one="'$driver' -t $t -r '$ref' -i '$in'"
apart="true"
for a in "${algos[@]}"; do
  set -- $a
  name=$1
  shift
  args=("$@")
  last=${args[$((${#args[@]} - 1))]}
  unset 'args[$((${#args[@]} - 1))]'
  one+=" --algo $name ${args[*]} '$work/$last'"
  apart+=" && '$driver' -t $t -r '$ref' -i '$in' --algo $name ${args[*]} '$work/apart_$last'"
done
picard7="PicardCommandLine CollectMultipleMetrics R='$ref' I='$in' O='$work/p7' PROGRAM=null"
for p in CollectQualityYieldMetrics MeanQualityByCycle QualityScoreDistribution CollectBaseDistributionByCycle \
  CollectAlignmentSummaryMetrics CollectInsertSizeMetrics CollectGcBiasMetrics; do
  picard7+=" PROGRAM=$p"
done
picard7+=" VALIDATION_STRINGENCY=SILENT QUIET=true"
bench "driver, the seven in one run" "$one" "driver, seven separate runs (sum)" "$apart" \
  "Picard CollectMultipleMetrics, seven programs" "$picard7"
echo "  one run / Picard: $(ratio "$(cat "$work/wall.0")" "$(cat "$work/wall.2")")" \
  " one run / separate runs: $(ratio "$(cat "$work/wall.0")" "$(cat "$work/wall.1")")"
/usr/bin/python3 "$compare" "$work/p7.insert_size_metrics" "$work/is7.txt" --key PAIR_ORIENTATION --tol 5e-7
/usr/bin/python3 "$compare" "$work/p7.insert_size_metrics" "$work/is7.txt" --section histogram --table 1 \
  --key insert_size
/usr/bin/python3 "$top/tests/algo/metrics/gc_trace.py" "$work/p7.gc_bias.detail_metrics" \
  "$work/p7.gc_bias.summary_metrics" "$work/gc7.txt" "$work/gcs7.txt"

echo "== coverage over targets.bed"
bench "driver CoverageMetrics (per-locus table)" \
  "'$driver' -t $t -r '$ref' -i '$in' --interval '$data/targets.bed' --algo CoverageMetrics '$work/depth'" \
  "samtools depth -a -b" "samtools depth -@$t -a -b '$data/targets.bed' '$in' > '$work/st.depth'"
echo "  ours / samtools depth: $(ratio "$(cat "$work/wall.0")" "$(cat "$work/wall.1")")"
bench "driver CoverageMetrics --omit_base_output" \
  "'$driver' -t $t -r '$ref' -i '$in' --interval '$data/targets.bed' --algo CoverageMetrics --omit_base_output '$work/d2'" \
  "mosdepth -b targets.bed" "mosdepth -t $t -b '$data/targets.bed' '$work/mos' '$in'"
echo "  ours / mosdepth: $(ratio "$(cat "$work/wall.0")" "$(cat "$work/wall.1")")"
cmp <(tail -n +2 "$work/depth" | awk -F'\t' '{split($1, l, ":"); print l[1], l[2], $2}') \
  <(awk '{print $1, $2, $3}' "$work/st.depth") && echo "ok: Total_Depth equals samtools depth at every locus"

echo "== whole-genome coverage"
bench "driver WgsMetricsAlgo" "'$driver' -t $t -r '$ref' -i '$in' --algo WgsMetricsAlgo '$work/wgs.txt'" \
  "Picard CollectWgsMetrics" \
  "PicardCommandLine CollectWgsMetrics R='$ref' I='$in' O='$work/picard.wgs' VALIDATION_STRINGENCY=SILENT QUIET=true" \
  "mosdepth -n -x" "mosdepth -t $t -n -x '$work/mosw' '$in'"
echo "  ours / Picard: $(ratio "$(cat "$work/wall.0")" "$(cat "$work/wall.1")")" \
  " ours / mosdepth: $(ratio "$(cat "$work/wall.0")" "$(cat "$work/wall.2")")"
samtools view -@$t -b -F 0x200 -o "$work/noqc.bam" "$in" && samtools index "$work/noqc.bam"
"$driver" -t $t -r "$ref" -i "$work/noqc.bam" --algo WgsMetricsAlgo "$work/wgs_noqc.txt" 2>/dev/null
PicardCommandLine CollectWgsMetrics R="$ref" I="$work/noqc.bam" O="$work/picard.wgs_noqc" \
  VALIDATION_STRINGENCY=SILENT QUIET=true >/dev/null 2>&1
/usr/bin/python3 "$compare" "$work/picard.wgs_noqc" "$work/wgs_noqc.txt"
/usr/bin/python3 "$compare" "$work/picard.wgs_noqc" "$work/wgs_noqc.txt" --section histogram --table 1 --key coverage

echo "== variant-calling metrics"
[ -f "$data/ref.dict" ] || samtools dict -o "$work/ref.dict" "$ref"
dict=$data/ref.dict
[ -f "$dict" ] || dict=$work/ref.dict
bench "driver CollectVCMetrics" \
  "'$driver' -t $t -r '$ref' --algo CollectVCMetrics -v '$data/truth.vcf.gz' -d '$data/dbsnp.vcf.gz' '$work/vc'" \
  "Picard CollectVariantCallingMetrics" \
  "PicardCommandLine CollectVariantCallingMetrics I='$data/truth.vcf.gz' DBSNP='$data/dbsnp.vcf.gz' SEQUENCE_DICTIONARY='$dict' O='$work/pvc' VALIDATION_STRINGENCY=SILENT QUIET=true" \
  "bcftools stats" "bcftools stats '$data/truth.vcf.gz' > '$work/bcf.stats'"
echo "  ours / Picard: $(ratio "$(cat "$work/wall.0")" "$(cat "$work/wall.1")")" \
  " ours / bcftools stats: $(ratio "$(cat "$work/wall.0")" "$(cat "$work/wall.2")")"
/usr/bin/python3 "$compare" "$work/pvc.variant_calling_summary_metrics" "$work/vc.variant_calling_summary_metrics"
/usr/bin/python3 "$compare" "$work/pvc.variant_calling_detail_metrics" "$work/vc.variant_calling_detail_metrics" \
  --key SAMPLE_ALIAS

echo "== hybrid selection"
tl=$data/targets.interval_list
bl=$data/baits.interval_list
bench "driver HsMetricAlgo" \
  "'$driver' -t $t -r '$ref' -i '$in' --algo HsMetricAlgo --targets_list '$tl' --baits_list '$bl' '$work/hs.txt'" \
  "Picard CollectHsMetrics" \
  "PicardCommandLine CollectHsMetrics R='$ref' I='$in' TARGET_INTERVALS='$tl' BAIT_INTERVALS='$bl' MINIMUM_MAPPING_QUALITY=20 MINIMUM_BASE_QUALITY=20 CLIP_OVERLAPPING_READS=true COVERAGE_CAP=200 NEAR_DISTANCE=250 O='$work/picard.hs' VALIDATION_STRINGENCY=SILENT QUIET=true"
echo "  ours / Picard: $(ratio "$(cat "$work/wall.0")" "$(cat "$work/wall.1")")"
/usr/bin/python3 "$compare" "$work/picard.hs" "$work/hs.txt" --only \
  BAIT_SET,GENOME_SIZE,BAIT_TERRITORY,TARGET_TERRITORY,TOTAL_READS,PF_READS,PF_UNIQUE_READS,PF_UQ_READS_ALIGNED,PF_BASES_ALIGNED,PF_UQ_BASES_ALIGNED,ON_BAIT_BASES,NEAR_BAIT_BASES,OFF_BAIT_BASES,ON_TARGET_BASES,PCT_EXC_DUPE,PCT_EXC_MAPQ
/usr/bin/python3 "$compare" "$work/picard.hs" "$work/hs.txt" --rtol 0.01 --only \
  MEAN_TARGET_COVERAGE,FOLD_80_BASE_PENALTY,PCT_TARGET_BASES_1X,PCT_TARGET_BASES_10X,PCT_TARGET_BASES_20X,PCT_TARGET_BASES_30X,PCT_TARGET_BASES_50X,AT_DROPOUT,GC_DROPOUT
# HS_LIBRARY_SIZE: Picard leaves it empty without duplicates (the bench data).
# Picard cuts overlapping reads by read bases, we by reference positions.
/usr/bin/python3 "$compare" "$work/picard.hs" "$work/hs.txt" --rtol 0.0001 --only PCT_EXC_OVERLAP
/usr/bin/python3 "$compare" "$work/picard.hs" "$work/hs.txt" --rtol 0.0001 --sum PCT_EXC_BASEQ,PCT_EXC_OFF_TARGET

echo "== sequencing artifacts"
bench "driver SequenceArtifactMetricsAlgo" \
  "'$driver' -t $t -r '$ref' -i '$in' --algo SequenceArtifactMetricsAlgo --dbsnp '$data/dbsnp.vcf.gz' '$work/art'" \
  "Picard CollectSequencingArtifactMetrics" \
  "PicardCommandLine CollectSequencingArtifactMetrics R='$ref' I='$in' DB_SNP='$data/dbsnp.vcf.gz' USE_OQ=false O='$work/picard.art' VALIDATION_STRINGENCY=SILENT QUIET=true"
echo "  ours / Picard: $(ratio "$(cat "$work/wall.0")" "$(cat "$work/wall.1")")"
/usr/bin/python3 "$compare" "$work/picard.art.pre_adapter_detail_metrics" "$work/art.pre_adapter_detail_metrics" \
  --key LIBRARY,REF_BASE,ALT_BASE,CONTEXT --only PRO_REF_BASES,PRO_ALT_BASES,CON_REF_BASES,CON_ALT_BASES,ERROR_RATE,QSCORE
/usr/bin/python3 "$compare" "$work/picard.art.bait_bias_detail_metrics" "$work/art.bait_bias_detail_metrics" \
  --key LIBRARY,REF_BASE,ALT_BASE,CONTEXT \
  --only FWD_CXT_REF_BASES,FWD_CXT_ALT_BASES,REV_CXT_REF_BASES,REV_CXT_ALT_BASES,ERROR_RATE,QSCORE
