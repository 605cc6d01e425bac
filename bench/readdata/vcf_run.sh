#!/usr/bin/env bash
# Builds (bench/build) and runs the VCF text benchmark.
# Usage: vcf_run.sh [records (default 1000000)]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/bench/build" vcf_bench
"${TV_BUILD_DIR:-$top/build}/bench/vcf_bench" "$@"
