#!/usr/bin/env bash
# CRAM input throughput: driver ReadWriter from a CRAM against samtools
# view -b of the same CRAM, alternating in one run, at -t 1 and -t 8; then
# 1,000 regions of 10 kb through --interval against samtools -M -L. Wall,
# CPU and peak RSS (GNU time); checks that both outputs hold the same
# number of records.
#   bench/cram/run.sh [DATA folder with sample.cram(.crai) and ref.fa
#   (default: the medium preset in ../bench-medium, else data-small)] [ROUNDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
data=${1:-$top/../bench-medium}
[ -f "$data/sample.cram" ] || data=$top/../shared/bench/data-small
rounds=${2:-3}
driver=${TV_BUILD_DIR:-$top/build}/driver
[ -x "$driver" ] || "$top/scripts/build" driver >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/crambench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cram=$data/sample.cram
ref=$data/ref.fa

/usr/bin/python3 - "$ref.fai" >"$work/regions.bed" <<'PY'
import random, sys
random.seed(1)
c = [l.split()[:2] for l in open(sys.argv[1])]
rs = []
for i in range(1000):
    n, L = random.choice(c)
    s = random.randrange(0, max(1, int(L) - 10000))
    rs.append((c.index([n, L]), n, s, s + 10000))
for r in sorted(rs):
    print("%s\t%d\t%d" % r[1:])
PY
measure() {  # label, command...: prints wall cpu rss
  local label=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/t" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  read -r wall user sys rss <"$work/t"
  printf '%-28s wall %7.2f s  cpu %7.2f s  rss %7d KB\n' "$label" "$wall" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" "$rss"
}
echo "input: $cram"
for t in 1 8; do
  for r in $(seq "$rounds"); do
    measure "ours -t $t" "$driver" -t "$t" -r "$ref" -i "$cram" --algo ReadWriter "$work/ours.bam"
    measure "samtools -@$t" samtools view -@"$t" -b -T "$ref" -o "$work/theirs.bam" "$cram"
  done
done
a=$(samtools view -c "$work/ours.bam"); b=$(samtools view -c "$work/theirs.bam")
[ "$a" = "$b" ] || { echo "record counts differ: ours $a, samtools $b" >&2; exit 1; }
for r in $(seq "$rounds"); do
  measure "ours regions -t 8" "$driver" -t 8 -r "$ref" -i "$cram" --interval "$work/regions.bed" --algo ReadWriter \
    "$work/ours_r.bam"
  measure "samtools regions -@8" samtools view -@8 -b -T "$ref" -M -L "$work/regions.bed" -o "$work/theirs_r.bam" "$cram"
done
a=$(samtools view -c "$work/ours_r.bam"); b=$(samtools view -c "$work/theirs_r.bam")
[ "$a" = "$b" ] || { echo "region record counts differ: ours $a, samtools $b" >&2; exit 1; }
echo "records: $a in the regions"
