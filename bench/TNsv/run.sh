#!/usr/bin/env bash
# Builds (bench/build) and runs the structural-variant pipeline benchmarks:
# packed comparison against text loops, and connectBySeed's allocations.
# Usage: run.sh [Google Benchmark options]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/bench/build" packedmatch_bench
bin=${TV_BUILD_DIR:-$top/build}/bench
"$bin/packedmatch_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
