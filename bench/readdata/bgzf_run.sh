#!/usr/bin/env bash
# Builds and runs the BGZF benchmark against the objects of build/.
# Usage: bgzf_run.sh [input file (default: 200 MB of generated text)]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
objs=$top/build/src
"$top/scripts/build" >/dev/null
g++ -std=c++17 -O2 -I"$top/src" "$top/bench/readdata/bgzf_bench.cpp" \
  "$objs"/readdata/CMakeFiles/tv_readdata.dir/{bgzfhandle,crc32,iohandle}.cpp.o \
  "$objs"/base/coop/CMakeFiles/tv_base_coop.dir/threadcoop.cpp.o \
  "$objs"/base/CMakeFiles/tv_base.dir/{timer,errfmt}.cpp.o \
  -ldeflate -lz -lpthread -o "$top/build/bgzf_bench"
"$top/build/bgzf_bench" "$@"
