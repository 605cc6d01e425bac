#!/usr/bin/env bash
# Builds and runs the pair-HMM engine benchmark against the objects of build/.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
objs=$top/build/src/algo/pairhmm/CMakeFiles/tv_algo_pairhmm.dir
g++ -std=c++17 -O2 -Wall -Wextra -I"$top/src" "$top/bench/pairhmm/pairhmm_bench.cpp" $(ls "$objs"/*.o | grep -v '/sw') \
  -o "$top/build/pairhmm_bench"
"$top/build/pairhmm_bench" "$@"
