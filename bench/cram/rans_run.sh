#!/usr/bin/env bash
# rANS against zlib on the quality and read-name blocks of a CRAM 3.0 file.
# Usage: bench/cram/rans_run.sh [CRAM (default: the medium preset's
# sample.cram in ../bench-medium, else data-small's)] [CONTAINERS] [ROUNDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cram=${1:-$top/../bench-medium/sample.cram}
[ -f "$cram" ] || cram=$top/../shared/bench/data-small/sample.cram
"$top/bench/build" rans_bench
bin=${TV_BUILD_DIR:-$top/build}/bench
listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
walk=$top/tests/readdata/cram/cram_walk.py
/usr/bin/python3 "$walk" containers "$cram" >"$listing"
# The external block ids of QS (EXTERNAL) and RN (BYTE_ARRAY_STOP) in the
# first compression header.
ids=$(/usr/bin/python3 - "$walk" "$cram" <<'PY'
import sys
sys.path.insert(0, __import__("os").path.dirname(sys.argv[1]))
import cram_walk as w
c = w.Cram(sys.argv[2])
for ci, (cont, blocks) in enumerate(c.walk()):
    if ci and blocks and blocks[0]["ctype"] == 1:
        s = w.data_series(blocks[0], c.major)
        print(w.itf8(s["QS"][1], 0)[0], w.itf8(s["RN"][1], 1)[0])
        break
PY
)
echo "input: $cram (QS, RN content ids: $ids)"
"$bin/rans_bench" "$cram" "$listing" $ids "${2:-40}" "${3:-3}"
