#!/usr/bin/env bash
# Truth recovery of the assembly probe over every truth window of a bench
# kit (the test takes every indel window and every fifth SNP window);
# "snp1" and "indel1" count the windows of one truth record.
# Usage: probe.sh [DATA [probe options...]]   (DATA: ../shared/bench/data-small)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
data=${1:-$top/../shared/bench/data-small}
shift || true
"$top/bench/build" asmprobe_driver
bin=${TV_BUILD_DIR:-$top/build}/bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
/usr/bin/python3 "$top/tests/algo/assembler/truth_windows.py" windows "$data" > "$tmp/w.bed"
start=$(date +%s.%N)
"$bin/asmprobe_driver" -t "${THREADS:-3}" -r "$data/ref.fa" -i "$data/sample.bam" --algo _AsmProbe "$tmp/out.tsv" \
  --windows "$tmp/w.bed" "$@" 2> "$tmp/err" || { cat "$tmp/err"; exit 1; }
end=$(date +%s.%N)
/usr/bin/python3 "$top/tests/algo/assembler/truth_windows.py" check "$data" "$tmp/w.bed" "$tmp/out.tsv" > "$tmp/report"
awk -v secs="$(echo "$end - $start" | bc)" '
  $1 ~ /^(snp|indel)1?$/ { printf "%-7s windows %5d  both true haplotypes %5d  (%.1f%%)\n", $1, $2, $3, $2 ? 100 * $3 / $2 : 0 }
  $1 == "matched" { m = $2 } $1 == "bad" { bad[$2]++ }
  END { printf "haplotypes equal to a true one %d, other representation %d, CIGAR failures %d\nprobe seconds %.1f\n", m, bad["repr"], bad["cigar"], secs }' "$tmp/report"
