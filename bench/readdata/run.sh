#!/usr/bin/env bash
# Builds (bench/build) and runs the record-decode benchmark.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/bench/build" bamread_bench
"${TV_BUILD_DIR:-$top/build}/bench/bamread_bench" "$@"
