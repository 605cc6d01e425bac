#!/usr/bin/env bash
# CRAM outputs of the driver ("ReadWriter" to a .cram) against samtools
# writing the same BAM as CRAM at the same version and level 5, at 1 and 8
# threads: wall and CPU seconds, bytes and peak memory per run, the median
# of REPEAT runs (default 1). Every output is checked with samtools
# quickcheck and a record count.
#   bench/cram/write_run.sh [BAM REF] (default: the medium preset's
#   sample.bam in ../bench-medium, else data-small's)
#   THREADS="1 8" and VERSIONS="2.1 3.0" choose the runs; OLD_DRIVER=path
#   also runs an earlier build of the driver ("before") in the same rounds,
#   for before/after figures under the same load. The last lines give
#   ours/samtools ratios of CPU, bytes and peak RSS per run.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
# shellcheck source=inputs.sh
. "$top/bench/cram/inputs.sh"
bench_driver
bench_work cramwrite
out=$work
records=$(samtools view -c "$bam")
repeat=${REPEAT:-1}
# name, output, command...: the median run's wall, CPU and peak RSS.
measure() {
  local name=$1 file=$2 wall cpu rss
  shift 2
  : >"$work/runs.m"
  for _ in $(seq "$repeat"); do
    rm -f "$file"
    timed "$@" >>"$work/runs.m"
  done
  read -r wall cpu rss < <(median_run m)
  samtools quickcheck "$file"
  [ "$(samtools view -c -T "$ref" "$file")" = "$records" ] || { echo "$name: wrong record count" >&2; exit 1; }
  local bytes
  bytes=$(stat -c %s "$file")
  printf '%-22s wall %7.2f s  cpu %7.2f s  %11d bytes  rss %6d MB\n' "$name" "$wall" "$cpu" "$bytes" "$rss"
  echo "$cpu $bytes $rss" >"$work/last.$name"
}
# ours/samtools for one version and thread count: CPU, bytes, RSS.
ratios() {
  local who=$1 v=$2 t=$3
  read -r oc ob orss <"$work/last.$who $v -t $t"
  read -r sc sb srss <"$work/last.samtools $v -@$t"
  awk -v n="$who $v -t $t" -v oc="$oc" -v sc="$sc" -v ob="$ob" -v sb="$sb" -v orss="$orss" -v srss="$srss" \
    'BEGIN { printf "%-22s cpu %5.2fx  bytes %5.3fx  rss %5.2fx of samtools\n", n, oc / sc, ob / sb, orss / srss }'
}
for v in ${VERSIONS:-2.1 3.0}; do
  opts="version=$v"
  [ "$v" = 3.0 ] && opts="$opts,compressor=rans"
  for t in ${THREADS:-1 8}; do
    if [ -n "${OLD_DRIVER:-}" ]; then
      measure "before $v -t $t" "$out/b.cram" "$OLD_DRIVER" -t "$t" -r "$ref" -i "$bam" --algo ReadWriter \
        --cram_write_options "$opts" "$out/b.cram"
    fi
    measure "ours $v -t $t" "$out/o.cram" "$driver" -t "$t" -r "$ref" -i "$bam" --algo ReadWriter \
      --cram_write_options "$opts" "$out/o.cram"
    measure "samtools $v -@$t" "$out/s.cram" samtools view -@"$t" -T "$ref" -O "cram,version=$v,level=5" \
      -o "$out/s.cram" "$bam"
  done
done
echo "records: $records ($bam)"
for v in ${VERSIONS:-2.1 3.0}; do
  for t in ${THREADS:-1 8}; do
    [ -z "${OLD_DRIVER:-}" ] || ratios before "$v" "$t"
    ratios ours "$v" "$t"
  done
done
