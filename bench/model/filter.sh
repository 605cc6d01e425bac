#!/usr/bin/env bash
# The model algorithms on a real call set.
#
#   bench/model/filter.sh DATA_DIR   (a data set of the shared bench kit:
#                                     tumor.bam, else sample.bam, with
#                                     normal.bam, ref.fa, truth.somatic.vcf.gz)
#
# A bcftools two-sample call set of the tumor and normal reads (mpileup -a
# FORMAT/AD,FORMAT/DP | call -mv) over REGION (default the whole genome).
# train: TNModelTrain of a 100-tree model on such a call set of TRAIN_DATA
#   (default DATA_DIR; a set whose reads hold no somatic calls, as the
#   medium preset's, needs another: TRAIN_DATA=../shared/bench/data-small)
#   against its somatic truth,
#   20 features, at -t 8 and -t 1; the finish step's wall (the "done" timer:
#   preparation, training, cutoffs, file). Goal: -t 8 at least 5 times
#   faster than -t 1.
# apply: TNModelApply of that model at -t 8 against `bcftools view
#   --threads 8 -Oz -o /dev/null` of the same call set, in the same rounds.
#   Goal: our wall at most the peer's.
# fixed: the same pair on the call set's header alone (no record), the part
#   of the wall that does not grow with the records (process and module
#   start, the shard plan, the per-shard parts and their join).
# Each command runs REPEAT times (default 3) in turn; medians are reported.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
data=${1:?usage: filter.sh DATA_DIR}
bench_work modelfilter
bench_driver
echo "data: $data; load average: $(load_average)"

region=()
[ -z "${REGION:-}" ] || region=(-r "$REGION")
# call_set DIR OUT [REGION args]
call_set() {
  local dir=$1 out=$2 reads=$1/tumor.bam
  shift 2
  [ -f "$reads" ] || reads=$dir/sample.bam
  bcftools mpileup --threads 4 "$@" -f "$dir/ref.fa" -a FORMAT/AD,FORMAT/DP "$reads" "$dir/normal.bam" \
    2>/dev/null | bcftools call -mv -Oz -o "$out" 2>/dev/null
  tabix -p vcf "$out"
  echo "call set of $dir: $(bcftools view -H "$out" | wc -l) records"
}
call_set "$data" "$work/calls.vcf.gz" "${region[@]}"
trainData=${TRAIN_DATA:-$data}
trainCalls=$work/calls.vcf.gz
if [ "$trainData" != "$data" ]; then
  trainCalls=$work/train.vcf.gz
  call_set "$trainData" "$trainCalls"
fi

features=$(paste -sd, "$top/bench/model/features.txt")
cat >"$work/params.json" <<JSON
{"TruthVCF": "$trainData/truth.somatic.vcf.gz", "InputVCF": "$trainCalls",
 "Model_Params_File": "$work/model.bin", "Features": "$features",
 "Preset_Params": {"max_num_of_tree_in_the_forest": 100}}
JSON
after_run() {
  awk '$1 == "done:" {print $(NF - 1)}' "$work/err" >>"$work/done.$1"
}
: >"$work/done.0"
: >"$work/done.1"
train="-r $trainData/ref.fa --algo TNModelTrain --param $work/params.json"
run_labelled "train -t 8" "$driver -t 8 $train" "train -t 1" "$driver -t 1 $train"
unset -f after_run
for k in 0 1; do
  read -r wall cpu rss < <(median_run "$k")
  finish=$(sort -n "$work/done.$k" | awk -v n="$repeat" 'NR == int((n + 1) / 2)')
  echo "train: ${labels[$k]}: wall ${wall} s, cpu ${cpu} s, peak RSS ${rss} MB, finish ${finish} s"
done

run_labelled \
  "TNModelApply -t 8" "$driver -t 8 -r $data/ref.fa --algo TNModelApply --vcf $work/calls.vcf.gz --model $work/model.bin $work/out.vcf.gz" \
  "bcftools view --threads 8" "bcftools view --threads 8 -Oz -o /dev/null $work/calls.vcf.gz"
# ratio LABEL: the medians of the pair just run, ours over the peer's.
ratio() {
  local w0 c0 r0 w1 c1 r1
  read -r w0 c0 r0 < <(median_run 0)
  read -r w1 c1 r1 < <(median_run 1)
  awk -v l="$1" -v w0="$w0" -v c0="$c0" -v w1="$w1" -v c1="$c1" \
    'BEGIN { printf "%s: ours / bcftools view: wall %.2fx, cpu %.2fx\n", l, w0 / w1, c0 / c1 }'
}
for k in 0 1; do
  read -r wall cpu rss < <(median_run "$k")
  echo "apply: ${labels[$k]}: wall ${wall} s, cpu ${cpu} s, peak RSS ${rss} MB"
done
ratio apply

bcftools view -h -Oz -o "$work/empty.vcf.gz" "$work/calls.vcf.gz"
tabix -p vcf "$work/empty.vcf.gz"
run_labelled \
  "TNModelApply -t 8, no record" "$driver -t 8 -r $data/ref.fa --algo TNModelApply --vcf $work/empty.vcf.gz --model $work/model.bin $work/empty.out.vcf.gz" \
  "bcftools view --threads 8, no record" "bcftools view --threads 8 -Oz -o /dev/null $work/empty.vcf.gz"
for k in 0 1; do
  read -r wall cpu rss < <(median_run "$k")
  echo "fixed: ${labels[$k]}: wall ${wall} s, cpu ${cpu} s, peak RSS ${rss} MB"
done
ratio fixed
