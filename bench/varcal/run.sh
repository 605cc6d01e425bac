#!/usr/bin/env bash
# VarCal's benchmarks:
#   bench/varcal/run.sh [DATADIR [CALLS]]
# 1. The component density (varcal_gaussian_bench): ours beside the same
#    density written with uBLAS temporaries, at D = 4, 6, 8, with the heap
#    allocations per call.
# 2. Site collection alone (an annotation no site has, NOSUCH, ends the run
#    after it) on freebayes calls of DATADIR (default: the "medium" preset
#    in ../bench-medium; skipped when absent) against
#    `bcftools query` of the same four annotations, in turn, -t 1 and -t 8:
#    median wall, CPU and peak RSS of REPEAT rounds. CALLS is an indexed
#    freebayes VCF of DATADIR's sample; without it run-peers makes one
#    (freebayes-par, a few minutes) in the scratch folder. The point count
#    is checked against bcftools.
# 3. The whole training run on the same calls (QD-like annotations of
#    freebayes: DP, MQM, SAP, AB; dbsnp as training and truth resource),
#    -t 1 and -t 8, with the "vqsr::" timers and peak RSS per site.
# 4. ApplyVarCal of its outputs at sensitivity 99 against bcftools annotate
#    piped into bcftools filter (the annotation file made beforehand).
# 5. The SNP accuracy (score-vcf) of ApplyVarCal's output beside the raw
#    calls and `bcftools filter -e 'QUAL<20'`; then the documented run
#    (annotations LQ, QD, VAF, SOR added by callannotations.sh, one
#    Gaussian) against QUAL<20's F1, and with SWEEP=1 the table of the
#    other settings tried; the share of truth sites off the MQM spike at
#    60, VQSLOD cutoffs 9 to 12 of the four-annotation run, and MQM renamed
#    MQ with --max_mq 60.
# 6. With SITES=N (e.g. 2000000): collection alone on N synthetic sites
#    (synth_sites.py, copies of CALLS' lines over the reference) against the
#    same `bcftools query`, -t 1 and -t 8. An annotation no site has
#    (NOSUCH) ends the run right after the collection, with status 255.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_work varcal
bench_driver
"$top/bench/build" varcal_gaussian_bench
"$build/bench/varcal_gaussian_bench" --benchmark_min_time=0.2

data=${1:-$top/../bench-medium}
if [ ! -f "$data/ref.fa" ] || [ ! -f "$data/dbsnp.vcf.gz" ]; then
  echo "no data set at $data: collection benchmark skipped"
  exit 0
fi
data=$(cd "$data" && pwd)
calls=${2:-}
if [ -z "$calls" ]; then
  # run-peers wants the whole kit; the steps run here read only these.
  mkdir -p "$work/kit"
  for f in ref.fa ref.fa.fai sample.bam sample.bam.bai truth.vcf.gz targets.bed; do ln -s "$data/$f" "$work/kit/$f"; done
  ln -s "$data/sample.bam" "$work/kit/sample.cram"
  ln -s "$data/sample.bam" "$work/kit/normal.bam"
  ln -s "$data/sample.bam" "$work/kit/tumor.bam"
  THREADS=8 "$top/../shared/bench/run-peers" "$work/kit" "$work/peers" freebayes-par >/dev/null
  calls=$work/peers/freebayes-par.vcf.gz
fi
[ -f "$calls.tbi" ] || { cp "$calls" "$work/calls.vcf.gz" && calls=$work/calls.vcf.gz && tabix -p vcf "$calls"; }

# The wall-time ratio of the K-th command to the P-th, round by round (each
# round runs the commands one after the other, so a ratio compares runs
# under about the same load): the median, with the least and the most.
paired_ratio() {
  paste -d' ' "$work/runs.$1" "$work/runs.$2" | awk '{ print $1 / $4 }' | sort -g |
    awk '{ r[NR] = $1 } END { printf "%.2fx (%.2f-%.2f)", r[int((NR + 1) / 2)], r[1], r[NR] }'
}

