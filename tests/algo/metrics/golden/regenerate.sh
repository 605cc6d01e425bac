#!/usr/bin/env bash
# Remakes the Picard goldens of the metric tests from the fixture of
# make_fixture.py, and stores the fixture's record digest beside them (the
# tests fail as "stale goldens" when the fixture no longer matches it).
# Installs Picard, a Java runtime and R (for the charts Picard insists on)
# when missing; the tests themselves need none of them.
#
#     tests/algo/metrics/golden/regenerate.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
need=()
command -v PicardCommandLine >/dev/null || need+=(picard-tools)
command -v java >/dev/null || need+=(default-jre-headless)
command -v Rscript >/dev/null || need+=(r-base-core)
if [ ${#need[@]} -gt 0 ]; then
  apt-get install -y --no-install-recommends "${need[@]}"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$here/../make_fixture.py" "$work"
R=$work/ref.fa
I=$work/reads.bam
picard() {
  local prog=$1 out=$2
  shift 2
  PicardCommandLine "$prog" "$@" O="$work/$out" VALIDATION_STRINGENCY=SILENT QUIET=true VERBOSITY=ERROR
  # The header lines carry paths and dates; the tables are what is compared.
  grep -v '^# ' "$work/$out" > "$here/$out"
}

picard CollectQualityYieldMetrics quality_yield.txt I="$I"
picard CollectQualityYieldMetrics quality_yield_all.txt I="$I" \
  INCLUDE_SECONDARY_ALIGNMENTS=true INCLUDE_SUPPLEMENTAL_ALIGNMENTS=true
picard QualityScoreDistribution quality_distribution.txt I="$I" CHART="$work/qd.pdf" \
  PF_READS_ONLY=true INCLUDE_NO_CALLS=false
picard MeanQualityByCycle mean_quality_by_cycle.txt I="$I" CHART="$work/mq.pdf" PF_READS_ONLY=true
picard CollectBaseDistributionByCycle base_distribution_by_cycle.txt I="$I" CHART="$work/bd.pdf"
picard CollectBaseDistributionByCycle base_distribution_by_cycle_pf_aligned.txt I="$I" CHART="$work/bd2.pdf" \
  PF_READS_ONLY=true ALIGNED_READS_ONLY=true
picard CollectAlignmentSummaryMetrics alignment_summary.txt R="$R" I="$I" MAX_INSERT_SIZE=100000
picard CollectInsertSizeMetrics insert_size.txt I="$I" H="$work/is.pdf" DEVIATIONS=10 MINIMUM_PCT=0.05 \
  INCLUDE_DUPLICATES=false
picard CollectGcBiasMetrics gc_bias.txt R="$R" I="$I" S="$work/gcs.txt" CHART="$work/gc.pdf"
grep -v '^# ' "$work/gcs.txt" > "$here/gc_bias_summary.txt"
picard CollectGcBiasMetrics gc_bias_levels.txt R="$R" I="$I" S="$work/gcs2.txt" CHART="$work/gc2.pdf" \
  METRIC_ACCUMULATION_LEVEL=ALL_READS METRIC_ACCUMULATION_LEVEL=SAMPLE METRIC_ACCUMULATION_LEVEL=LIBRARY \
  METRIC_ACCUMULATION_LEVEL=READ_GROUP ALSO_IGNORE_DUPLICATES=true
grep -v '^# ' "$work/gcs2.txt" > "$here/gc_bias_levels_summary.txt"
# Our whole-genome metrics leave QC-failed reads out entirely, Picard books
# some of them as excluded: its goldens come from the reads without them.
samtools view -b -F 0x200 -o "$work/noqc.bam" "$I"
samtools index "$work/noqc.bam"
picard CollectWgsMetrics wgs.txt R="$R" I="$work/noqc.bam" INCLUDE_BQ_HISTOGRAM=true
picard CollectWgsMetrics wgs_options.txt R="$R" I="$work/noqc.bam" INCLUDE_BQ_HISTOGRAM=true \
  MINIMUM_MAPPING_QUALITY=10 MINIMUM_BASE_QUALITY=10 COVERAGE_CAP=100 COUNT_UNPAIRED=true
# Hybrid selection over the lists of make_hs_lists.py, on the reads and on a
# copy whose duplicates samtools markdup marked afresh.
/usr/bin/python3 "$here/../make_hs_lists.py" "$work/ref.dict" "$work/hs"
hs() {
  picard CollectHsMetrics "$1" R="$R" I="$2" TARGET_INTERVALS="$work/hs/targets.interval_list" \
    BAIT_INTERVALS="$work/hs/baits.interval_list" MINIMUM_MAPPING_QUALITY=20 MINIMUM_BASE_QUALITY=20 \
    CLIP_OVERLAPPING_READS=true COVERAGE_CAP=200 NEAR_DISTANCE=250
}
hs hs.txt "$I"
samtools collate -O -u "$I" | samtools fixmate -m -u - - | samtools sort -u - |
  samtools markdup -s --no-PG - "$work/markdup.bam" 2>/dev/null
samtools index "$work/markdup.bam"
hs hs_markdup.txt "$work/markdup.bam"
# The call sets of the variant-calling metrics, on the same reference.
/usr/bin/python3 "$here/../make_vcf_fixture.py" "$R" "$work/vcf"
# Sequencing artifacts without and with the SNPs of the dbSNP file; the
# oxidation view of the first.
bcftools view -v snps -Oz -o "$work/vcf/dbsnp_snps.vcf.gz" "$work/vcf/dbsnp.vcf.gz"
bcftools index -t "$work/vcf/dbsnp_snps.vcf.gz"
art() {
  local out=$1
  shift
  PicardCommandLine CollectSequencingArtifactMetrics R="$R" I="$I" O="$work/$out" USE_OQ=false "$@" \
    VALIDATION_STRINGENCY=SILENT QUIET=true VERBOSITY=ERROR
}
art art_plain
art art_db DB_SNP="$work/vcf/dbsnp_snps.vcf.gz"
PicardCommandLine ConvertSequencingArtifactToOxoG I="$work/art_plain" R="$R" VALIDATION_STRINGENCY=SILENT QUIET=true \
  VERBOSITY=ERROR
for f in "$work"/art_plain.*_metrics "$work"/art_db.*_metrics; do
  grep -v '^# ' "$f" > "$here/$(basename "$f").txt"
done
for v in one three; do
  PicardCommandLine CollectVariantCallingMetrics I="$work/vcf/$v.vcf.gz" DBSNP="$work/vcf/dbsnp.vcf.gz" \
    SEQUENCE_DICTIONARY="$work/ref.dict" O="$work/vc_$v" VALIDATION_STRINGENCY=SILENT QUIET=true VERBOSITY=ERROR
  for t in summary detail; do
    grep -v '^# ' "$work/vc_$v.variant_calling_${t}_metrics" > "$here/vc_${v}_$t.txt"
  done
done
(cd "$work/vcf" && zcat one.vcf.gz three.vcf.gz dbsnp.vcf.gz | sha256sum | cut -d' ' -f1) > "$here/vcf_fixture.digest"

samtools view "$I" | sha256sum | cut -d' ' -f1 > "$here/fixture.digest"
