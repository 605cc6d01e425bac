#!/usr/bin/env bash
# Block compression with method trials against gzip alone, on the blocks
# of a CRAM 3.0 file. Usage: bench/cram/block_run.sh [CRAM (default: the
# medium preset's sample.cram in ../bench-medium, else data-small's)]
# [CONTAINERS (default 40)]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cram=${1:-$top/../bench-medium/sample.cram}
[ -f "$cram" ] || cram=$top/../shared/bench/data-small/sample.cram
objs=$top/build/src
"$top/scripts/build" >/dev/null
g++ -std=c++17 -O2 -I"$top/src" -I"$top" "$top/bench/cram/block_bench.cpp" \
  "$objs"/readdata/cram/CMakeFiles/tv_readdata_cram.dir/{cram_io,rANS_static}.cpp.o \
  "$objs"/readdata/CMakeFiles/tv_readdata.dir/crc32.cpp.o \
  -lz -lbz2 -llzma -ldeflate -o "$top/build/block_bench"
listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
/usr/bin/python3 "$top/tests/readdata/cram/cram_walk.py" containers "$cram" >"$listing"
echo "input: $cram"
"$top/build/block_bench" "$cram" "$listing" 768 "${2:-40}"
