#!/usr/bin/env bash
# rANS against zlib on the quality and read-name blocks of a CRAM file.
# Usage: bench/cram/rans_run.sh [CRAM (default: the medium preset's
# sample.cram in ../bench-medium, else data-small's)] [ROUNDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cram=${1:-$top/../bench-medium/sample.cram}
[ -f "$cram" ] || cram=$top/../shared/bench/data-small/sample.cram
objs=$top/build/src
"$top/scripts/build" >/dev/null
g++ -std=c++17 -O2 -I"$top/src" "$top/bench/cram/rans_bench.cpp" \
  "$objs"/readdata/cram/CMakeFiles/tv_readdata_cram.dir/rANS_static.cpp.o \
  -lz -o "$top/build/rans_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
walk=$top/tests/readdata/cram/cram_walk.py
/usr/bin/python3 "$walk" dump "$cram" QS "$work/qs"
/usr/bin/python3 "$walk" dump "$cram" RN "$work/rn"
echo "input: $cram"
"$top/build/rans_bench" "$work/qs" "$work/rn" "${2:-5}"
