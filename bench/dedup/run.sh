#!/usr/bin/env bash
# Duplicate marking on a data set of the shared bench kit (make-data; the
# "medium" preset is the 30x one), ours beside the peers in the same run:
#   collector: driver --algo LocusCollector alone at each thread count,
#              against our ReadWriter copy of the same BAM (its goal is at
#              most 0.3x the copy's wall at 8 threads); the sorter's share
#              is its "vcfmerge" timer
#   dedup:     LocusCollector + Dedup (the sum of both passes) against
#              samtools collate | fixmate -m | sort | markdup, sambamba
#              markdup and bammarkduplicates2 at the same thread count, and
#              Picard MarkDuplicates (one thread) when PICARD=1
#   options:   Dedup alone, with --metrics (goal: at most 2 % more), with the
#              duplicate names as text and as an LMDB set instead of reads
#              (goal: the set at most 1.1x the text), and mate fixing
#              (LocusCollector --fixmate + Dedup --fun fixmate --fixisize)
#              against samtools collate | fixmate | sort (goal: at most 0.5x)
# Each command runs REPEAT times (default 3), ours and the peer in turn; the
# median run is reported with reads/s, wall, CPU (user + sys) and peak RSS
# from GNU time, and the reads each tool marked (samtools view -c -f 1024).
#
#   bench/dedup/run.sh DATA_DIR [THREADS...]     (default threads 1 8)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
data=${1:?usage: run.sh DATA_DIR [THREADS...]}
shift
threads=("$@")
[ ${#threads[@]} -gt 0 ] || threads=(1 8)
in=$data/sample.bam
ref=$data/ref.fa
bench_work dedupbench
bench_driver

reads=$(samtools view -c -@4 "$in")
echo "input: $in, $reads records, $(du -h "$in" | cut -f1); load average: $(load_average)"

# The first command's sorter timer, from its last run.
after_run() {
  [ "$1" != 0 ] || grep '^vcfmerge:' "$work/err" >"$work/vcfmerge" || true
}

# The median of REPEAT runs of each command, run in turn.
# Usage: bench LABEL 'CMD' [LABEL 'CMD' ...]
bench() {
  run_labelled "$@"
  local k m
  for k in "${!labels[@]}"; do
    m=$(median_run "$k")
    printf '%-40s %7s s  cpu %8s s  rss %6s MB  %10.0f reads/s\n' "${labels[$k]}" $m \
      "$(echo "$reads / $(echo "$m" | cut -d' ' -f1)" | bc -l)"
  done
}

marked() {
  echo "  $1 marks $(samtools view -c -@4 -f 1024 "$2") reads"
}

for t in "${threads[@]}"; do
  echo "== threads $t"
  bench "LocusCollector -t $t" \
    "'$driver' -t $t -i '$in' --algo LocusCollector '$work/score.txt.gz'" \
    "ReadWriter copy -t $t" \
    "'$driver' -t $t -r '$ref' -i '$in' --algo ReadWriter '$work/copy.bam'"
  echo "  sorter (LocusCollector's vcfmerge timer): $(cut -d: -f2 "$work/vcfmerge")"
  bench "LocusCollector + Dedup -t $t" \
    "'$driver' -t $t -i '$in' --algo LocusCollector '$work/score.txt.gz' &&
     '$driver' -t $t -i '$in' --algo Dedup --score_info '$work/score.txt.gz' '$work/ours.bam'" \
    "samtools collate|fixmate|sort|markdup -@$t" \
    "samtools collate -@$t -O -u '$in' | samtools fixmate -@$t -m -u - - |
     samtools sort -@$t -u - | samtools markdup -@$t - '$work/samtools.bam'" \
    "sambamba markdup -t $t" \
    "sambamba markdup -t $t '$in' '$work/sambamba.bam'" \
    "bammarkduplicates2 markthreads=$t" \
    "bammarkduplicates2 I='$in' O='$work/biobambam.bam' M='$work/biobambam.metrics' markthreads=$t tmpfile='$work/bb'"
  marked "Dedup" "$work/ours.bam"
  marked "samtools markdup" "$work/samtools.bam"
  marked "sambamba markdup" "$work/sambamba.bam"
  marked "bammarkduplicates2" "$work/biobambam.bam"
  bench "Dedup -t $t" \
    "'$driver' -t $t -i '$in' --algo Dedup --score_info '$work/score.txt.gz' '$work/plain.bam'" \
    "Dedup --metrics -t $t" \
    "'$driver' -t $t -i '$in' --algo Dedup --score_info '$work/score.txt.gz' --metrics '$work/m.txt' '$work/m.bam'" \
    "Dedup names as text -t $t" \
    "'$driver' -t $t -i '$in' --algo Dedup --score_info '$work/score.txt.gz' --output_dup_read_name '$work/n.txt'" \
    "Dedup names as LMDB set -t $t" \
    "rm -f '$work/n.db' && '$driver' -t $t -i '$in' --algo Dedup --score_info '$work/score.txt.gz' \
       --output_dup_read_name '$work/n.db'"
  echo "  metrics: $(sed -n 2p "$work/m.txt")"
  bench "LocusCollector --fixmate + Dedup --fun fixmate -t $t" \
    "'$driver' -t $t -i '$in' --algo LocusCollector --fixmate '$work/fix.txt.gz' &&
     '$driver' -t $t -i '$in' --algo Dedup --fun fixmate --fixisize --score_info '$work/fix.txt.gz' '$work/fix.bam'" \
    "samtools collate|fixmate|sort -@$t" \
    "samtools collate -@$t -O -u '$in' | samtools fixmate -@$t -u - - | samtools sort -@$t -o '$work/sfix.bam' -"
done

if [ "${PICARD:-0}" = 1 ]; then
  echo "== Picard (one thread)"
  bench "PicardCommandLine MarkDuplicates" \
    "PicardCommandLine MarkDuplicates I='$in' O='$work/picard.bam' M='$work/picard.metrics'"
  marked "Picard MarkDuplicates" "$work/picard.bam"
fi
