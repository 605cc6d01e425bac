#!/usr/bin/env bash
# Benchmark of TNModelTrain's forest training against scikit-learn.
#
#   bench/model/train.sh        (ROWS per class, default 200000; REPEAT
#                                rounds, default 1: the -t 1 run is long;
#                                T1=0 leaves it out: the -t 8 wall and
#                                memory against scikit-learn only)
#
# A synthetic reference and call set made here: ROWS SNPs and ROWS indels on
# one contig, 20 INFO features whose means shift with the label, half of the
# calls in the truth set (so nothing is rebalanced away). The driver trains
# both classes' forests (100 trees, depth 15, the defaults) at -t 8 and
# -t 1; RandomForestClassifier(n_estimators=100, max_depth=15,
# min_samples_split=5, max_features="sqrt", n_jobs=8) fits the same rows per
# class, in the same rounds. Reported: whole-process wall, CPU and peak RSS
# of each, and the fit-only wall of scikit-learn (its rows are read from a
# NumPy file, so its process wall is nearly its fit). Our process includes
# reading the call set and preparing the rows.
# Goals: -t 8 wall at most scikit-learn's; -t 8 at least 5x faster than
# -t 1; peak RSS at most 2x scikit-learn's.
# First, the preparation of ROWS rows of one class before training
# (trainprep_bench: the 32-bit matrix, the split and rebalance, the gathered
# training part), balanced and with 8 % positives. Goal: at most 0.2 s.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
repeat=${REPEAT:-1}
rows=${ROWS:-200000}
bench_work modeltrain
bench_driver
export OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-1}
echo "rows per class: $rows; load average: $(load_average)"
"$top/bench/build" trainprep_bench
for share in 0.5 0.08; do "$build/bench/trainprep_bench" "$rows" "$share" 5; done

/usr/bin/python3 - "$work" "$rows" <<'EOF'
import sys
import numpy as np
work, rows = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(11)
length = 10 * rows + 100
bases = np.array(list("ACGT"))[rng.integers(0, 4, length)]
with open(work + "/ref.fa", "w") as f:
    f.write(">chr1\n")
    seq = "".join(bases)
    for i in range(0, length, 60):
        f.write(seq[i:i + 60] + "\n")
header = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=%d>\n" % length
header += "".join('##INFO=<ID=F%d,Number=1,Type=Float,Description="feature %d">\n' % (k, k) for k in range(20))
header += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
shift = np.zeros(20)
shift[:6] = [1.0, 0.8, 0.6, 0.5, 0.4, 0.3]
data = {}
with open(work + "/calls.vcf", "w") as calls, open(work + "/truth.vcf", "w") as truth:
    calls.write(header)
    truth.write(header)
    for c, name in enumerate(("snp", "indel")):
        labels = rng.integers(0, 2, rows)
        x = rng.normal(size=(rows, 20)) + labels[:, None] * shift[None, :]
        x = x.astype(np.float32)
        data["x_" + name], data["y_" + name] = x, labels
    for i in range(2 * rows):
        c, r = i % 2, i // 2
        name = ("snp", "indel")[c]
        pos = 5 * i + 10
        ref = bases[pos - 1]
        alt = "ACGT"[("ACGT".index(ref) + 1) % 4]
        if c == 1:
            alt = ref + alt
        info = ";".join("F%d=%.6g" % (k, v) for k, v in enumerate(data["x_" + name][r]))
        line = "chr1\t%d\t.\t%s\t%s\t50\tPASS\t%s\n" % (pos, ref, alt, info)
        calls.write(line)
        if data["y_" + name][r]:
            truth.write(line)
np.savez(work + "/rows.npz", **data)
EOF
samtools faidx "$work/ref.fa"
for v in calls truth; do bgzip -f "$work/$v.vcf" && tabix -p vcf "$work/$v.vcf.gz"; done
features=$(seq -s, 0 19 | sed 's/[0-9]\+/F&/g')
cat >"$work/params.json" <<EOF
{"TruthVCF": "$work/truth.vcf.gz", "InputVCF": "$work/calls.vcf.gz", "Model_Params_File": "$work/model.bin",
 "Tuning_Info": "$work/tuning.log", "Features": "$features"}
EOF
cat >"$work/reference_fit.py" <<'EOF'
import sys, time
import numpy as np
from sklearn.ensemble import RandomForestClassifier
d = np.load(sys.argv[1])
start = time.perf_counter()
for name in ("snp", "indel"):
    RandomForestClassifier(n_estimators=100, max_depth=15, min_samples_split=5, max_features="sqrt",
                           n_jobs=8, random_state=1).fit(d["x_" + name], d["y_" + name])
print("fit_wall_s %.2f" % (time.perf_counter() - start), file=sys.stderr)
EOF
fits=()
after_run() { [ "$1" != 1 ] || fits+=("$(awk '$1 == "fit_wall_s" {print $2}' "$work/err")"); }
train="--algo TNModelTrain --param $work/params.json"
sklearn="/usr/bin/python3 $work/reference_fit.py $work/rows.npz"
if [ "${T1:-1}" = 0 ]; then
  run_labelled "ours -t 8" "$driver -t 8 -r $work/ref.fa $train" "sklearn n_jobs=8" "$sklearn"
  ours=0 theirs=1 single=
else
  run_labelled "ours -t 8" "$driver -t 8 -r $work/ref.fa $train" "sklearn n_jobs=8" "$sklearn" \
    "ours -t 1" "$driver -t 1 -r $work/ref.fa $train"
  ours=0 theirs=1 single=2
fi
grep -E 'Dimension of X' "$work/tuning.log"
for ((k = 0; k < ${#labels[@]}; ++k)); do
  read -r wall cpu rss < <(median_run "$k")
  walls[$k]=$wall
  cpus[$k]=$cpu
  rsses[$k]=$rss
  echo "${labels[$k]}: wall ${wall} s, cpu ${cpu} s, peak RSS ${rss} MB"
done
echo "sklearn fit only: ${fits[*]} s; load average: $(load_average)"
awk -v a="${walls[$ours]}" -v b="${walls[$theirs]}" -v ca="${cpus[$ours]}" -v cb="${cpus[$theirs]}" \
  -v r="${rsses[$ours]}" -v s="${rsses[$theirs]}" 'BEGIN {
  printf "ours -t 8 / sklearn: wall %.2f (goal <= 1), cpu %.2f, peak RSS %.2f (goal <= 2)\n", a / b, ca / cb, r / s }'
[ -z "$single" ] ||
  awk -v a="${walls[$ours]}" -v c="${walls[$single]}" 'BEGIN { printf "ours -t 1 / -t 8 wall %.2f (goal >= 5)\n", c / a }'
