#!/usr/bin/env bash
# Builds and runs the traversal-overhead benchmark against the objects of
# build/ (every library object; the driver's main is left out).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/scripts/build" >/dev/null
mapfile -t objs < <(find "$top/build/src" -name '*.o' -path '*/tv_*' | sort)
g++ -std=c++17 -O2 -I"$top/src" "$top/bench/traversal/bench_traversal.cpp" "${objs[@]}" \
  $(pkg-config --libs libdeflate) -lssl -lcrypto -lz -ldl -lpthread -o "$top/build/traversal_bench"
"$top/build/traversal_bench" "$@"
