#!/usr/bin/env bash
# Header walk of a CRAM file against a plain read of its bytes; the slice
# count must equal the .crai's lines.
#   bench/cram/headerwalk_run.sh [CRAM (default: the medium preset's
#   sample.cram in ../bench-medium, else data-small's)] [ROUNDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
file=${1:-$top/../bench-medium/sample.cram}
[ -f "$file" ] || file=$top/../shared/bench/data-small/sample.cram
rounds=${2:-7}
[ -f "$file" ] || { echo "no $file" >&2; exit 1; }
"$top/bench/build" headerwalk_bench
bin=${TV_BUILD_DIR:-$top/build}/bench
out=$("$bin/headerwalk_bench" "$file" "$rounds")
echo "$out"
slices=$(echo "$out" | sed -n 's/^containers [0-9]* slices \([0-9]*\) .*/\1/p')
if [ -f "$file.crai" ]; then
  crai=$(zcat "$file.crai" | wc -l)
  [ "$slices" = "$crai" ] || { echo "slices $slices, .crai lines $crai" >&2; exit 1; }
  echo "slice count agrees with the .crai ($crai)"
fi
