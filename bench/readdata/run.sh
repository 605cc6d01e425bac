#!/usr/bin/env bash
# Builds and runs the record-decode benchmark against the objects of build/.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
objs=$top/build/src
"$top/scripts/build" >/dev/null
g++ -std=c++17 -O2 -I"$top/src" "$top/bench/readdata/bamread_bench.cpp" \
  "$objs"/readdata/CMakeFiles/tv_readdata.dir/{bamrecord,read,samhandle}.cpp.o \
  "$objs"/base/CMakeFiles/tv_base.dir/errfmt.cpp.o \
  -lbenchmark -lpthread -o "$top/build/bamread_bench"
"$top/build/bamread_bench" "$@"
