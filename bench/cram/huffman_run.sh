#!/usr/bin/env bash
# HUFFMAN against EXTERNAL decoding, nanoseconds per value.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
objs=$top/build/src
"$top/scripts/build" >/dev/null
g++ -std=c++17 -O2 -I"$top/src" -I"$top" "$top/bench/cram/huffman_bench.cpp" \
  "$objs"/readdata/cram/CMakeFiles/tv_readdata_cram.dir/{cram_io,cram_codecs,cram_stats,rANS_static}.cpp.o \
  "$objs"/readdata/CMakeFiles/tv_readdata.dir/crc32.cpp.o \
  -lz -lbz2 -llzma -ldeflate -o "$top/build/huffman_bench"
"$top/build/huffman_bench"
