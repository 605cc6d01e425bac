#!/usr/bin/env bash
# Builds and runs the VCF text benchmark against the objects of build/.
# Usage: vcf_run.sh [records (default 1000000)]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
objs=$top/build/src
"$top/scripts/build" >/dev/null
g++ -std=c++17 -O2 -I"$top/src" "$top/bench/readdata/vcf_bench.cpp" \
  "$objs"/readdata/CMakeFiles/tv_readdata.dir/{vcfheader,vcfrecord,vcfline,allele,redact,iohandle}.cpp.o \
  "$objs"/base/CMakeFiles/tv_base.dir/errfmt.cpp.o \
  -lpthread -o "$top/build/vcf_bench"
"$top/build/vcf_bench" "$@"
