#!/usr/bin/env bash
# BAM-to-BAM copy and traversal throughput, ours beside samtools in the same
# run, on a data set of the shared bench kit (make-data; the "medium" preset
# is the 30x one):
#   copy:      driver -t N -r ref.fa -i sample.bam --algo ReadWriter out.bam
#              against samtools view -@N -b -o out.bam + samtools index -@N
#   traversal: the driver with a no-op engine that takes every read from the
#              read window (traversal_probe.cpp, --algo ReadCountProbe)
#              against samtools view -c -@N
#   layers:    the sharded copy and traversal through the reading and writing
#              classes alone, without the driver (rwbench.cpp)
#   alloc:     reads made on one thread and deleted on three others, from
#              the read pool against one system allocation for the object
#              and one for the record (rwbench alloc)
# Each command runs REPEAT times (default 3), ours and the peer in turn; the
# median run is reported with reads/s, wall, CPU (user + sys) and peak RSS
# from GNU time. The output of the last copy is checked against the input
# with samtools (records equal, PG:Z removed).
# Where the traversal's cost per read goes, stage by stage and beside
# samtools, is counted by profile.sh beside this script.
# With BASE_DRIVER set to the driver of another build (an earlier commit),
# the ReadWriter copy also runs against that driver in turn, and the two
# outputs must hold the same records and header (the @PG command lines
# aside): a before/after comparison in one run. BASE_PROBE, the
# traversal_probe of another build, runs in the traversal's turns likewise.
# ONLY=traversal runs the traversal alone (the probe against samtools).
#
#   bench/readwriter/run.sh DATA_DIR [THREADS...]     (default threads 1 4 8)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
data=${1:?usage: run.sh DATA_DIR [THREADS...]}
shift
threads=("$@")
[ ${#threads[@]} -gt 0 ] || threads=(1 4 8)
in=$data/sample.bam
ref=$data/ref.fa
bench_work rwbench

bench_driver
"$top/bench/build" rwbench traversal_probe
rwbench=$build/bench/rwbench
probe=$build/bench/traversal_probe

reads=$(samtools view -c -@4 "$in")
echo "input: $in, $reads records, $(du -h "$in" | cut -f1); load average: $(load_average)"

# Runs the named commands REPEAT times in turn; per command, the run with the
# median wall time. The last command is the peer: each of ours is given its
# throughput against it.
# Usage: compare LABEL_A 'CMD A' [LABEL 'CMD'...] LABEL_PEER 'CMD PEER'
compare() {
  run_labelled "$@"
  local n=${#labels[@]} k medians=()
  for ((k = 0; k < n; ++k)); do
    medians+=("$(median_run "$k")")
    printf '%-34s %6s s  cpu %7s s  rss %5s MB  %10.0f reads/s\n' "${labels[k]}" ${medians[k]} \
      "$(echo "$reads / $(echo "${medians[k]}" | cut -d' ' -f1)" | bc -l)"
  done
  local peer
  peer=$(echo "${medians[n - 1]}" | cut -d' ' -f1)
  for ((k = 0; k < n - 1; ++k)); do
    echo "  throughput ratio ${labels[k]}/peer: $(echo "$peer / $(echo "${medians[k]}" | cut -d' ' -f1)" | bc -l | cut -c1-5)"
  done
}

driver=$build/driver
haveReadWriter=0
if "$driver" --help 2>&1 | grep -qw ReadWriter; then
  haveReadWriter=1
fi

traversalOnly=0
[ "${ONLY:-}" != traversal ] || traversalOnly=1
# The probe counts what samtools counts.
for t in "${threads[@]}"; do
  counted=$("$probe" -t "$t" -r "$ref" -i "$in" --algo ReadCountProbe 2>&1 >/dev/null |
    sed -n 's/^ReadCountProbe: \([0-9]*\) reads.*/\1/p')
  if [ "$counted" != "$reads" ]; then
    echo "probe -t $t counted ${counted:-nothing}, samtools $reads" >&2
    exit 1
  fi
done

for t in "${threads[@]}"; do
  echo "== threads $t"
  if [ $traversalOnly = 1 ]; then
    probes=("driver traversal (probe) -t $t" "'$probe' -t $t -r '$ref' -i '$in' --algo ReadCountProbe")
    if [ -n "${BASE_PROBE:-}" ]; then
      probes+=("base traversal (probe) -t $t" "'$BASE_PROBE' -t $t -r '$ref' -i '$in' --algo ReadCountProbe")
    fi
    compare "${probes[@]}" "samtools view -c -@$t" "samtools view -c -@$t '$in'"
    continue
  fi
  if [ $haveReadWriter = 1 ] && [ -n "${BASE_DRIVER:-}" ]; then
    compare "driver ReadWriter -t $t" \
      "'$driver' -t $t -r '$ref' -i '$in' --algo ReadWriter '$work/ours.bam'" \
      "base driver ReadWriter -t $t" \
      "'$BASE_DRIVER' -t $t -r '$ref' -i '$in' --algo ReadWriter '$work/base.bam'"
    # The @PG line holds each command line, so the records and the header
    # without it are compared.
    if cmp -s <(samtools view "$work/ours.bam" | md5sum) <(samtools view "$work/base.bam" | md5sum) &&
      cmp -s <(samtools view -H "$work/ours.bam" | grep -v '^@PG' | md5sum) \
        <(samtools view -H "$work/base.bam" | grep -v '^@PG' | md5sum); then
      echo "  records and header (but @PG) identical to the base driver's"
    else
      echo "  output DIFFERS from the base driver's" >&2
      exit 1
    fi
  fi
  if [ $haveReadWriter = 1 ]; then
    compare "driver ReadWriter -t $t" \
      "'$driver' -t $t -r '$ref' -i '$in' --algo ReadWriter '$work/ours.bam'" \
      "samtools view -b + index -@$t" \
      "samtools view -@$t -b -o '$work/st.bam' '$in' && samtools index -@$t '$work/st.bam'"
  else
    echo "(driver has no ReadWriter yet: copy through the layers only)"
  fi
  compare "driver traversal (probe) -t $t" \
    "'$probe' -t $t -r '$ref' -i '$in' --algo ReadCountProbe" \
    "samtools view -c -@$t" \
    "samtools view -c -@$t '$in'"
  compare "layers copy (rwbench) -t $t" \
    "'$rwbench' copy '$in' '$work/layers.bam' $t" \
    "samtools view -b + index -@$t" \
    "samtools view -@$t -b -o '$work/st.bam' '$in' && samtools index -@$t '$work/st.bam'"
  compare "layers traversal (rwbench) -t $t" \
    "'$rwbench' count '$in' $t" \
    "samtools view -c -@$t" \
    "samtools view -c -@$t '$in'"
done

[ $traversalOnly = 0 ] || exit 0

echo "== read allocation"
"$rwbench" alloc "$in" 3

# The copies hold the input's records.
check() {
  [ -f "$1" ] || return 0
  if cmp -s <(samtools view "$in" | md5sum) <(samtools view "$1" | sed 's/\tPG:Z:[^\t]*//' | md5sum) &&
    samtools quickcheck "$1" && samtools idxstats "$1" >/dev/null; then
    echo "check $(basename "$1"): records equal the input's, index readable"
  else
    echo "check $(basename "$1"): DIFFERS from the input" >&2
    exit 1
  fi
}
check "$work/ours.bam"
check "$work/layers.bam"
