#!/usr/bin/env bash
# Builds (bench/build) and runs the traversal-overhead benchmark, linked
# with every library as the driver is.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/bench/build" traversal_bench
"${TV_BUILD_DIR:-$top/build}/bench/traversal_bench" "$@"
