#!/usr/bin/env bash
# SAM header model: parse + rebuild of a 50,000-@SQ header against a plain
# split of the same text. Usage: bench/cram/samheader_run.sh [N_SQ] [ROUNDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/bench/build" samheader_bench
bin=${TV_BUILD_DIR:-$top/build}/bench
"$bin/samheader_bench" "$@"
