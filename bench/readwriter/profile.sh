#!/usr/bin/env bash
# Where each read's cost goes in the traversal (the probe of run.sh at one
# thread), beside samtools view -c: instructions per read by stage, counted
# by callgrind. Instruction counts do not move with the machine's load, so
# two builds compare on a busy machine where timings would not.
#
#   bench/readwriter/profile.sh DATA_DIR     (data-small or the medium preset)
#
# Stages: inflate = block loading (libdeflate, CRC, file reads); decode =
# record parsing, the checks and the copy out of the block; cursor = the
# index-chunk walk around each record; read objects = read group lookup,
# the read's copy of the record and the filters; fetch = the window handing
# the reads to the engine; rest = everything else (engine, driver).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${TV_BUILD_DIR:-$top/build}
data=${1:?usage: profile.sh DATA_DIR}
in=$data/sample.bam
ref=$data/ref.fa
command -v valgrind >/dev/null || {
  echo "profile.sh needs valgrind (apt-get install valgrind)" >&2
  exit 1
}
work=$(mktemp -d /tmp/rwprofile_XXXXXX)
trap 'rm -rf "$work"' EXIT

"$top/bench/build" traversal_probe
probe=$build/bench/traversal_probe
reads=$(samtools view -c -@4 "$in")

valgrind --tool=callgrind --callgrind-out-file="$work/ours" "$probe" -t 1 -r "$ref" -i "$in" \
  --algo ReadCountProbe >/dev/null 2>"$work/ours.err" || {
  cat "$work/ours.err" >&2
  exit 1
}
valgrind --tool=callgrind --callgrind-out-file="$work/peer" samtools view -c -@1 "$in" >/dev/null \
  2>"$work/peer.err" || {
  cat "$work/peer.err" >&2
  exit 1
}

# Inclusive instructions of the first function whose name matches (awk reads
# to the end: an early exit would fail the pipeline).
inclusive() {
  callgrind_annotate --inclusive=yes "$1" |
    awk -v pat="$2" '!found && $0 ~ pat && $2 ~ /^\(/ { gsub(",", "", $1); v = $1; found = 1 }
                     END { print found ? v : 0 }'
}
first() {
  callgrind_annotate "$1" | awk -v pat="$2" '!found && $0 ~ pat { gsub(",", "", $1); v = $1; found = 1 }
                                             END { print found ? v : 0 }'
}

t=$(first "$work/ours" "PROGRAM TOTALS")
block=$(inclusive "$work/ours" 'BGZFHandle::readBlock\(')
record=$(inclusive "$work/ours" 'BAMImpl::readRecord\(')
checks=$(inclusive "$work/ours" 'BAMImpl::finishRecord\(')
cursor=$(inclusive "$work/ours" 'BAMImpl::FetchState::next\(')
objects=$(inclusive "$work/ours" 'ReadCache::addRecord\(')
group=$(inclusive "$work/ours" 'ReadCache::readGroupOf\(')
copy=$(inclusive "$work/ours" 'BAMRead::BAMRead\(')
fetch=$(inclusive "$work/ours" 'ReadCache::fetchReads\(')
pt=$(first "$work/peer" "PROGRAM TOTALS")
pinflate=$(first "$work/peer" libdeflate_deflate_decompress)

per() { echo "$1 / $reads" | bc; }
echo "input: $in, $reads records (instructions per read, callgrind, -t 1)"
printf '%-34s %6s\n' "ours, total" "$(per "$t")"
printf '%-34s %6s\n' "  inflate (block loading)" "$(per "$block")"
printf '%-34s %6s\n' "  decode (record, checks, copy)" "$(per "$((record - block))")"
printf '%-34s %6s\n' "    of which the checks" "$(per "$checks")"
printf '%-34s %6s\n' "  cursor (index-chunk walk)" "$(per "$((cursor - record))")"
printf '%-34s %6s\n' "  read objects" "$(per "$objects")"
printf '%-34s %6s\n' "    of which read group lookup" "$(per "$group")"
printf '%-34s %6s\n' "    of which the read's copy" "$(per "$copy")"
printf '%-34s %6s\n' "  fetch" "$(per "$fetch")"
printf '%-34s %6s\n' "  rest" "$(per "$((t - cursor - objects - fetch))")"
printf '%-34s %6s\n' "samtools view -c, total" "$(per "$pt")"
printf '%-34s %6s\n' "  inflate (libdeflate)" "$(per "$pinflate")"
echo "ours / samtools: $(echo "scale=3; $t / $pt" | bc)"
