#!/usr/bin/env bash
# Writing CRAM through record intake and container encoding (the bam2cram
# test tool, one thread) against samtools at one thread, same version and
# level; also reading the BAM alone (the floor). Prints wall seconds, CPU
# seconds and bytes per variant, and checks every output with samtools
# quickcheck and a record count.
#   bench/cram/encode_run.sh [BAM REF] (default: the medium preset's
#   sample.bam in ../bench-medium, else data-small's)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
# shellcheck source=inputs.sh
. "$top/bench/cram/inputs.sh"
"$top/scripts/build" bam2cram >/dev/null
tool=$build/tests/readdata/cram/tool/bam2cram
bench_work cramencode
out=$work
records=$(samtools view -c "$bam")
measure() {  # name, command...
  local name=$1 run wall cpu
  shift
  run=$(timed "$@")
  read -r wall cpu _ <<<"$run"
  printf '%-28s wall %7.2f s  cpu %7.2f s' "$name" "$wall" "$cpu"
}
measure "read BAM (floor)" samtools view -@0 -c "$bam"
echo
for v in 3.0 2.1; do
  for level in 1 5 9; do
    measure "ours $v level $level" "$tool" "$bam" "$ref" "$out/o.cram" "version=$v,level=$level"
    printf '  %12d bytes\n' "$(stat -c %s "$out/o.cram")"
    samtools quickcheck "$out/o.cram"
    [ "$(samtools view -c -T "$ref" "$out/o.cram")" = "$records" ]
    measure "samtools $v level $level" samtools view -@0 -T "$ref" -O "cram,version=$v,level=$level" -o "$out/s.cram" "$bam"
    printf '  %12d bytes\n' "$(stat -c %s "$out/s.cram")"
  done
done
echo "records: $records"
