#!/usr/bin/env bash
# QualCal on a kit, in the same run as its peers: counting at -t 1 against
# `samtools calmd -r` (the same BAQ on every read), at -t 8 against our
# ReadWriter copy at -t 8, and the ReadWriter copy with -q (the table just
# counted) against the copy without; wall time (median of REPEAT runs) and
# peak RSS. SKIP_T1=1 leaves out the single-thread pair.
#   bench/qualcal/count.sh [KIT]   (default: the small kit)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${TV_BUILD_DIR:-$top/build}
kit=${1:-$top/../shared/bench/data-small}
repeat=${REPEAT:-3}
"$top/bench/build" driver
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Runs a command REPEAT times; prints the median wall seconds and the
# largest peak RSS in MB.
measure() {
    local times=() rss=0
    for _ in $(seq "$repeat"); do
        /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err"; exit 1; }
        read -r t m <"$work/time"
        times+=("$t")
        [ "$m" -gt "$rss" ] && rss=$m
    done
    printf '%s\t%d MB\n' "$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((repeat + 1) / 2))p")" $((rss / 1024))
}
echo "kit: $kit"
if [ -z "${SKIP_T1:-}" ]; then
    echo -n "QualCal -t 1                 "; measure "$build/driver" -t 1 -r "$kit/ref.fa" -i "$kit/sample.bam" --algo QualCal -k "$kit/dbsnp.vcf.gz" "$work/t1.txt"
    echo -n "samtools calmd -r            "; measure sh -c "samtools calmd -r -b '$kit/sample.bam' '$kit/ref.fa' > /dev/null"
fi
echo -n "QualCal -t 8                 "; measure "$build/driver" -t 8 -r "$kit/ref.fa" -i "$kit/sample.bam" --algo QualCal -k "$kit/dbsnp.vcf.gz" "$work/t8.txt"
echo -n "ReadWriter -t 8              "; measure "$build/driver" -t 8 -r "$kit/ref.fa" -i "$kit/sample.bam" --algo ReadWriter "$work/copy.bam"
echo -n "ReadWriter -t 8 -q table     "; measure "$build/driver" -t 8 -r "$kit/ref.fa" -i "$kit/sample.bam" -q "$work/t8.txt" --algo ReadWriter "$work/recal.bam"
if [ -z "${SKIP_T1:-}" ]; then
    cmp -s "$work/t1.txt" "$work/t8.txt" || { echo "the -t 1 and -t 8 tables differ"; exit 1; }
fi
grep -q "^rg1	M	" "$work/t8.txt"