varcal() {  # threads; NOSUCH ends the run after the collection (status 255)
  echo "$driver -t $1 -r $data/ref.fa --algo VarCal --vcf $calls --resource $data/dbsnp.vcf.gz \
    --resource_param dbsnp,known=true,training=true,truth=true,prior=12 --annotation DP --annotation MQM \
    --annotation SAP --annotation AB --annotation NOSUCH --tranches_file $work/out.tranches $work/out.recal.vcf.gz; \
    [ \$? = 255 ]"
}
after_run() {
  if [ "$1" != 2 ]; then grep -h '^data size' "$work/err" >"$work/size.$1"; fi
}
run_labelled "VarCal -t 1" "$(varcal 1)" "VarCal -t 8" "$(varcal 8)" \
  "bcftools query" "bcftools query -f '%CHROM\t%POS\t%INFO/DP\t%INFO/MQM\t%INFO/SAP\t%INFO/AB\n' $calls"
expect=$(bcftools view -v snps,mnps -f .,PASS "$calls" | bcftools view -H -V indels,other | wc -l)
for k in 0 1; do
  [ "$(cat "$work/size.$k")" = "data size = $expect" ] || { echo "wrong point count: $(cat "$work/size.$k"), bcftools $expect"; exit 1; }
done
echo "collection of $expect SNP sites, median of $repeat (load $(load_average)): wall s, CPU s, peak RSS MB"
peer=$(median_run 2 | cut -d' ' -f1)
for k in 0 1 2; do
  set -- $(median_run "$k")
  printf '%-16s %6s %6s %6s  %5.2fx bcftools, paired %s\n' "${labels[$k]}" "$1" "$2" "$3" "$(awk -v a="$1" -v b="$peer" 'BEGIN{print a/b}')" "$(paired_ratio "$k" 2)"
done

train() {  # threads tag
  echo "$driver -t $1 -r $data/ref.fa --algo VarCal --vcf $calls --resource $data/dbsnp.vcf.gz \
    --resource_param dbsnp,known=true,training=true,truth=true,prior=12 --annotation DP --annotation MQM \
    --annotation SAP --annotation AB --max_gaussians 4 --tranches_file $work/$2.tranches $work/$2.recal.vcf.gz"
}
after_run() {
  grep -h 'vqsr::\|data size\|VarCal failed' "$work/err" >"$work/timers.$1" || true
}
run_labelled "train -t 1" "$(train 1 t1)" "train -t 8" "$(train 8 t8)"
echo "training run, median of $repeat (load $(load_average)): wall s, CPU s, peak RSS MB, bytes per site"
for k in 0 1; do
  set -- $(median_run "$k")
  printf '%-16s %6s %6s %6s  %4.0f\n' "${labels[$k]}" "$1" "$2" "$3" "$(awk -v m="$3" -v n="$expect" 'BEGIN{print m*1048576/n}')"
  sed 's/^/    /' "$work/timers.$k"
done
if [ ! -f "$work/t8.recal.vcf.gz" ]; then
  echo "no recalibration file: ApplyVarCal skipped"
  exit 0
fi
bcftools query -f '%CHROM\t%POS\t%INFO/VQSLOD\t%INFO/culprit\n' "$work/t8.recal.vcf.gz" | bgzip >"$work/ann.gz"
tabix -s1 -b2 -e2 "$work/ann.gz"
printf '##INFO=<ID=VQSLOD,Number=1,Type=Float,Description="x">\n##INFO=<ID=culprit,Number=1,Type=String,Description="x">\n' >"$work/hdr.txt"
apply() {
  echo "$driver -t $1 -r $data/ref.fa --algo ApplyVarCal --vcf $calls --recal $work/t8.recal.vcf.gz \
    --tranches_file $work/t8.tranches --sensitivity 99 $work/applied.vcf.gz"
}
after_run() { :; }
run_labelled "apply -t 1" "$(apply 1)" "apply -t 8" "$(apply 8)" \
  "bcftools" "bcftools annotate -a $work/ann.gz -c CHROM,POS,INFO/VQSLOD,INFO/culprit -h $work/hdr.txt $calls -Ou | bcftools filter -s LOW_VQSLOD -e 'INFO/VQSLOD<0' -Oz -o $work/peer.vcf.gz"
