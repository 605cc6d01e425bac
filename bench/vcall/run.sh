#!/usr/bin/env bash
# Builds (bench/build) and runs the activity-profile benchmark: ring against
# an ordered map, same regions required.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/bench/build" activity_bench
"${TV_BUILD_DIR:-$top/build}/bench/activity_bench" "$@"
