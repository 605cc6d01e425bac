#!/usr/bin/env bash
# Builds (bench/build) and runs the BGZF benchmark.
# Usage: bgzf_run.sh [input file (default: 200 MB of generated text)]
#        bgzf_run.sh --crc-only FILE.bam   (only the CRC share, on FILE's blocks)
# A BGZF input (BAM) is measured on its own blocks, e.g. the medium preset's
# sample.bam: bgzf_run.sh --crc-only sample.bam
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/bench/build" bgzf_bench
"${TV_BUILD_DIR:-$top/build}/bench/bgzf_bench" "$@"