echo "ApplyVarCal, median of $repeat (load $(load_average)): wall s, CPU s, peak RSS MB"
peer=$(median_run 2 | cut -d' ' -f1)
for k in 0 1 2; do
  set -- $(median_run "$k")
  printf '%-16s %6s %6s %6s  %5.2fx bcftools, paired %s\n' "${labels[$k]}" "$1" "$2" "$3" "$(awk -v a="$1" -v b="$peer" 'BEGIN{print a/b}')" "$(paired_ratio "$k" 2)"
done
# Accuracy: the SNP F1 of the sensitivity-99 output beside the raw calls and
# a plain QUAL filter (dbSNP is both training and truth set; the kit's
# truth is used only here, to score).
score=$top/../shared/bench/score-vcf
if [ -x "$score" ]; then
  bcftools filter -e 'QUAL<20' -Oz -o "$work/q20.vcf.gz" "$calls"
  echo "SNP row of score-vcf (truth calls TP FP FN precision recall F1):"
  for f in "$calls" "$work/q20.vcf.gz" "$work/applied.vcf.gz"; do
    printf '%-16s %s\n' "$(basename "$f")" "$("$score" "$data/truth.vcf.gz" "$f" "$data/ref.fa" | awk '$1 == "SNP" { $1 = ""; print; exit }')"
  done
  # The documented run: annotations a user derives for freebayes calls,
  # which carry neither QD nor a strand odds ratio (bench/varcal/
  # callannotations.sh adds them with bcftools): LQ = log10(QUAL + 1), QD =
  # QUAL / DP, VAF = AO / (AO + RO) (freebayes' AB is 0 at homozygous
  # calls), SOR (strand odds ratio of SRF, SRR, SAF, SAR); one Gaussian
  # for the good model, --srand 1. With the call quality among them the
  # 99 tranche drops the calls of reference genotype at dbSNP positions
  # first, not real variants.
  "$top/bench/varcal/callannotations.sh" "$calls" "$work/ann.vcf.gz"
  echo 'INFO/MQM MQ' >"$work/mq.names"
  bcftools annotate --rename-annots "$work/mq.names" -Oz -o "$work/annmq.vcf.gz" "$work/ann.vcf.gz"
  tabix -f -p vcf "$work/annmq.vcf.gz"
  snp_row() {  # scored VCF: "TP FP FN precision recall F1" of score-vcf's SNP row
    "$score" "$data/truth.vcf.gz" "$1" "$data/ref.fa" | awk '$1 == "SNP" { print $4, $5, $6, $7, $8, $9; exit }'
  }
  try_setting() {  # label input VarCal-options...: trains, filters at 99, scores
    local label=$1 in=$2
    shift 2
    if $driver -t 8 -r "$data/ref.fa" --algo VarCal --vcf "$in" --resource "$data/dbsnp.vcf.gz" \
      --resource_param dbsnp,known=true,training=true,truth=true,prior=12 "$@" --tranches_file "$work/s.tranches" \
      "$work/s.recal.vcf.gz" >"$work/err" 2>&1 &&
      $driver -t 8 -r "$data/ref.fa" --algo ApplyVarCal --vcf "$in" --recal "$work/s.recal.vcf.gz" \
        --tranches_file "$work/s.tranches" --sensitivity 99 "$work/s.vcf.gz" >>"$work/err" 2>&1; then
      printf '%-28s %s  negative set %s\n' "$label" "$(snp_row "$work/s.vcf.gz")" \
        "$(awk '/^negative training data size/ { print $NF }' "$work/err")"
    else
      printf '%-28s failed: %s\n' "$label" "$(tail -1 "$work/err")"
    fi
  }
  q20=$(snp_row "$work/q20.vcf.gz")
  echo "SNP accuracy at sensitivity 99 (TP FP FN precision recall F1), QUAL<20: $q20"
  row=$(try_setting "LQ QD VAF SOR, 1 Gaussian" "$work/ann.vcf.gz" --annotation LQ --annotation QD \
    --annotation VAF --annotation SOR --max_gaussians 1 --srand 1)
  echo "$row"
  echo "$row" | awk -v q="$q20" '{ split(q, b, " "); f = $(NF - 3); printf "documented run: F1 %s against QUAL<20 %s: %s\n", f, b[6], (f >= b[6] ? "goal met" : "goal missed") }'
  # With SWEEP=1, the other settings tried (a Gaussian count from 2 on
  # trains the bad model on a few points, or none, when the good one
  # covers the reference-genotype calls).
  if [ -n "${SWEEP:-}" ]; then
    while IFS='|' read -r label file opts; do
      # shellcheck disable=SC2086
      try_setting "$label" "$work/$file" $opts
    done <<'EOF'
