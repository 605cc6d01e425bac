#!/usr/bin/env bash
# HUFFMAN against EXTERNAL decoding, nanoseconds per value.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/bench/build" huffman_bench
bin=${TV_BUILD_DIR:-$top/build}/bench
"$bin/huffman_bench"
