#!/usr/bin/env bash
# Builds (bench/build) and runs the pair-HMM engine benchmark.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/bench/build" pairhmm_bench
"${TV_BUILD_DIR:-$top/build}/bench/pairhmm_bench" "$@"