DP MQM SAP AB, 4 G|ann.vcf.gz|--annotation DP --annotation MQM --annotation SAP --annotation AB --max_gaussians 4 --srand 1
QD DP MQM SAP AB, 1 G|ann.vcf.gz|--annotation QD --annotation DP --annotation MQM --annotation SAP --annotation AB --max_gaussians 1
QD DP MQ SAP AB, max_mq 60, 1 G|annmq.vcf.gz|--annotation QD --annotation DP --annotation MQ --max_mq 60 --annotation SAP --annotation AB --max_gaussians 1
QD AB, 1 G|ann.vcf.gz|--annotation QD --annotation AB --max_gaussians 1
QD VAF SOR, 1 G|ann.vcf.gz|--annotation QD --annotation VAF --annotation SOR --max_gaussians 1
QD VAF SOR, 1 G, bad_lod 0|ann.vcf.gz|--annotation QD --annotation VAF --annotation SOR --max_gaussians 1 --bad_lod_thresh 0
QD VAF, 4 G|ann.vcf.gz|--annotation QD --annotation VAF --max_gaussians 4 --srand 1
ODDS VAF, 1 G|ann.vcf.gz|--annotation ODDS --annotation VAF --max_gaussians 1
LQ, 1 G|ann.vcf.gz|--annotation LQ --max_gaussians 1
LQ VAF, 1 G|ann.vcf.gz|--annotation LQ --annotation VAF --max_gaussians 1
LQ VAF, 2 G seed 2|ann.vcf.gz|--annotation LQ --annotation VAF --max_gaussians 2 --srand 2
LQ VAF, 3 G seed 1|ann.vcf.gz|--annotation LQ --annotation VAF --max_gaussians 3 --srand 1
LQ DP MQM SAP AB, 1 G|ann.vcf.gz|--annotation LQ --annotation DP --annotation MQM --annotation SAP --annotation AB --max_gaussians 1
LQ VAF MQ, max_mq 60, 1 G|annmq.vcf.gz|--annotation LQ --annotation VAF --annotation MQ --max_mq 60 --max_gaussians 1
LQ QD VAF SOR, 2 G seed 1|ann.vcf.gz|--annotation LQ --annotation QD --annotation VAF --annotation SOR --max_gaussians 2 --srand 1
LQ QD VAF SOR, 2 G, bad_lod 0|ann.vcf.gz|--annotation LQ --annotation QD --annotation VAF --annotation SOR --max_gaussians 2 --srand 1 --bad_lod_thresh 0
LQ QD VAF SOR, 4 G seed 1|ann.vcf.gz|--annotation LQ --annotation QD --annotation VAF --annotation SOR --max_gaussians 4 --srand 1
LQ QD VAF SOR, 4 G seed 2|ann.vcf.gz|--annotation LQ --annotation QD --annotation VAF --annotation SOR --max_gaussians 4 --srand 2
EOF
  fi
  # Why the four annotations fall short: the truth sites whose MQM is not
  # 60 are the lowest scored (every good component is a spike at 60), so
  # the 99 tranche's threshold lies below the false heterozygous calls; and
  # no VQSLOD cutoff of those scores reaches the goal either.
  echo "truth sites with MQM below 60: $(bcftools query -R "$data/dbsnp.vcf.gz" -f '%INFO/MQM\n' -i 'TYPE="snp"' "$calls" 2>/dev/null |
    awk '{ n++; if ($1 + 0 < 60) b++ } END { printf "%d of %d (%.2f%%)", b, n, 100 * b / n }'), 99 tranche at VQSLOD $(awk -F, '$1 == "99.00" { print $6 }' "$work/t8.tranches")"
  for c in 9 10 11 12; do
    $driver -t 8 -r "$data/ref.fa" --algo ApplyVarCal --vcf "$calls" --recal "$work/t8.recal.vcf.gz" \
      --tranches_file "$work/t8.tranches" --vqslod_cutoff $c "$work/cut.vcf.gz" >"$work/err" 2>&1
    printf '%-16s %s\n' "cutoff $c" "$("$score" "$data/truth.vcf.gz" "$work/cut.vcf.gz" "$data/ref.fa" | awk '$1 == "SNP" { $1 = ""; print; exit }')"
  done
  # The mapping-quality rule (logit under a cap, jitter at the cap) applies
  # to an annotation named MQ: MQM renamed so, with --max_mq 60.
  echo 'INFO/MQM MQ' >"$work/mq.names"
  bcftools annotate --rename-annots "$work/mq.names" -Oz -o "$work/mq.vcf.gz" "$calls"
  tabix -f -p vcf "$work/mq.vcf.gz"
  $driver -t 8 -r "$data/ref.fa" --algo VarCal --vcf "$work/mq.vcf.gz" --resource "$data/dbsnp.vcf.gz" \
    --resource_param dbsnp,known=true,training=true,truth=true,prior=12 --annotation DP --annotation MQ \
    --annotation SAP --annotation AB --max_mq 60 --tranches_file "$work/mq.tranches" "$work/mq.recal.vcf.gz" >"$work/err" 2>&1
  $driver -t 8 -r "$data/ref.fa" --algo ApplyVarCal --vcf "$work/mq.vcf.gz" --recal "$work/mq.recal.vcf.gz" \
    --tranches_file "$work/mq.tranches" --sensitivity 99 "$work/mq.applied.vcf.gz" >"$work/err" 2>&1
  printf '%-16s %s\n' "MQM as MQ" "$("$score" "$data/truth.vcf.gz" "$work/mq.applied.vcf.gz" "$data/ref.fa" | awk '$1 == "SNP" { $1 = ""; print; exit }')"
