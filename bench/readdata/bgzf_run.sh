#!/usr/bin/env bash
# Builds (bench/build) and runs the BGZF benchmark.
# Usage: bgzf_run.sh [input file (default: 200 MB of generated text)]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/bench/build" bgzf_bench
"${TV_BUILD_DIR:-$top/build}/bench/bgzf_bench" "$@"
