#!/usr/bin/env bash
# Somalux with structural variants on, against RAzizazuvizu and delly.
#
#   bench/onco/somaluxsv.sh DATA_DIR [THREADS]    (default 8 threads)
#     On DATA_DIR's tumor.bam and normal.bam, in one run, REPEAT rounds
#     (default 3) in turn: RAzizazuvizu alone, and Somalux with its
#     aligner (align.sh: `exec bwa mem -t 4 "$1" -`, over a bwa-indexed copy
#     of the reference). Then, once each: the solver run over the files of
#     one sharded run covering the whole genome (the end of a sharded flow),
#     and the kit's delly somatic step (delly call, then delly filter -f
#     somatic, as run-peers DATA OUT delly-somatic runs them).
#     Prints the median wall, CPU and peak RSS of each, Somalux's wall over
#     RAzizazuvizu's (goal: at most 1.1: one traversal serves both
#     detectors), delly's wall and RSS, and the SV scores of Somalux and
#     delly (score-sv on truth.somatic.vcf.gz; goal: recall at least
#     delly's with no more false calls); Somalux's twice: as written, and
#     with each pair of breakend records on one contig read as the DEL, DUP
#     or INV it describes (outside --syn_mode a junction is written as a
#     breakend pair, which score-sv matches only against breakend truth, so
#     as written it finds none of a kit's typed truth). SYN=1 adds --syn_mode to the
#     Somalux runs. DRIVER names another driver binary to time.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"

data=${1:?usage: bench/onco/somaluxsv.sh DATA_DIR [THREADS]}
threads=${2:-8}
data=$(cd "$data" && pwd)
for f in ref.fa tumor.bam normal.bam truth.somatic.vcf.gz; do
  [ -e "$data/$f" ] || { echo "bench/onco/somaluxsv.sh: $data/$f is missing" >&2; exit 1; }
done
kit=$top/../shared/bench
sm() {
  samtools view -H "$1" | awk -F'\t' '$1 == "@RG" {for (i = 2; i <= NF; ++i) if ($i ~ /^SM:/) {print substr($i, 4); exit}}'
}
tsm=$(sm "$data/tumor.bam")
nsm=$(sm "$data/normal.bam")
syn=
[ "${SYN:-0}" = 1 ] && syn=--syn_mode

# The passing SV records of a VCF with every breakend whose mate lies on
# the same contig turned into the typed SV of its orientation: t[p[ with
# p after the record, or ]p]t with p before it, joins the ends of a
# deletion; the other way round, of a tandem duplication; t]p] and [p[t,
# of an inversion. Other records stay as they are; the two records of a
# pair give one line.
typed_view() {
  printf '##fileformat=VCFv4.2\n'
  awk '{printf "##contig=<ID=%s,length=%s>\n", $1, $2}' "$data/ref.fa.fai"
  printf '##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type">\n'
  printf '##INFO=<ID=END,Number=1,Type=Integer,Description="End">\n'
  printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'
  bcftools query -i 'FILTER="PASS" || FILTER="."' -f '%CHROM\t%POS\t%REF\t%ALT\t%INFO/SVTYPE\t%INFO/END\n' "$1" |
    awk -F'\t' -v OFS='\t' '
      $5 == "." { next }
      match($4, /[\[\]][^:\[\]]+:[0-9]+[\[\]]/) {
        mate = substr($4, RSTART + 1, RLENGTH - 2); split(mate, m, ":")
        if (m[1] == $1) {
          p = $2; q = m[2] + 0; lo = p < q ? p : q; hi = p < q ? q : p
          if ($4 ~ /^[A-Za-z]+\[/) type = q > p ? "DEL" : "DUP"
          else if ($4 ~ /^\].*\][A-Za-z]+$/) type = q < p ? "DEL" : "DUP"
          else type = "INV"
          print $1, lo, ".", $3, "<" type ">", ".", "PASS", "SVTYPE=" type ";END=" hi
          next
        }
      }
      { print $1, $2, ".", $3, $4, ".", "PASS", "SVTYPE=" $5 ($6 != "." ? ";END=" $6 : "") }' |
    sort -t$'\t' -k1,1 -k2,2n -u
}

bench_work somaluxsv_bench
bench_driver
driver=${DRIVER:-$driver}