fi

if [ -n "${SITES:-}" ]; then
  python3 "$top/bench/varcal/synth_sites.py" "$calls" "$data/ref.fa.fai" "$SITES" "$work/synth.vcf"
  bgzip -f -@4 "$work/synth.vcf" && tabix -p vcf "$work/synth.vcf.gz"
  collect() {
    echo "$driver -t $1 -r $data/ref.fa --algo VarCal --vcf $work/synth.vcf.gz --resource $data/dbsnp.vcf.gz \
      --resource_param dbsnp,known=true,training=true,truth=true,prior=12 --annotation DP --annotation MQM \
      --annotation SAP --annotation AB --annotation NOSUCH --tranches_file $work/s.tranches $work/s.recal.vcf.gz; \
      [ \$? = 255 ]"
  }
  after_run() { :; }
  run_labelled "collect -t 1" "$(collect 1)" "collect -t 8" "$(collect 8)" \
    "bcftools query" "bcftools query -f '%CHROM\t%POS\t%INFO/DP\t%INFO/MQM\t%INFO/SAP\t%INFO/AB\n' $work/synth.vcf.gz"
  echo "collection of $SITES synthetic sites, median of $repeat (load $(load_average)): wall s, CPU s, peak RSS MB"
  peer=$(median_run 2 | cut -d' ' -f1)
  for k in 0 1 2; do
    set -- $(median_run "$k")
    printf '%-16s %6s %6s %6s  %5.2fx bcftools, paired %s\n' "${labels[$k]}" "$1" "$2" "$3" "$(awk -v a="$1" -v b="$peer" 'BEGIN{print a/b}')" "$(paired_ratio "$k" 2)"
  done
fi
