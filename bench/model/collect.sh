#!/usr/bin/env bash
# TNModelTrain's collection of training rows against bcftools query.
#
#   bench/model/collect.sh DATA_DIR  (a data set of the shared bench kit:
#                                     tumor.bam, else sample.bam, with
#                                     normal.bam, ref.fa, truth.somatic.vcf.gz)
#
# A bcftools two-sample call set of the tumor and normal reads (mpileup -a
# FORMAT/AD,FORMAT/DP | call -mv; CALLS=FILE.vcf.gz takes one made before;
# COPIES=N, default 1, repeats each record N times, so the medium set's
# 33,290 records become a set large enough to time: COPIES=10) and the 20
# features of features.txt. Runs in turn, REPEAT times (default
# 3), medians reported:
#   collect: the driver at -t 8 (THREADS) with a truth file of the header
#     alone, so every row has label 0 and the run stops, status 255, right
#     after the rows are collected and joined: start-up plus collection;
#   fixed: the same on the call set's header alone (start-up and the shard
#     plan, no record);
#   peer: `bcftools query -f` of the same fields from the call set and of
#     CHROM, POS, REF and ALT from the truth file, one after the other.
# Goal: collect's wall at most the peer's. Also the execute phase's wall
# (the collection alone, from the driver's timer report) of a run against
# the real truth with 10 trees, and the rows' size as the shard results
# report it (records x (4 x 20 + 4) bytes: 32-bit values and a label) against the peak RSS of collect
# over fixed at -t 1 and -t 8 (goal: within 10 %).
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
data=${1:?usage: collect.sh DATA_DIR}
threads=${THREADS:-8}
bench_work modelcollect
bench_driver
export OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-1}
echo "data: $data; load average: $(load_average)"

calls=${CALLS:-}
if [ -z "$calls" ]; then
  calls=$work/calls.vcf.gz
  reads=$data/tumor.bam
  [ -f "$reads" ] || reads=$data/sample.bam
  bcftools mpileup --threads 4 -f "$data/ref.fa" -a FORMAT/AD,FORMAT/DP "$reads" "$data/normal.bam" 2>/dev/null |
    bcftools call -mv -Oz -o "$calls" 2>/dev/null
  tabix -p vcf "$calls"
fi
copies=${COPIES:-1}
if [ "$copies" -gt 1 ]; then
  { bcftools view -h "$calls"; bcftools view -H "$calls" | awk -v n="$copies" '{for (i = 0; i < n; ++i) print}'; } |
    bgzip >"$work/copies.vcf.gz"
  calls=$work/copies.vcf.gz
  tabix -p vcf "$calls"
fi
records=$(bcftools view -H "$calls" | wc -l)
echo "call set: $records records"
bcftools view -h -Oz -o "$work/notruth.vcf.gz" "$data/truth.somatic.vcf.gz" && tabix -p vcf "$work/notruth.vcf.gz"
bcftools view -h -Oz -o "$work/nocalls.vcf.gz" "$calls" && tabix -p vcf "$work/nocalls.vcf.gz"

features=$(paste -sd, "$top/bench/model/features.txt")
params() {
  cat >"$work/$1.json" <<JSON
{"TruthVCF": "$2", "InputVCF": "$3", "Model_Params_File": "$work/model.bin", "Features": "$features",
 "Preset_Params": {"max_num_of_tree_in_the_forest": 10}}
JSON
}
params collect "$work/notruth.vcf.gz" "$calls"
params fixed "$work/notruth.vcf.gz" "$work/nocalls.vcf.gz"
params truth "$data/truth.somatic.vcf.gz" "$calls"
# A run stopped on purpose must have stopped for that reason.
stopped() {
  echo "$driver -t $1 -r $data/ref.fa --algo TNModelTrain --param $work/$2.json 2>$work/$2.err;" \
    "grep -q -e 'has label 0' -e 'no training records' $work/$2.err"
}
q='%CHROM\t%POS\t%REF\t%ALT\t%QUAL\t%INFO/DP\t%INFO/MQ\t%INFO/MQ0F\t%INFO/VDB\t%INFO/SGB\t%INFO/RPBZ\t%INFO/MQBZ\t%INFO/BQBZ\t%INFO/SCBZ[\t%DP\t%AD]\n'
peer="bcftools query -f '$q' $calls >/dev/null && bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\n' $data/truth.somatic.vcf.gz >/dev/null"
run_labelled "collect -t $threads" "$(stopped "$threads" collect)" "fixed -t $threads" "$(stopped "$threads" fixed)" \
  "bcftools query" "$peer" "collect -t 1" "$(stopped 1 collect)" "fixed -t 1" "$(stopped 1 fixed)"
for k in 0 1 2 3 4; do
  read -r wall cpu rss < <(median_run "$k")
  walls[$k]=$wall
  rsses[$k]=$rss
  echo "${labels[$k]}: wall ${wall} s, cpu ${cpu} s, peak RSS ${rss} MB"
done
awk -v a="${walls[0]}" -v b="${walls[2]}" 'BEGIN {printf "collect -t '"$threads"' / bcftools query wall %.2f (goal <= 1)\n", a / b}'

# The execute phase alone (the driver's timer report of a successful run).
: >"$work/execute"
for ((i = 0; i < repeat; ++i)); do
  "$driver" -t "$threads" -r "$data/ref.fa" --algo TNModelTrain --param "$work/truth.json" 2>"$work/truth.err"
  awk '$1 == "execute:" {print $(NF - 1)}' "$work/truth.err" >>"$work/execute"
done
execute=$(sort -n "$work/execute" | awk -v n="$repeat" 'NR == int((n + 1) / 2)')
awk -v a="$execute" -v b="${walls[2]}" 'BEGIN {printf "execute phase -t '"$threads"': %.2f s; / bcftools query wall %.2f (goal <= 1)\n", a, a / b}'

# The rows' size as reported against the memory they took.
awk -v n="$records" -v a="${rsses[0]}" -v b="${rsses[1]}" -v c="${rsses[3]}" -v d="${rsses[4]}" 'BEGIN {
  rows = n * (4 * 20 + 4) / 1048576
  printf "rows reported %.1f MB; RSS growth -t '"$threads"' %d MB (%.2f), -t 1 %d MB (%.2f) (goal within 10 %%)\n",
    rows, a - b, rows / (a - b > 0 ? a - b : 1), c - d, rows / (c - d > 0 ? c - d : 1) }'
