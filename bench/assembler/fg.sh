#!/usr/bin/env bash
# The feature-graph assembler beside read threading through the assembly
# probe, over the truth windows of a bench kit whose heterozygous variants
# reads can phase: at the kit's depth (sample.bam) and at about ten times it
# (sample.bam and normal.bam cut to the windows, five copies of each read
# under new names). Prints per run the windows per second, the peak memory
# and the feature-graph stage timers, and the truth recovery of each.
# Usage: fg.sh [DATA [WINDOWS]]   (DATA: ../shared/bench/data-small; WINDOWS:
# how many windows to take, default all)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
data=${1:-$top/../shared/bench/data-small}
count=${2:-0}
threads=${THREADS:-3}
"$top/bench/build" asmprobe_driver
bin=${TV_BUILD_DIR:-$top/build}/bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
/usr/bin/python3 "$top/tests/algo/assembler/truth_windows.py" windows "$data" --phased 150 > "$tmp/all.bed"
if [ "$count" -gt 0 ]; then head -n "$count" "$tmp/all.bed" > "$tmp/w.bed"; else cp "$tmp/all.bed" "$tmp/w.bed"; fi
for s in sample normal; do
  samtools view -h -L "$tmp/w.bed" "$data/$s.bam" |
    awk -v p=$s 'BEGIN { OFS = "\t" } /^@/ { print; next } { n = $1; for (k = 0; k < 5; k++) { $1 = p "_" n "_" k; print } }' |
    samtools view -b -o "$tmp/$s.bam" -
done
samtools merge -f -o "$tmp/deep.bam" "$tmp/sample.bam" "$tmp/normal.bam"
samtools index "$tmp/deep.bam"
echo "windows $(wc -l < "$tmp/w.bed"), threads $threads"
for depth in 1x 10x; do
  bam=$data/sample.bam
  [ "$depth" = 10x ] && bam=$tmp/deep.bam
  for asm in rt fg; do
    /usr/bin/time -f "%e %M" -o "$tmp/time" "$bin/asmprobe_driver" -t "$threads" -r "$data/ref.fa" -i "$bam" \
      --algo _AsmProbe "$tmp/out.tsv" --windows "$tmp/w.bed" --assembler "$asm" 2> "$tmp/err" ||
      { cat "$tmp/err"; exit 1; }
    read -r secs rss < "$tmp/time"
    /usr/bin/python3 "$top/tests/algo/assembler/truth_windows.py" check "$data" "$tmp/w.bed" "$tmp/out.tsv" > "$tmp/report"
    awk -v d="$depth" -v a="$asm" -v s="$secs" -v m="$rss" -v n="$(wc -l < "$tmp/w.bed")" '
      $1 == "snp" || $1 == "indel" { w += $2; f += $3 }
      END { printf "%-4s %-3s %7.1f s  %7.1f windows/s  peak %6.0f MB  both true haplotypes %d/%d (%.1f%%)\n",
            d, a, s, n / s, m / 1024, f, w, w ? 100 * f / w : 0 }' "$tmp/report"
    # Stage timers (summed over threads): name and wall seconds.
    grep -E '^"(fg_|assemble)' "$tmp/err" | sed 's/^/    /' || true
  done
done
