#!/usr/bin/env bash
# The structural-variant pipeline end to end on a tumor/normal pair of the
# shared bench kit (make-data), beside delly in the same run:
#   ours:  `--algo TNsv` (the evidence files), then the pipeline program of
#          the tests (tests/algo/TNsv/pipeline/tool) on them with bwa as the aligner
#          (`exec bwa mem -t 2 "$1" -` after `bwa index` of the reference,
#          not timed), syn_mode 0 (breakend pairs) and syn_mode 1 (DEL, DUP,
#          INV); goal at 8 threads: at most 1.0x delly's wall
#   delly: delly call -g ref.fa -o tn.bcf tumor.bam normal.bam, then
#          delly filter -f somatic (the kit's delly-somatic step)
# Each command runs REPEAT times (default 3), in turn; the median run is
# reported (wall, CPU, peak RSS), with the evidence pass and the pipeline
# timed apart and the pipeline's stage timers of its last run. Then the
# calls are scored against truth.somatic.vcf.gz: score-sv for syn_mode 1
# and delly; for syn_mode 0, a truth DEL or DUP counts as found when a
# same-contig breakend pair has one end within 200 bases of its start and
# the other within 200 bases of its end (the tests' rule), and a pair that
# matches no truth event counts against precision. Goals: recall at least
# delly's, precision within 10 points.
# Without tumor.bam the kit's germline sample.bam stands in as the tumor
# (the speed figures hold, the somatic scores do not).
#
#   bench/TNsv/pipeline.sh DATA_DIR [THREADS]     (default 8)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
data=${1:?usage: pipeline.sh DATA_DIR [THREADS]}
t=${2:-8}
tumor=$data/tumor.bam
[ -r "$tumor" ] || tumor=$data/sample.bam
normal=$data/normal.bam
sample_of() { samtools view -H "$1" | awk -F'\t' '/^@RG/ {for (i = 2; i <= NF; ++i) if ($i ~ /^SM:/) {print substr($i, 4); exit}}'; }
tname=$(sample_of "$tumor")
nname=$(sample_of "$normal")
bench_work svpipebench
bench_driver
cmake --build "$build" --target svpipeline_run -- -j"${TV_JOBS:-3}" >/dev/null
pipeline=$build/tests/algo/TNsv/pipeline/tool/svpipeline_run
score=$top/../shared/bench/score-sv

mkdir -p "$work/ref"
cp "$data/ref.fa" "$data/ref.fa.fai" "$work/ref/"
ref=$work/ref/ref.fa
start=$(date +%s.%N)
bwa index "$ref" 2>/dev/null
echo "bwa index: $(echo "$(date +%s.%N) - $start" | bc) s (not timed below)"
echo "tumor: $tumor ($tname), normal: $normal ($nname), threads $t"
echo "load average: $(load_average)"

evidence="'$driver' -t $t -r '$ref' -i '$tumor' -i '$normal' --algo TNsv --tumor_sample '$tname' --normal_sample '$nname' '$work/tn'"
aligner='exec bwa mem -t 2 "$1" -'
calls() {
  echo "'$pipeline' -t $t -r '$ref' -i '$tumor' -i '$normal' --tumor_sample '$tname' --normal_sample '$nname' --syn_mode $1" \
    "--aligner '$aligner' '$work/tn.data.vcf.gz' '$work/tn.mat.vcf.gz' '$work/sv$1.vcf.gz'"
}
after_run() {
  case "$1" in
    1 | 2) grep -E '^(SVLoad|SVClipPairs|BRNTrav|BRNResol1|INSTrav|DCResolve|SVRealign|SVSort):' "$work/err" \
      >"$work/timers.$1" || true ;;
  esac
}
run_labelled \
  "TNsv evidence" "$evidence" \
  "pipeline syn_mode 0" "$(calls 0)" \
  "pipeline syn_mode 1" "$(calls 1)" \
  "delly call + filter -f somatic" \
  "delly call -g '$ref' -o '$work/tn.bcf' '$tumor' '$normal' && printf '$tname\ttumor\n$nname\tcontrol\n' > '$work/s.tsv' && delly filter -f somatic -s '$work/s.tsv' -o '$work/somatic.bcf' '$work/tn.bcf'"
for k in "${!labels[@]}"; do
  printf '%-34s %s  (wall s, cpu s, rss MB)\n' "${labels[$k]}" "$(median_run "$k")"
done
wall() { median_run "$1" | cut -d' ' -f1; }
for syn in 0 1; do
  printf '  TNsv + pipeline syn_mode %d / delly: %.2f\n' $syn \
    "$(echo "($(wall 0) + $(wall $((syn + 1)))) / $(wall 3)" | bc -l)"
  echo "  stage timers (syn_mode $syn):"
  sed 's/^/    /' "$work/timers.$((syn + 1))"
done

truth=$data/truth.somatic.vcf.gz
echo "== syn_mode 1 against $truth"
"$score" "$truth" "$work/sv1.vcf.gz"
echo "== delly somatic against $truth"
"$score" "$truth" "$work/somatic.bcf"
echo "== syn_mode 0 (same-contig breakend pairs, 200 bp) against $truth"
python3 - "$truth" "$work/sv0.vcf.gz" <<'EOF'
import gzip, re, subprocess, sys
truth = []
out = subprocess.run(["bcftools", "query", "-i", 'INFO/SVTYPE="DEL" || INFO/SVTYPE="DUP"', "-f",
                      "%CHROM\t%POS\t%INFO/END\t%INFO/SVTYPE\n", sys.argv[1]], capture_output=True, text=True,
                     check=True).stdout
for line in out.splitlines():
    c, p, e, t = line.split("\t")
    truth.append((c, int(p), int(e), t))
pairs = set()
with gzip.open(sys.argv[2], "rt") as f:
    for line in f:
        if line.startswith("#"):
            continue
        x = line.split("\t")
        m = re.search(r"[\[\]]([^:\[\]]+):(\d+)[\[\]]", x[4])
        if m and m.group(1) == x[0]:
            a, b = sorted((int(x[1]), int(m.group(2))))
            pairs.add((x[0], a, b))
found = {t for t in truth for p in pairs if p[0] == t[0] and abs(p[1] - t[1]) <= 200 and abs(p[2] - t[2]) <= 200}
true = [p for p in pairs if any(p[0] == t[0] and abs(p[1] - t[1]) <= 200 and abs(p[2] - t[2]) <= 200 for t in truth)]
print("truth %d found %d recall %.3f pairs %d true %d precision %s" %
      (len(truth), len(found), len(found) / max(len(truth), 1), len(pairs), len(true),
       "%.3f" % (len(true) / len(pairs)) if pairs else "nan"))
EOF
