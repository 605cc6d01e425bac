# Sourced by the CRAM writing benchmarks: `bam` and `ref` from the first two
# arguments, by default the medium preset's sample.bam in ../bench-medium,
# else data-small's; samtools never fetches a reference by digest.
bam=${1:-$top/../bench-medium/sample.bam}
ref=${2:-$(dirname "$bam")/ref.fa}
if [ ! -f "$bam" ]; then
  bam=$top/../shared/bench/data-small/sample.bam
  ref=$top/../shared/bench/data-small/ref.fa
fi
export REF_PATH=/nonexistent REF_CACHE=/nonexistent
