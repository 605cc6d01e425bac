#!/usr/bin/env bash
# Builds (bench/build) and runs the Smith-Waterman benchmark.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/bench/build" sw_bench
"${TV_BUILD_DIR:-$top/build}/bench/sw_bench" "$@"
