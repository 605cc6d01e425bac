#!/usr/bin/env bash
# The Realigner on a data set of the shared bench kit (make-data; the
# "medium" preset is the 30x one), beside our ReadWriter copy and
# samtools view -b of the same BAM, all at the same thread count in the
# same run. Goals: the Realigner at most 1.5x ReadWriter's wall time (1.3x
# while no read moves) and at most 2x its peak RSS. Each command runs REPEAT
# times (default 3) in turn; the median run is reported with wall, CPU
# (user + sys) and peak RSS from GNU time. Then, from one traced run: the
# targets, the time per target ("cleanRead" timer), the reads moved (an OP
# or OC field) and the Realigner's own timers.
#
#   bench/realign/run.sh DATA_DIR [THREADS]     (default 8)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
data=${1:?usage: run.sh DATA_DIR [THREADS]}
t=${2:-8}
in=$data/sample.bam
ref=$data/ref.fa
known=$data/dbsnp.vcf.gz
bench_work realignbench
bench_driver

reads=$(samtools view -c -@4 "$in")
echo "input: $in, $reads records, $(du -h "$in" | cut -f1); threads $t; load average: $(load_average)"

run_labelled "Realigner" "$driver -t $t -r $ref -i $in --algo Realigner -k $known $work/r.bam" \
  "ReadWriter" "$driver -t $t -r $ref -i $in --algo ReadWriter $work/rw.bam" \
  "samtools view -b" "samtools view -@$t -b -o $work/sv.bam $in"
declare -a wall rss
for k in 0 1 2; do
  m=$(median_run $k)
  wall[$k]=$(echo "$m" | cut -d' ' -f1)
  rss[$k]=$(echo "$m" | cut -d' ' -f3)
  printf '%-20s %7s s  cpu %8s s  rss %6s MB\n' "${labels[$k]}" $m
done
echo "Realigner / ReadWriter: wall $(echo "${wall[0]} / ${wall[1]}" | bc -l | cut -c1-5)x," \
  "peak RSS $(echo "${rss[0]} / ${rss[1]}" | bc -l | cut -c1-5)x"

# The output holds every read once.
[ "$(samtools view -c -@4 "$work/r.bam")" = "$reads" ] || { echo "read count differs" >&2; exit 1; }

dbglevel=4 "$driver" -t "$t" -r "$ref" -i "$in" --algo Realigner -k "$known" "$work/d.bam" >/dev/null 2>"$work/trace"
targets=$(grep -cE '^[^ ]+:[0-9]+(-[0-9]+)?$' "$work/trace" || true)
moved=$(samtools view -@4 "$work/d.bam" | grep -c 'OC:Z:' || true)
clean=$(awk '/^cleanRead:/ { print $4 }' "$work/trace")
echo "targets $targets, reads moved $moved ($(echo "100 * $moved / $reads" | bc -l | cut -c1-6) %)," \
  "cleanRead ${clean:-0} s user in all, $(echo "1000000 * ${clean:-0} / ($targets + 1)" | bc -l | cut -c1-7) us per target"
grep -E '^(vcfadvance|execCreateTarget|readfetch|execTargetAlign|separateReadsToClean|cleanRead|outputCleanedReads|cleanReads_[A-Za-z]+):' "$work/trace" || true
