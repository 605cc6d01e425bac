#!/usr/bin/env bash
# TNcnv from its .het file to the result tables (no reads: SNP segmentation
# with its fits, the join, the joint model) on planted inputs of SITES
# heterozygous sites (default 50,000, an exome's), made by the tests'
# fixture script (tests/algo/cnv/make_joint_fixture.py) at that size. Most
# of its time is the allele-fraction likelihood.
# Each run is timed REPEAT times (default 3); the median run is reported
# (wall, CPU, peak RSS). With OLD_DRIVER, that build runs in turn with this
# one, and the three tables of both must be the same bytes (the check of a
# speed-up that keeps results): the script fails when they differ.
#
#   bench/cnv/tncnvsites.sh [SITES] [OLD_DRIVER]      (threads: THREADS, default 2)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
sites=${1:-50000}
old=${2:-}
t=${THREADS:-2}
bench_work tncnvsites
bench_driver

/usr/bin/python3 "$top/tests/algo/cnv/make_joint_fixture.py" "$work" "$sites"
args="-t $t -r '$work/ref.fa' --interval '$work/targets.bed' --algo TNcnv --tumor_sample TUMOR --normal_sample NORMAL --tan_normal '$work/tan.tsv' --cnv '$work/tumor.seg' --tumor_het '$work/tumor.het' --no_merge_neutral"
echo "sites: $sites, threads $t, load average: $(load_average)"
if [ -n "$old" ]; then
  run_labelled "TNcnv" "'$driver' $args '$work/new'" "TNcnv, $old" "'$old' $args '$work/old'"
else
  run_labelled "TNcnv" "'$driver' $args '$work/new'"
fi
for k in "${!labels[@]}"; do
  printf '%-28s %s  (wall s, cpu s, rss MB)\n' "${labels[$k]}" "$(median_run "$k")"
done
if [ -n "$old" ]; then
  cpu() { median_run "$1" | cut -d' ' -f2; }
  printf '  CPU new / old: %.3f\n' "$(echo "$(cpu 0) / $(cpu 1)" | bc -l)"
  for table in .seg .af.param .cr.param; do
    cmp "$work/new$table" "$work/old$table"
  done
  echo "  the three tables are the same bytes"
fi
