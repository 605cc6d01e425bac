#!/usr/bin/env bash
# Builds and runs the Smith-Waterman benchmark against the objects of build/.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
objs=$top/build/src/algo/pairhmm/CMakeFiles/tv_algo_pairhmm.dir
g++ -std=c++17 -O2 -I"$top/src" "$top/bench/sw/sw_bench.cpp" "$objs"/sw*.o -o "$top/build/sw_bench"
"$top/build/sw_bench" "$@"
