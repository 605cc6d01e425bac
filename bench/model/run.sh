#!/usr/bin/env bash
# Benchmarks of the machine-learning filter's building blocks.
#
#   bench/model/run.sh DATA_DIR      (a data set of the shared bench kit:
#                                     tumor.bam, else sample.bam, with
#                                     normal.bam and ref.fa)
#
# expressions: a bcftools two-sample call set of the tumor and normal reads
#   (mpileup -a FORMAT/AD,FORMAT/DP | call -mv) over REGION (default the
#   first 5 Mb of the first contig), its data lines repeated to
#   LINES (default 1000000); the 20 features of features.txt evaluated on
#   every line in place (expression_bench: the compile time per list, the
#   wall of one pass, the allocations after the first line, which must be 0)
#   against `bcftools query -f` of the same fields piped into an awk sum, in
#   the same rounds. Goals: our wall at most 0.25 of the pipeline's, no
#   allocation per line, at most 1 ms per compiled list.
# sealing: a JSON text of 50 MB sealed into a model file and opened again
#   (sealmodel_bench, sealing with a pool of SEAL_THREADS threads, default
#   8, as TNModelTrain -t 8 does) against `gzip -6`, `openssl enc
#   -aes-128-cbc` and `base64 -w 64` one after another through files, and
#   back, on the same bytes (so their walls add up). Goal: at most the
#   peers' summed wall, peak RSS at most 3 times the JSON.
# Each command runs REPEAT times (default 3) in turn; medians are reported.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
data=${1:?usage: run.sh DATA_DIR}
lines=${LINES:-1000000}
bench_work modelbench
# The benchmark programs link OpenCV, which brings OpenBLAS and its threads;
# the driver loads the model module with one BLAS thread, and so do these.
export OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-1}
"$top/bench/build" expression_bench sealmodel_bench
echo "data: $data; load average: $(load_average)"

# The call set, and its lines repeated to $lines.
tumor=$data/tumor.bam
[ -f "$tumor" ] || tumor=$data/sample.bam
region=${REGION:-$(head -1 "$data/ref.fa.fai" | cut -f1):1-5000000}
bcftools mpileup --threads 4 -r "$region" -f "$data/ref.fa" -a FORMAT/AD,FORMAT/DP "$tumor" "$data/normal.bam" 2>/dev/null |
  bcftools call -mv -Ov -o "$work/calls.vcf" 2>/dev/null
n=$(grep -vc '^#' "$work/calls.vcf")
[ "$n" -gt 0 ] || { echo "no calls in the call set" >&2; exit 1; }
awk -v want="$lines" '/^#/ {print; next} {body[n++] = $0} END {for (i = 0; i < want; ++i) print body[i % n]}' \
  "$work/calls.vcf" >"$work/big.vcf"
echo "call set: $n records, repeated to $(grep -vc '^#' "$work/big.vcf") lines, $(du -h "$work/big.vcf" | cut -f1)"

query="bcftools query -f '%QUAL\t%INFO/DP\t%INFO/MQ\t%INFO/MQ0F\t%INFO/VDB\t%INFO/SGB\t%INFO/RPBZ\t%INFO/MQBZ\t%INFO/BQBZ\t%INFO/SCBZ[\t%DP\t%AD]\n' $work/big.vcf"
sum="awk -F'\t' '{s += \$1 + \$2 + \$3 + \$4 + \$5 + \$6 + \$7 + \$8 + \$9 + \$10 + \$11 + \$13; split(\$12, a, \",\"); split(\$14, b, \",\"); if (\$11 > 0) s += a[2] / \$11; if (\$13 > 0) s += b[2] / \$13; s += (a[2] + 1) / (b[2] + 1); s += \$1 / (\$2 > 0 ? \$2 : 1)} END {print s}'"
run_labelled \
  ours "$build/bench/expression_bench $work/big.vcf $top/bench/model/features.txt 1" \
  "bcftools query | awk" "$query | $sum"
"$build/bench/expression_bench" "$work/big.vcf" "$top/bench/model/features.txt" 3 | tee "$work/ours.txt"
ours=$(median_run 0 | cut -d' ' -f1)
peer=$(median_run 1 | cut -d' ' -f1)
eval_wall=$(awk '$1 == "evaluate_wall_s" {print $2}' "$work/ours.txt")
echo "expressions: ours ${ours} s per process (file read, 200 compiles, one pass), ${eval_wall} s per pass;" \
  "bcftools query | awk ${peer} s; pass/pipeline $(awk -v a="$eval_wall" -v b="$peer" 'BEGIN {printf "%.3f", a / b}')," \
  "process/pipeline $(awk -v a="$ours" -v b="$peer" 'BEGIN {printf "%.3f", a / b}') (goal <= 0.25)"

# Sealing a 50 MB JSON (one long string of tree-like text, as the forests are).
python3 -c "
import json, random
r = random.Random(7)
nodes = ['{depth:%d, value:%.6f, split:{var:%d, quality:%.4f, le:%.6e}}' % (r.randint(0, 15), r.random(), r.randint(0, 19), r.random() * 100, r.random()) for _ in range(600000)]
print(json.dumps({'Models': {'SNP': {'RF': '\n'.join(nodes), 'cutoff': 0.5}}}, separators=(',', ':')))
" | head -c 52428800 >"$work/model.json"
key=$(openssl rand -hex 16)
iv=$(openssl rand -hex 16)
run_labelled \
  "seal+open" "$build/bench/sealmodel_bench seal $work/model.json $work/model.bin ${SEAL_THREADS:-8} && $build/bench/sealmodel_bench open $work/model.bin" \
  "gzip, enc, base64 and back" "gzip -6 -c $work/model.json >$work/p.gz && openssl enc -aes-128-cbc -K $key -iv $iv -in $work/p.gz -out $work/p.enc && base64 -w 64 $work/p.enc >$work/p.txt && base64 -d $work/p.txt >$work/p.dec && openssl enc -d -aes-128-cbc -K $key -iv $iv -in $work/p.dec -out $work/p.gz2 && gzip -dc $work/p.gz2 >/dev/null"
for k in 0 1; do
  read -r wall cpu rss < <(median_run "$k")
  echo "sealing: ${labels[$k]}: wall ${wall} s, cpu ${cpu} s, peak RSS ${rss} MB"
done
echo "JSON: $(du -m "$work/model.json" | cut -f1) MB (peak RSS goal <= 3x); model file $(stat -c %s "$work/model.bin") bytes, gzip -6 and base64 $(stat -c %s "$work/p.txt") bytes"
