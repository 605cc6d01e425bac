#!/usr/bin/env bash
# .crai load against zcat of the same file, and 10,000 random queries.
#   bench/cram/crai_run.sh [CRAM with its .crai (default: the medium
#   preset's sample.cram in ../bench-medium, else data-small's)] [ROUNDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
file=${1:-$top/../bench-medium/sample.cram}
[ -f "$file" ] || file=$top/../shared/bench/data-small/sample.cram
[ -f "$file.crai" ] || { echo "no $file.crai" >&2; exit 1; }
"$top/bench/build" crai_bench
bin=${TV_BUILD_DIR:-$top/build}/bench
echo "input: $file.crai"
"$bin/crai_bench" "$file" "${2:-7}"
