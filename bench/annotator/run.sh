#!/usr/bin/env bash
# Builds (bench/build) and runs the annotator benchmark.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/bench/build" annotator_bench
"${TV_BUILD_DIR:-$top/build}/bench/annotator_bench" "$@"
