#!/usr/bin/env bash
# Builds (bench/build) and runs the allele-count model benchmark.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/bench/build" allelecount_bench
"${TV_BUILD_DIR:-$top/build}/bench/allelecount_bench" "$@"
