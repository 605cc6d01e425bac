#!/usr/bin/env bash
# Block compression with method trials against gzip alone, on the blocks
# of a CRAM 3.0 file. Usage: bench/cram/block_run.sh [CRAM (default: the
# medium preset's sample.cram in ../bench-medium, else data-small's)]
# [CONTAINERS (default 40)]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cram=${1:-$top/../bench-medium/sample.cram}
[ -f "$cram" ] || cram=$top/../shared/bench/data-small/sample.cram
"$top/bench/build" block_bench
bin=${TV_BUILD_DIR:-$top/build}/bench
listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
/usr/bin/python3 "$top/tests/readdata/cram/cram_walk.py" containers "$cram" >"$listing"
echo "input: $cram"
"$bin/block_bench" "$cram" "$listing" 768 "${2:-40}"