# The aligner's reference: a copy beside its bwa index, made once.
cp "$data/ref.fa" "$data/ref.fa.fai" "$work/"
bwa index "$work/ref.fa" 2>/dev/null
printf '#!/bin/sh\nexec bwa mem -t 4 "$1" -\n' >"$work/align.sh"
chmod +x "$work/align.sh"

common="$driver -t $threads -r $work/ref.fa -i $data/tumor.bam -i $data/normal.bam"
samples="--tumor_sample $tsm --normal_sample $nsm"
run_labelled RAzizazuvizu "$common --algo RAzizazuvizu $samples $work/raz.vcf.gz" \
  Somalux "$common --algo Somalux $syn $samples --sv_map_cmd $work/align.sh $work/som.vcf.gz"

# The end of a sharded flow: one sharded run over every contig leaves the
# partial VCF and both evidence files; the solver run is timed alone.
contigs=$(cut -f1 "$data/ref.fa.fai" | paste -sd,)
$common --shard "$contigs" --algo Somalux $syn $samples --sv_data_tmp_output "$work/d.vcf.gz" \
  --sv_mate_tmp_output "$work/m.vcf.gz" "$work/part.vcf.gz" 2>"$work/shard.err" ||
  { cat "$work/shard.err" >&2; exit 1; }
solver=$(timed $common --algo Somalux $syn $samples --sv_map_cmd "$work/align.sh" --sv_solver \
  --pre_output "$work/part.vcf.gz" --sv_data_tmp_output "$work/d.vcf.gz" --sv_mate_tmp_output "$work/m.vcf.gz" \
  "$work/solved.vcf.gz")

# The kit's delly somatic step (as run-peers runs it, which also wants files
# a tumor/normal kit need not have).
delly=
if command -v delly >/dev/null; then
  delly=$(timed bash -c "OMP_NUM_THREADS=2 delly call -g $data/ref.fa -o $work/delly-tn.bcf $data/tumor.bam \
    $data/normal.bam && printf '$tsm\ttumor\n$nsm\tcontrol\n' >$work/delly-samples.tsv && delly filter -f somatic \
    -o $work/delly-somatic.bcf -s $work/delly-samples.tsv $work/delly-tn.bcf") || delly=
fi

echo "threads: $threads, rounds: $repeat, load average: $(load_average)${syn:+, $syn}"
printf '%-14s %8s %8s %8s\n' run wall cpu rssMB
for k in 0 1; do
  printf '%-14s %8s %8s %8s\n' "${labels[$k]}" $(median_run "$k")
done
printf '%-14s %8s %8s %8s\n' solver $solver
w0=$(median_run 0 | cut -d' ' -f1)
w1=$(median_run 1 | cut -d' ' -f1)
awk -v a="$w1" -v b="$w0" 'BEGIN {printf "Somalux wall / RAzizazuvizu wall: %.3f (goal <= 1.1)\n", a / b}'
if [ -n "$delly" ]; then printf '%-14s %8s %8s %8s\n' delly-somatic $delly; fi
cmp -s <(bcftools view -H "$work/som.vcf.gz") <(bcftools view -H "$work/solved.vcf.gz") &&
  echo "solver output: same records as the one-traversal run" ||
  echo "solver output: differs from the one-traversal run ($(bcftools isec -n=2 -c none "$work/som.vcf.gz" "$work/solved.vcf.gz" | wc -l) shared)"
echo "Somalux SVs (score-sv, truth.somatic.vcf.gz):"
"$kit/score-sv" "$data/truth.somatic.vcf.gz" "$work/som.vcf.gz" | sed 's/^/  /'
# Outside --syn_mode a junction on one contig is written as a pair of
# breakend records, which score-sv matches only against breakend truth:
# the same calls again, each pair read as the DEL, DUP or INV its two
# orientations make (a view for scoring; the output is not changed).
typed_view "$work/som.vcf.gz" >"$work/som.typed.vcf"
echo "Somalux SVs, breakend pairs on one contig read as typed SVs (score-sv):"
"$kit/score-sv" "$data/truth.somatic.vcf.gz" "$work/som.typed.vcf" | sed 's/^/  /'
if [ -s "$work/delly-somatic.bcf" ]; then
  echo "delly somatic SVs:"
  "$kit/score-sv" "$data/truth.somatic.vcf.gz" "$work/delly-somatic.bcf" | sed 's/^/  /'
fi
