#!/usr/bin/env bash
# Builds (bench/build) and runs the structural-variant pipeline benchmarks:
# packed comparison and packed-sequence routines against their text twins,
# and the heap allocations of connectBySeed and of the routines per call.
# Usage: run.sh [Google Benchmark options]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/bench/build" packedmatch_bench packedsequence_bench
bin=${TV_BUILD_DIR:-$top/build}/bench
for b in packedmatch_bench packedsequence_bench; do
  "$bin/$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
done
