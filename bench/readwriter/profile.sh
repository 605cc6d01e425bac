#!/usr/bin/env bash
# Where each read's cost goes in the traversal (the probe of run.sh, at one
# thread unless THREADS says otherwise), beside samtools view -c -@THREADS:
# instructions per read by stage, every thread counted, by callgrind. Instruction counts do not move with the machine's load, so
# two builds compare on a busy machine where timings would not.
#
#   bench/readwriter/profile.sh DATA_DIR [REGION]
#
# REGION (as samtools takes it, e.g. chr1:1-3000000) profiles a part of a
# large input: the probe runs with --interval REGION, samtools view -c on the
# region. BASE_PROBE, the traversal_probe of another build (an earlier
# commit), is profiled beside this build's in the same run.
#
# Stages (inclusive counts, every thread; per read of samtools' count):
#   inflate          libdeflate and the CRC check of every block, on whatever
#                    thread inflates it (reader or read-ahead task)
#   block handling   the rest of BGZF reading: compressed bytes, read-ahead
#                    slots and their tasks, block switches
#   record parse     finding each record in its block, its fixed fields, the
#                    index-chunk walk and order checks
#     record checks  of which the checks of every record against the format
#   read objects     the read of each record: its copy of the record, read
#                    group, contig numbers, filters
#     record copy    of which the read's constructor (copy, fields)
#   window           the read window's bookkeeping: loading, handing reads to
#                    the engine, dropping passed reads
#   engine           the probe's own work
#   scheduling       the walker and the pool around the windows
#   start-up, rest   options, headers, index, threads; the remainder
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${TV_BUILD_DIR:-$top/build}
data=${1:?usage: profile.sh DATA_DIR [REGION]}
region=${2:-}
threads=${THREADS:-1}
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
reads=$(samtools view -c -@4 "$in" $region)
probeArgs=(-t "$threads" -r "$ref" -i "$in" --algo ReadCountProbe)
[ -z "$region" ] || probeArgs=(-t "$threads" -r "$ref" -i "$in" --interval "$region" --algo ReadCountProbe)

grind() {
  local out=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>"$out.err" || {
    cat "$out.err" >&2
    exit 1
  }
}

# The largest inclusive count of the functions whose line matches (a
# function also appears under the names of headers inlined into it).
inclusive() {
  callgrind_annotate --inclusive=yes --threshold=100 "$1" |
    awk -v pat="$2" '$0 ~ pat && $2 ~ /^\(/ { gsub(",", "", $1); if ($1 + 0 > v) v = $1 + 0 }
                     END { printf "%d\n", v }'
}
total() {
  # awk reads to the end: an early exit would fail the pipeline.
  callgrind_annotate "$1" | awk '/PROGRAM TOTALS/ && !done { gsub(",", "", $1); print $1; done = 1 }'
}
per() { echo "$1 / $reads" | bc; }

stages() {
  local f=$1 t inf blk rdr prs chk obj cpy win eng run sch
  t=$(total "$f")
  inf=$(inclusive "$f" 'inflateBody\(')
  # The read-ahead task (ReadAhead::help, or the task that inlines it).
  blk=$(($(inclusive "$f" 'BGZFHandle::readBlock\(') +
    $(inclusive "$f" 'ReadAhead::help\(|fillAhead\(\)::\{lambda.*_M_run\(\)') - inf))
  rdr=$(($(inclusive "$f" 'BAMHandle::FetchState::prime\(') + $(inclusive "$f" 'BAMImpl::FetchState::seek\(')))
  prs=$((rdr - $(inclusive "$f" 'BGZFHandle::readBlock\(')))
  chk=$(inclusive "$f" 'BAMImpl::finishRecord\(')
  obj=$(inclusive "$f" 'ReadCache::addRecord\(')
  cpy=$(inclusive "$f" 'BAMRead::BAMRead\(')
  win=$(($(inclusive "$f" 'ReadCache::advance\(') + $(inclusive "$f" 'ReadCache::loadUnmapped\(') +
    $(inclusive "$f" 'ReadCache::fetchReads\(') + $(inclusive "$f" 'ReadCache::fetchReadsByFlags\(') - rdr - obj))
  eng=$(($(inclusive "$f" 'ReadCountProbe::Engine::exec\(') + $(inclusive "$f" 'ReadCountProbe::Engine::processUnmapped\(') -
    $(inclusive "$f" 'ReadCache::fetchReads\(') - $(inclusive "$f" 'ReadCache::fetchReadsByFlags\(')))
  run=$(inclusive "$f" 'Walker::run\(\)')
  # What the walker's thread spent outside the stages above; the read-ahead
  # tasks it ran count under inflate and block handling.
  sch=$((run - (rdr + obj + win + eng)))
  printf '%-30s %6s\n' "total" "$(per "$t")"
  printf '%-30s %6s\n' "  inflate" "$(per "$inf")"
  printf '%-30s %6s\n' "  block handling" "$(per "$blk")"
  printf '%-30s %6s\n' "  record parse" "$(per "$prs")"
  printf '%-30s %6s\n' "    record checks" "$(per "$chk")"
  printf '%-30s %6s\n' "  read objects" "$(per "$obj")"
  printf '%-30s %6s\n' "    record copy" "$(per "$cpy")"
  printf '%-30s %6s\n' "  window" "$(per "$win")"
  printf '%-30s %6s\n' "  engine" "$(per "$eng")"
  printf '%-30s %6s\n' "  scheduling" "$(per "$sch")"
  printf '%-30s %6s\n' "  start-up, rest" "$(per "$((t - inf - blk - prs - obj - win - eng - sch))")"
  printf '%-30s %6s\n' "  above inflate" "$(per "$((t - inf))")"
  echo "$t" >"$f.total"
}

grind "$work/ours" "$probe" "${probeArgs[@]}"
[ -z "${BASE_PROBE:-}" ] || grind "$work/base" "$BASE_PROBE" "${probeArgs[@]}"
grind "$work/peer" samtools view -c -@"$threads" "$in" $region

echo "input: $in${region:+ $region}, $reads records (instructions per read, callgrind, -t $threads and -@$threads)"
echo "== ours"
stages "$work/ours"
if [ -n "${BASE_PROBE:-}" ]; then
  echo "== base ($BASE_PROBE)"
  stages "$work/base"
fi
pt=$(total "$work/peer")
pinf=$(inclusive "$work/peer" 'libdeflate_deflate_decompress \[')
pcrc=$(inclusive "$work/peer" 'libdeflate_crc32 \[')
echo "== samtools view -c -@$threads"
printf '%-30s %6s\n' "total" "$(per "$pt")"
printf '%-30s %6s\n' "  inflate" "$(per "$((pinf + pcrc))")"
printf '%-30s %6s\n' "  above inflate" "$(per "$((pt - pinf - pcrc))")"
echo "ours / samtools: $(echo "scale=3; $(cat "$work/ours.total") / $pt" | bc)"
[ -z "${BASE_PROBE:-}" ] || echo "base / samtools: $(echo "scale=3; $(cat "$work/base.total") / $pt" | bc)"
