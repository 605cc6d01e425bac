#!/usr/bin/env bash
# Builds and runs the local-assembly benchmarks against the objects of build/
# (run scripts/build first).
# Usage: run.sh [cigar pairs [pair-HMM pairs]]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
objs() { ls "$top/build/src/$1/CMakeFiles/$2.dir/"*.o; }
libs="$(objs algo/assembler tv_algo_assembler) $(objs algo/pairhmm tv_algo_pairhmm) $(objs base tv_base)
  $(objs base/coop tv_base_coop) $(objs readdata tv_readdata)"
link="-lz -ldl -pthread -lssl -lcrypto -llmdb -ldeflate"
for b in cigar kmer graph; do
  g++ -std=c++17 -O2 -Wall -Wextra -Wno-mismatched-new-delete -I"$top/src" "$top/bench/assembler/${b}_bench.cpp" $libs $link \
    -o "$top/build/${b}_bench"
done
"$top/build/cigar_bench" "$@"
echo
"$top/build/kmer_bench"
echo
"$top/build/graph_bench"
