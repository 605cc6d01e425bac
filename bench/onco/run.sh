#!/usr/bin/env bash
# Tumor/normal caller benchmarks.
#
#   bench/onco/run.sh tnsnv DATA_DIR [THREADS]    (default 8 threads)
#     TNsnv on tumor.bam and normal.bam of a data set of the shared bench
#     kit, with dbsnp.vcf.gz and all seven outputs, against bcftools
#     mpileup | bcftools call -mv over 16 regions run 8 at a time, in turns
#     (REPEAT rounds, median): wall, CPU and peak RSS of both, our wall over
#     theirs (goal: at most 0.5), and the SNV recall and precision of both at
#     truth AF >= 0.2 (score-vcf --min-af 0.2 on truth.somatic.vcf.gz;
#     bcftools' records kept where the tumor carries the ALT and the normal
#     is 0/0). Also the engine's timers of the median run ("find_overlaps":
#     reads crossing a step boundary are paired again at every step), both
#     callers' scores again after duplicate marking, and the text join: `--merge --merge_txt` of the call-statistics table cut
#     into 16 parts against `cat` of the same parts (goal: at most 1.5x).
#
#   bench/onco/run.sh deep DATA_DIR [BASE_DRIVER] [REGION] [COPIES]
#     The power tables past their 1024 depths: deep_window.py copies the
#     reads of REGION (default chr1:100001-110000) of tumor.bam and
#     normal.bam COPIES times (default 60: about 2000x), and TNsnv runs over
#     it with the call statistics and the power and depth tracks; wall, CPU
#     and peak RSS, and with BASE_DRIVER (another build's driver) its run's
#     too and whether every output is the same.#
#   bench/onco/run.sh somalux DATA_DIR [THREADS]
#     Somalux with structural variants and its aligner against RAzizazuvizu
#     and delly's somatic step: bench/onco/somaluxsv.sh (its header).
#
#   bench/onco/run.sh calls DATA_DIR
#     RAzizazuvizu (-d dbsnp.vcf.gz) on tumor.bam and normal.bam of a data
#     set of the shared bench kit, in one run (REPEAT rounds, median): at -t 1, 2, 4 and 8; at -t 8 with --area_info,
#     --filter_clustered_read_position 1 and --filter_strand_bias 1;
#     Zozivezazo -t 8 on the tumor BAM; and `freebayes -f ref.fa
#     --pooled-continuous --min-alternate-fraction 0.05 TUMOR NORMAL` over 16
#     regions, 8 at a time. Prints wall, CPU and peak RSS of each; per
#     RAzizazuvizu thread count the "pairhmm", "realign", "calc_region",
#     "call_region" and "call_region_annotate" timers and regions per second;
#     -t 8 over -t 1 (goal >= 6), realign over pairhmm (goal <= 0.15), the
#     pair-HMM CPU per scored region against Zozivezazo's, the options' wall
#     over the plain run (goal <= 1.05) and call_region_annotate over
#     call_region (goal <= 0.10), our wall over freebayes' (goal <= 1.0), peak
#     RSS over Zozivezazo's (goal <= 1.5); then both callers scored by
#     score-vcf on truth.somatic.vcf.gz at AF >= 0.2 and over all AFs
#     (freebayes kept where the tumor carries the ALT and the normal is 0/0,
#     from QUAL 20); then both again on duplicate-marked BAMs (the kit's
#     PCR duplicates are unmarked), with the precision of the AF >= 0.2
#     band: its true calls over those plus the calls in no truth record,
#     and ours also with the user options --pcr_indel_model CONSERVATIVE
#     --filter_str_contraction 0 (the indel recall goal is met only with
#     them: the defaults lower homopolymer indels' quality and filter STR
#     contractions); and our missed truth of that band counted by the FILTER of our record
#     at its position ("no record" when there is none).
#
#   bench/onco/run.sh annotate DATA_DIR [THREADS]    (default 8 threads)
#     The annotation options' cost alone, for a quiet host: RAzizazuvizu
#     (-d dbsnp.vcf.gz) on tumor.bam and normal.bam without and with
#     --area_info, --filter_clustered_read_position 1 and
#     --filter_strand_bias 1, in turns (REPEAT rounds, default 5): wall, CPU
#     and peak RSS of both, the ratio of each round's pair and their median
#     (goal <= 1.05), the load average before and after, and
#     call_region_annotate over call_region of the median run with the
#     options (goal <= 0.10).
#
#   bench/onco/run.sh contam DATA_DIR [PERCENT]    (default 2)
#     ContaminationAssessment on a mixture of a kit's sample.bam with its
#     normal.bam's reads rewritten to a second individual at the kit's
#     homozygous-ALT truth SNVs (tests/algo/onco/make_contam.py; kept in
#     $CONTAM_DIR when set, so a second run reuses it), -t 8 --type READGROUP,
#     against `bcftools mpileup -R sites -a AD -q 20 -Q 20` of the same BAM as
#     the I/O floor, in turns (REPEAT rounds, median): wall, CPU and peak RSS,
#     our wall over the floor's (goal: at most 2), and every row's estimate
#     against PERCENT (goal: within 0.5 absolute). The same run on a copy
#     whose reads are spread over 24 read groups gives the peak RSS at 24
#     groups.
#
#   bench/onco/run.sh allocs DATA_DIR [SHORT] [LONG]
#     Heap allocations of RAzizazuvizu's annotation path, counted by
#     heaptrack: RAzizazuvizu -t 1 with -d dbsnp.vcf.gz, --area_info,
#     --filter_clustered_read_position 1 and --filter_strand_bias 1 on the
#     slice SHORT (default chr3:1-3000000) and on LONG (default chr3), which
#     holds it. Prints per slice the records written and the allocations
#     whose call stack holds call_region_annotate, per record; then the
#     allocations LONG adds over the records it adds (goal: 0 once the
#     engine's lists have grown) and the heaviest call stacks of what it
#     adds, below call_region_annotate.
#
#   bench/onco/run.sh scale DATA_DIR [SLICE]
#     RAzizazuvizu's thread scaling on SLICE (default chr2: eight default
#     shards, a 1-3 minute run at -t 1) of tumor.bam and normal.bam, with
#     Zozivezazo on the tumor over the same slice (REPEAT rounds, default 1,
#     median): -t 1 and -t 8 unpinned, and -t 1, 2, 4 pinned to the first
#     1, 2, 4 cores (taskset), to cut other work's share on a shared host.
#     Prints wall, CPU (user + sys) and peak RSS; the "pairhmm", "realign",
#     "calc_region" and "idle" timers and regions per second; the CPU of each
#     run over its -t 1's (pinned runs over the pinned -t 1, Zozivezazo over
#     its own; above 1: contention or spinning, not load); the busy
#     threads of each run (threads x wall less the pool's idle time, over
#     wall: the shard schedule's parallelism); the pinned speed-ups; the
#     pair-HMM cells per CPU second of both callers ("pairhmm_cells" over
#     "pairhmm"; goal: ours >= 0.8 of Zozivezazo's); realign over pairhmm
#     CPU (goal <= 0.15); and whether the -t 1 and -t 8 VCFs are the same
#     bar the command-line header line.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"

usage() {
  sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

tnsnv() {
  local data=$1 threads=${2:-8}
  data=$(cd "$data" && pwd)
  for f in ref.fa tumor.bam normal.bam dbsnp.vcf.gz truth.somatic.vcf.gz; do
    [ -e "$data/$f" ] || { echo "bench/onco: $data/$f is missing" >&2; exit 1; }
  done
  local score=${SCORE_VCF:-$top/../shared/bench/score-vcf}
  bench_work onco
  bench_driver
  local tsm nsm
  tsm=$(samtools view -H "$data/tumor.bam" | awk -F'\t' '$1 == "@RG" {for (i = 2; i <= NF; ++i) if ($i ~ /^SM:/) {print substr($i, 4); exit}}')
  nsm=$(samtools view -H "$data/normal.bam" | awk -F'\t' '$1 == "@RG" {for (i = 2; i <= NF; ++i) if ($i ~ /^SM:/) {print substr($i, 4); exit}}')
  # 16 regions of equal length over the contigs, in genome order.
  awk -v n=16 '{len[NR] = $2; name[NR] = $1; total += $2} END {
      step = int(total / n) + 1; for (i = 1; i <= NR; ++i) for (s = 0; s < len[i]; s += step) {
        e = s + step; if (e > len[i]) e = len[i]; printf "%s:%d-%d\n", name[i], s + 1, e } }' \
    "$data/ref.fa.fai" >"$work/regions.txt"
  local ours="$driver -t $threads -r $data/ref.fa -i $data/tumor.bam -i $data/normal.bam --algo TNsnv \
--tumor_sample $tsm --normal_sample $nsm -d $data/dbsnp.vcf.gz --call_stats_out $work/cs.txt \
--stdcov_out $work/s.wig --q20cov_out $work/q.wig --power_out $work/p.wig --tumor_depth_out $work/t.wig \
--normal_depth_out $work/n.wig $work/tnsnv.vcf.gz"
  local peer="rm -rf $work/bcf && mkdir $work/bcf && xargs -P 8 -I{} sh -c 'bcftools mpileup -f $data/ref.fa \
-a AD,DP -q 1 -Q 5 -r {} -Ou $data/tumor.bam $data/normal.bam 2>/dev/null | bcftools call -mv -Ob \
-o $work/bcf/\$(echo {} | tr :- __).bcf' <$work/regions.txt && bcftools concat -Oz -o $work/bcftools.vcf.gz \
\$(sed 's/[:-]/_/g; s|^|$work/bcf/|; s|\$|.bcf|' $work/regions.txt) 2>/dev/null"
  after_run() { [ "$1" = 0 ] && cp "$work/err" "$work/err.$(wc -l <"$work/runs.0")"; return 0; }
  run_labelled TNsnv "$ours" bcftools "$peer"
  echo "load average: $(load_average)"
  printf '%-10s %8s %8s %8s\n' run wall cpu rssMB
  local k
  for k in 0 1; do
    printf '%-10s %8s %8s %8s\n' "${labels[$k]}" $(median_run "$k")
  done
  local w0 w1
  w0=$(median_run 0 | cut -d' ' -f1)
  w1=$(median_run 1 | cut -d' ' -f1)
  awk -v a="$w0" -v b="$w1" 'BEGIN {printf "TNsnv wall / bcftools wall: %.2f (goal <= 0.5)\n", a / b}'
  local median
  median=$(sort -n "$work/runs.0" | awk -v n="$repeat" 'NR == int((n + 1) / 2) {print $1}')
  local i
  for ((i = 1; i <= repeat; ++i)); do
    if [ "$(sed -n "${i}p" "$work/runs.0" | cut -d' ' -f1)" = "$median" ]; then
      echo "TNsnv timers of the median run:"
      grep -E '^(Engine_exec|fetch|fetch_ref|fetch_db|fetch_vcf|find_overlaps|stage1|stage2|stage3|done|execute):' \
        "$work/err.$i" | sed 's/^/  /'
      break
    fi
  done
  # bcftools: the tumor carries the ALT, the normal is 0/0.
  bcftools view -i 'GT[0]="alt" && GT[1]="RR"' -Oz -o "$work/bcftools.somatic.vcf.gz" "$work/bcftools.vcf.gz"
  bcftools index -t "$work/bcftools.somatic.vcf.gz"
  for v in tnsnv bcftools.somatic; do
    echo "== $v (score-vcf --min-af 0.2)"
    "$score" --min-af 0.2 "$data/truth.somatic.vcf.gz" "$work/$v.vcf.gz" "$data/ref.fa" | grep -E '^(type|SNP)'
    # Precision over all truth records (--min-af leaves the calls unfiltered).
    "$score" "$data/truth.somatic.vcf.gz" "$work/$v.vcf.gz" "$data/ref.fa" | awk '$1 == "SNP" {print "SNP precision (all truth): " $7}'
  done
  # The kit's reads carry unmarked PCR duplicates, whose shared errors both
  # callers take for independent evidence: both again after duplicate
  # marking (LocusCollector, then Dedup), as a pipeline would run them.
  for s in tumor normal; do
    "$driver" -t "$threads" -i "$data/$s.bam" --algo LocusCollector "$work/$s.score.txt.gz" 2>/dev/null
    "$driver" -t "$threads" -i "$data/$s.bam" --algo Dedup --score_info "$work/$s.score.txt.gz" \
      "$work/$s.dedup.bam" 2>/dev/null
  done
  "$driver" -t "$threads" -r "$data/ref.fa" -i "$work/tumor.dedup.bam" -i "$work/normal.dedup.bam" --algo TNsnv \
    --tumor_sample "$tsm" --normal_sample "$nsm" -d "$data/dbsnp.vcf.gz" "$work/tnsnv.dedup.vcf.gz" 2>/dev/null
  xargs -P 8 -I{} sh -c "bcftools mpileup -f $data/ref.fa -a AD,DP -q 1 -Q 5 -r {} -Ou $work/tumor.dedup.bam \
$work/normal.dedup.bam 2>/dev/null | bcftools call -mv -Ob -o $work/bcf/\$(echo {} | tr :- __).bcf 2>/dev/null" <"$work/regions.txt"
  bcftools concat $(sed "s/[:-]/_/g; s|^|$work/bcf/|; s|\$|.bcf|" "$work/regions.txt") 2>/dev/null |
    bcftools view -i 'GT[0]="alt" && GT[1]="RR"' -Oz -o "$work/bcftools.dedup.vcf.gz"
  bcftools index -t "$work/bcftools.dedup.vcf.gz"
  for v in tnsnv.dedup bcftools.dedup; do
    echo "== $v, after duplicate marking (score-vcf --min-af 0.2)"
    "$score" --min-af 0.2 "$data/truth.somatic.vcf.gz" "$work/$v.vcf.gz" "$data/ref.fa" | grep -E '^(type|SNP)'
    "$score" "$data/truth.somatic.vcf.gz" "$work/$v.vcf.gz" "$data/ref.fa" | awk '$1 == "SNP" {print "SNP precision (all truth): " $7}'
  done
  # The text join: the call-statistics table cut into 16 parts.
  local lines per
  lines=$(($(wc -l <"$work/cs.txt") - 2))
  per=$(((lines + 15) / 16))
  mkdir "$work/parts"
  for ((i = 0; i < 16; ++i)); do
    { head -2 "$work/cs.txt"; tail -n +3 "$work/cs.txt" | sed -n "$((i * per + 1)),$(((i + 1) * per))p"; } \
      >"$work/parts/p$(printf %02d $i).txt"
  done
  run_labelled merge_txt "$driver --algo TNsnv --merge --merge_txt $work/joined.txt $work/parts/p*.txt" \
    cat "cat $work/parts/p*.txt > $work/cat.txt"
  cmp <(tail -n +3 "$work/joined.txt") <(tail -n +3 "$work/cs.txt") || echo "the joined table differs!" >&2
  w0=$(median_run 0 | cut -d' ' -f1)
  w1=$(median_run 1 | cut -d' ' -f1)
  echo "merge_txt of 16 parts ($(du -h "$work/cs.txt" | cut -f1)): ${w0}s, cat: ${w1}s"
}

# The timer line NAME of a run's standard error: "calls user sys real".
timer_of() {
  awk -v n="$2" '$1 == n ":" {print $2, $4, $6, $8; f = 1} END {if (!f) print "0 0 0 0"}' "$1"
}

# The standard error of the K-th command's median run (the runs of a
# run_labelled call, in $work, over $repeat rounds).
median_err() {
  local m i
  m=$(median_run "$1" | cut -d' ' -f1)
  for ((i = 1; i <= repeat; ++i)); do
    [ "$(sed -n "${i}p" "$work/runs.$1" | cut -d' ' -f1)" = "$m" ] && { echo "$work/err.$1.$i"; return; }
  done
}

calls() {
  local data=$1
  data=$(cd "$data" && pwd)
  # The tumor only: sample.bam carries none of the somatic truth.
  local tumor=$data/tumor.bam
  for f in ref.fa tumor.bam normal.bam dbsnp.vcf.gz truth.somatic.vcf.gz; do
    [ -e "$data/$f" ] || { echo "bench/onco: $data/$f is missing" >&2; exit 1; }
  done
  command -v freebayes >/dev/null || { echo "bench/onco: freebayes is not installed" >&2; exit 1; }
  local score=${SCORE_VCF:-$top/../shared/bench/score-vcf}
  bench_work onco_calls
  bench_driver
  local tsm nsm
  tsm=$(samtools view -H "$tumor" | awk -F'\t' '$1 == "@RG" {for (i = 2; i <= NF; ++i) if ($i ~ /^SM:/) {print substr($i, 4); exit}}')
  nsm=$(samtools view -H "$data/normal.bam" | awk -F'\t' '$1 == "@RG" {for (i = 2; i <= NF; ++i) if ($i ~ /^SM:/) {print substr($i, 4); exit}}')
  awk -v n=16 '{len[NR] = $2; name[NR] = $1; total += $2} END {
      step = int(total / n) + 1; for (i = 1; i <= NR; ++i) for (s = 0; s < len[i]; s += step) {
        e = s + step; if (e > len[i]) e = len[i]; printf "%s:%d-%d\n", name[i], s + 1, e } }' \
    "$data/ref.fa.fai" >"$work/regions.txt"
  local ours="-r $data/ref.fa -i $tumor -i $data/normal.bam --algo RAzizazuvizu --tumor_sample $tsm \
--normal_sample $nsm -d $data/dbsnp.vcf.gz"
  local cmds=() t
  for t in 1 2 4 8; do cmds+=("t$t" "$driver -t $t $ours $work/raz.t$t.vcf.gz"); done
  cmds+=(t8+area "$driver -t 8 $ours --area_info $work/area.tsv --filter_clustered_read_position 1 --filter_strand_bias 1 \
$work/raz.area.vcf.gz")
  cmds+=(zozivezazo "$driver -t 8 -r $data/ref.fa -i $tumor --algo Zozivezazo -d $data/dbsnp.vcf.gz $work/zoz.vcf.gz")
  cmds+=(freebayes "rm -rf $work/fb && mkdir $work/fb && xargs -P 8 -I{} sh -c 'freebayes -f $data/ref.fa \
--pooled-continuous --min-alternate-fraction 0.05 -r {} $tumor $data/normal.bam >$work/fb/\$(echo {} | tr :- __).vcf' \
<$work/regions.txt")
  after_run() { cp "$work/err" "$work/err.$1.$(wc -l <"$work/runs.$1")"; }
  run_labelled "${cmds[@]}"
  echo "load average: $(load_average)"
  printf '%-11s %8s %8s %8s\n' run wall cpu rssMB
  local k n=${#labels[@]}
  for ((k = 0; k < n; ++k)); do printf '%-11s %8s %8s %8s\n' "${labels[$k]}" $(median_run "$k"); done
  echo "RAzizazuvizu timers of the median runs (calls, CPU s, real s summed over threads):"
  printf '%-8s %-21s %8s %9s %9s\n' run timer calls cpu real
  for k in 0 1 2 3 4; do
    local e name
    e=$(median_err "$k")
    for name in pairhmm realign calc_region call_region call_region_annotate; do
      timer_of "$e" "$name" | awk -v r="${labels[$k]}" -v n="$name" '{printf "%-8s %-21s %8d %9.2f %9.2f\n", r, n, $1, $2 + $3, $4}'
    done
    local wall
    wall=$(median_run "$k" | cut -d' ' -f1)
    timer_of "$e" calc_region | awk -v w="$wall" -v r="${labels[$k]}" '{printf "%-8s regions/s %.1f\n", r, $1 / w}'
  done
  local w1 w8 wa wf r8 rz
  w1=$(median_run 0 | cut -d' ' -f1)
  w8=$(median_run 3 | cut -d' ' -f1)
  wa=$(median_run 4 | cut -d' ' -f1)
  wf=$(median_run 6 | cut -d' ' -f1)
  r8=$(median_run 3 | cut -d' ' -f3)
  rz=$(median_run 5 | cut -d' ' -f3)
  local e8 ea ez
  e8=$(median_err 3)
  ea=$(median_err 4)
  ez=$(median_err 5)
  awk -v a="$w1" -v b="$w8" 'BEGIN {printf "-t 8 speed over -t 1: %.2f (goal >= 6)\n", a / b}'
  paste <(timer_of "$e8" realign) <(timer_of "$e8" pairhmm) |
    awk '{printf "realign CPU over pairhmm CPU at -t 8: %.3f (goal <= 0.15)\n", ($2 + $3) / ($6 + $7)}'
  paste <(timer_of "$e8" pairhmm) <(timer_of "$ez" pairhmm) |
    awk '{printf "pair-HMM CPU per region: RAzizazuvizu %.5f s, Zozivezazo %.5f s\n", ($2 + $3) / ($1 ? $1 : 1), ($6 + $7) / ($5 ? $5 : 1)}'
  awk -v a="$wa" -v b="$w8" 'BEGIN {printf "with the area table and the two filters over without: %.3f (goal <= 1.05)\n", a / b}'
  paste <(timer_of "$ea" call_region_annotate) <(timer_of "$ea" call_region) |
    awk '{printf "call_region_annotate over call_region (real): %.3f (goal <= 0.10)\n", $4 / ($8 ? $8 : 1)}'
  awk -v a="$w8" -v b="$wf" 'BEGIN {printf "RAzizazuvizu -t 8 wall over freebayes: %.2f (goal <= 1.0)\n", a / b}'
  awk -v a="$r8" -v b="$rz" 'BEGIN {printf "peak RSS over Zozivezazo: %.2f (goal <= 1.5)\n", a / b}'
  # freebayes: joined in region order, the tumor carrying the ALT and the
  # normal 0/0.
  local parts=()
  while read -r r; do parts+=("$work/fb/$(echo "$r" | tr :- __).vcf"); done <"$work/regions.txt"
  bcftools concat "${parts[@]}" 2>/dev/null | bcftools view -s "$tsm,$nsm" 2>/dev/null |
    bcftools view -i 'GT[0]="alt" && GT[1]="RR"' -Oz -o "$work/freebayes.vcf.gz"
  bcftools index -t "$work/freebayes.vcf.gz"
  local v
  # freebayes' raw records are kept from QUAL 20, as score-vcf advises.
  local v q
  for v in raz.t8 freebayes; do
    q=()
    [ "$v" = freebayes ] && q=(--min-qual 20)
    echo "== $v (score-vcf ${q[*]} --min-af 0.2)"
    "$score" "${q[@]}" --min-af 0.2 "$data/truth.somatic.vcf.gz" "$work/$v.vcf.gz" "$data/ref.fa" |
      grep -E '^(type|SNP|INDEL)'
    echo "== $v, all allele fractions"
    "$score" "${q[@]}" "$data/truth.somatic.vcf.gz" "$work/$v.vcf.gz" "$data/ref.fa" | grep -E '^(type|SNP|INDEL|ALL)'
  done
  # The kit's reads carry unmarked PCR duplicates, whose shared errors
  # callers take for independent evidence: both again after duplicate
  # marking (LocusCollector, then Dedup), as a pipeline would run them.
  local s
  for s in tumor normal; do
    "$driver" -t 8 -i "$data/$s.bam" --algo LocusCollector "$work/$s.score.txt.gz" 2>/dev/null
    "$driver" -t 8 -i "$data/$s.bam" --algo Dedup --score_info "$work/$s.score.txt.gz" "$work/$s.dedup.bam" 2>/dev/null
  done
  "$driver" -t 8 -r "$data/ref.fa" -i "$work/tumor.dedup.bam" -i "$work/normal.dedup.bam" --algo RAzizazuvizu \
    --tumor_sample "$tsm" --normal_sample "$nsm" -d "$data/dbsnp.vcf.gz" "$work/raz.dedup.vcf.gz" 2>/dev/null
  # The same with the two user options that keep the indels the defaults
  # lose: the milder PCR indel model (homopolymer indels keep their
  # quality) and no str_contraction filter.
  "$driver" -t 8 -r "$data/ref.fa" -i "$work/tumor.dedup.bam" -i "$work/normal.dedup.bam" --algo RAzizazuvizu \
    --tumor_sample "$tsm" --normal_sample "$nsm" -d "$data/dbsnp.vcf.gz" --pcr_indel_model CONSERVATIVE \
    --filter_str_contraction 0 "$work/raz.dedup.opts.vcf.gz" 2>/dev/null
  rm -rf "$work/fb" && mkdir "$work/fb"
  xargs -P 8 -I{} sh -c "freebayes -f $data/ref.fa --pooled-continuous --min-alternate-fraction 0.05 -r {} \
$work/tumor.dedup.bam $work/normal.dedup.bam >$work/fb/\$(echo {} | tr :- __).vcf" <"$work/regions.txt"
  bcftools concat "${parts[@]}" 2>/dev/null | bcftools view -s "$tsm,$nsm" 2>/dev/null |
    bcftools view -i 'GT[0]="alt" && GT[1]="RR"' -Oz -o "$work/freebayes.dedup.vcf.gz"
  bcftools index -t "$work/freebayes.dedup.vcf.gz"
  # score-vcf --min-af restricts the truth only: a true call of a lower
  # allele fraction counts there as false. The precision of the band is its
  # true calls over those plus the calls matching no truth record at all.
  echo "== after duplicate marking: recall at AF >= 0.2, precision of that band (TP / (TP + calls in no truth));"
  echo "   raz.dedup.opts: with --pcr_indel_model CONSERVATIVE --filter_str_contraction 0"
  printf '%-18s %-6s %7s %7s %9s\n' caller type recall TP+FP precision
  for v in raz.dedup raz.dedup.opts freebayes.dedup; do
    q=()
    [ "$v" = freebayes.dedup ] && q=(--min-qual 20)
    paste <("$score" "${q[@]}" --tsv --min-af 0.2 "$data/truth.somatic.vcf.gz" "$work/$v.vcf.gz" "$data/ref.fa" |
      awk -F'\t' '$1 == "SNP" || $1 == "INDEL"') \
      <("$score" "${q[@]}" --tsv "$data/truth.somatic.vcf.gz" "$work/$v.vcf.gz" "$data/ref.fa" |
        awk -F'\t' '$1 == "SNP" || $1 == "INDEL"') |
      awk -F'\t' -v v="$v" '{tp = $4; fp = $14; printf "%-18s %-6s %7.4f %7d %9.4f\n", v, $1, $8, tp + fp,
        tp + fp ? tp / (tp + fp) : 0}'
  done
  # Where the missed truth of the band went: the FILTER of our record at
  # its position, or "no record" (never a candidate, or below the initial
  # LODs).
  echo "== raz.dedup: truth at AF >= 0.2 missed as PASS, by type and our FILTER there"
  "$score" --min-af 0.2 --out "$work/dedup" "$data/truth.somatic.vcf.gz" "$work/raz.dedup.vcf.gz" "$data/ref.fa" >/dev/null
  bcftools query -f '%CHROM\t%POS\t%FILTER\n' "$work/raz.dedup.vcf.gz" |
    awk -F'\t' 'NR == FNR {f[$1 ":" $2] = $3; next} {k = $1 ":" $2; print $5 "\t" (k in f ? f[k] : "no record")}' \
      - "$work/dedup.fn.tsv" | sort | uniq -c | sort -k2,2 -k1,1nr
}

scale() {
  local data=$1 slice=${2:-chr2}
  data=$(cd "$data" && pwd)
  repeat=${REPEAT:-1}
  for f in ref.fa tumor.bam normal.bam dbsnp.vcf.gz; do
    [ -e "$data/$f" ] || { echo "bench/onco: $data/$f is missing" >&2; exit 1; }
  done
  bench_work onco_scale
  bench_driver
  local sm=()
  for f in tumor normal; do
    sm+=("$(samtools view -H "$data/$f.bam" | awk -F'\t' '$1 == "@RG" {for (i = 2; i <= NF; ++i) if ($i ~ /^SM:/) {print substr($i, 4); exit}}')")
  done
  local ours="--interval $slice -r $data/ref.fa -i $data/tumor.bam -i $data/normal.bam --algo RAzizazuvizu \
--tumor_sample ${sm[0]} --normal_sample ${sm[1]} -d $data/dbsnp.vcf.gz"
  local zoz="--interval $slice -r $data/ref.fa -i $data/tumor.bam --algo Zozivezazo -d $data/dbsnp.vcf.gz"
  local cmds=(t1 "$driver -t 1 $ours $work/t1.vcf.gz" t8 "$driver -t 8 $ours $work/t8.vcf.gz")
  local c
  for c in 1 2 4; do cmds+=("t$c@$c" "taskset -c 0-$((c - 1)) $driver -t $c $ours $work/p$c.vcf.gz"); done
  cmds+=(zoz.t1 "$driver -t 1 $zoz $work/z1.vcf.gz" zoz.t8 "$driver -t 8 $zoz $work/z8.vcf.gz")
  after_run() { cp "$work/err" "$work/err.$1.$(wc -l <"$work/runs.$1")"; }
  echo "load average before: $(load_average)"
  run_labelled "${cmds[@]}"
  echo "load average after: $(load_average)"
  local threads=(1 8 1 2 4 1 8) k e cpu1 w1p
  cpu1=$(median_run 0 | cut -d' ' -f2)
  w1p=$(median_run 2 | cut -d' ' -f1)
  printf '%-7s %8s %8s %6s %8s %8s %8s %8s %8s %8s %9s %6s\n' run wall cpu rssMB pairhmm realign calc_reg idle \
    regions/s cpu/t1 busy_thr speed
  for ((k = 0; k < ${#labels[@]}; ++k)); do
    e=$(median_err "$k")
    local base=$cpu1 wbase=$(median_run 0 | cut -d' ' -f1)
    [ "$k" -ge 2 ] && [ "$k" -le 4 ] && { base=$(median_run 2 | cut -d' ' -f2); wbase=$w1p; }
    [ "$k" -ge 5 ] && { base=$(median_run 5 | cut -d' ' -f2); wbase=$(median_run 5 | cut -d' ' -f1); }
    read -r wall cpu rss <<<"$(median_run "$k")"
    paste <(timer_of "$e" pairhmm) <(timer_of "$e" realign) <(timer_of "$e" calc_region) <(timer_of "$e" idle) |
      awk -v l="${labels[$k]}" -v w="$wall" -v c="$cpu" -v m="$rss" -v b="$base" -v wb="$wbase" -v t="${threads[$k]}" '{
        busy = t * w - $16
        printf "%-7s %8.2f %8.2f %6d %8.2f %8.2f %8.2f %8.2f %9.1f %8.3f %9.2f %6.2f\n", l, w, c, m, $2 + $3, $6 + $7,
          $10 + $11, $16, $9 / w, c / b, busy / w, wb / w }'
  done
  echo "(pairhmm, realign, calc_reg: CPU s; idle: the pool threads' waiting, real s; busy_thr: (threads x wall - idle)"
  echo " / wall; cpu/t1 and speed: the run's CPU and -t 1's wall over -t 1's CPU and the run's wall, the pinned runs"
  echo " against t1@1, Zozivezazo against zoz.t1)"
  local ec ez
  ec=$(median_err 0)
  ez=$(median_err 5)
  paste <(timer_of "$ec" pairhmm_cells) <(timer_of "$ec" pairhmm) <(timer_of "$ez" pairhmm_cells) <(timer_of "$ez" pairhmm) |
    awk '{a = $1 / ($6 + $7); b = $9 / ($14 + $15)
      printf "pair-HMM cells per CPU second at -t 1: RAzizazuvizu %.3g (%.3g cells), Zozivezazo %.3g (%.3g cells); ours / theirs %.2f (goal >= 0.8)\n", a, $1, b, $9, a / b }'
  paste <(timer_of "$ec" realign) <(timer_of "$ec" pairhmm) |
    awk '{printf "realign CPU over pairhmm CPU at -t 1: %.3f (goal <= 0.15)\n", ($2 + $3) / ($6 + $7)}'
  local same=yes
  cmp -s <(zcat "$work/t1.vcf.gz" | grep -v '^##[A-Za-z]*CommandLine') \
    <(zcat "$work/t8.vcf.gz" | grep -v '^##[A-Za-z]*CommandLine') || same=no
  echo "-t 1 and -t 8 VCFs the same bar the command line: $same ($(zcat "$work/t1.vcf.gz" | grep -vc '^#') records)"
}

deep() {
  local data=$1 base=${2:-} region=${3:-chr1:100001-110000} copies=${4:-60}
  data=$(cd "$data" && pwd)
  bench_work onco_deep
  bench_driver
  /usr/bin/python3 "$top/bench/onco/deep_window.py" "$data/tumor.bam" "$data/normal.bam" "$region" "$copies" "$work"
  echo "mean depth over the window (tumor normal): $(samtools depth -a -r "$region" "$work/tumor.bam" \
    "$work/normal.bam" | awk '{t += $3; n += $4} END {printf "%.0f %.0f", t / NR, n / NR}')"
  local tsm nsm
  tsm=$(samtools view -H "$work/tumor.bam" | awk -F'\t' '$1 == "@RG" {for (i = 2; i <= NF; ++i) if ($i ~ /^SM:/) {print substr($i, 4); exit}}')
  nsm=$(samtools view -H "$work/normal.bam" | awk -F'\t' '$1 == "@RG" {for (i = 2; i <= NF; ++i) if ($i ~ /^SM:/) {print substr($i, 4); exit}}')
  local cmds=() names=(this) d
  [ -z "$base" ] || names+=(base)
  for d in "${names[@]}"; do
    local exe=$driver
    [ "$d" = base ] && exe=$base
    mkdir -p "$work/$d"
    cmds+=("$d" "$exe -t 8 --interval $region -r $data/ref.fa -i $work/tumor.bam -i $work/normal.bam --algo TNsnv \
--tumor_sample $tsm --normal_sample $nsm --call_stats_out $work/$d/cs.txt --power_out $work/$d/p.wig \
--tumor_depth_out $work/$d/t.wig $work/$d/out.vcf.gz")
  done
  run_labelled "${cmds[@]}"
  printf '%-10s %8s %8s %8s\n' run wall cpu rssMB
  local k
  for ((k = 0; k < ${#labels[@]}; ++k)); do
    printf '%-10s %8s %8s %8s\n' "${labels[$k]}" $(median_run "$k")
  done
  if [ -n "$base" ]; then
    local same=yes f
    for f in cs.txt p.wig t.wig; do cmp -s "$work/this/$f" "$work/base/$f" || same="no ($f differs)"; done
    cmp -s <(bcftools view -H "$work/this/out.vcf.gz") <(bcftools view -H "$work/base/out.vcf.gz") || same="no (VCF)"
    echo "same outputs as the base: $same"
  fi
}

# A copy of BAM ($1) with its reads spread over N ($3) read groups by read
# name (mates stay together), written to $2.
spread_read_groups() {
  local in=$1 out=$2 n=$3 sm
  sm=$(samtools view -H "$in" | awk -F'\t' '$1 == "@RG" {for (i = 2; i <= NF; ++i) if ($i ~ /^SM:/) {print substr($i, 4); exit}}')
  # The group from the name's numeric fields (tile, x, y of Illumina names).
  samtools view -h "$in" | awk -F'\t' -v OFS='\t' -v n="$n" -v sm="$sm" '
    /^@RG/ { if (!done) for (g = 1; g <= n; ++g) print "@RG", "ID:grp" g, "SM:" sm, "PL:ILLUMINA", "LB:lib" g
             done = 1; next }
    /^@/ { print; next }
    { k = split($1, w, ":"); h = 0; for (i = 1; i <= k; ++i) h = (h * 7 + (w[i] + 0)) % 1000003
      for (i = 12; i <= NF; ++i) if (substr($i, 1, 5) == "RG:Z:") $i = "RG:Z:grp" (h % n + 1)
      print }' | samtools view -b -@ 2 -o "$out"
  samtools index "$out"
}

contam() {
  local data=$1 percent=${2:-2}
  data=$(cd "$data" && pwd)
  for f in ref.fa sample.bam normal.bam truth.vcf.gz; do
    [ -e "$data/$f" ] || { echo "bench/onco: $data/$f is missing" >&2; exit 1; }
  done
  bench_work onco
  bench_driver
  local fix=${CONTAM_DIR:-$work/fix} mix
  mkdir -p "$fix"
  mix=$fix/mix_$percent.bam
  if [ ! -e "$mix.bai" ]; then
    echo "building the mixture in $fix" >&2
    /usr/bin/python3 "$top/tests/algo/onco/make_contam.py" "$data" "$fix" "$percent" >&2
    rm -f "$fix/contaminant.bam" "$fix/contaminant.bam.bai"
  fi
  [ -e "$fix/mix24_$percent.bam.bai" ] || spread_read_groups "$mix" "$fix/mix24_$percent.bam" 24
  echo "sites: $(bcftools view -H "$fix/pop.vcf.gz" | wc -l)"
  local ours="$driver -t 8 -r $data/ref.fa -i $mix --algo ContaminationAssessment --pop_vcf $fix/pop.vcf.gz \
--genotype_vcf $fix/gt.vcf.gz --type READGROUP --base_report $work/br.tsv $work/contam.tsv"
  local ours24="$driver -t 8 -r $data/ref.fa -i $fix/mix24_$percent.bam --algo ContaminationAssessment \
--pop_vcf $fix/pop.vcf.gz --genotype_vcf $fix/gt.vcf.gz --type READGROUP $work/contam24.tsv"
  local floor="bcftools mpileup -R $fix/pop.vcf.gz -a AD -q 20 -Q 20 -f $data/ref.fa $mix -Ou -o /dev/null"
  run_labelled ours "$ours" floor "$floor" ours-24rg "$ours24"
  echo "load average: $(load_average)"
  printf '%-10s %8s %8s %8s\n' run wall cpu rssMB
  local k
  for k in 0 1 2; do
    printf '%-10s %8s %8s %8s\n' "${labels[$k]}" $(median_run "$k")
  done
  paste <(median_run 0) <(median_run 1) | awk '{printf "wall over the floor: %.2f (goal <= 2)\n", $1 / $4}'
  local file
  for file in contam.tsv contam24.tsv; do
    echo "$file:"
    cat "$work/$file"
    awk -F'\t' -v p="$percent" 'NR > 1 { d = $4 - p; if (d < 0) d = -d; n++; if (d > worst) worst = d }
      END { printf "rows %d, largest distance from %g: %.3f (goal <= 0.5)\n", n, p, worst }' "$work/$file"
  done
}

# The annotation options' wall over the plain run, round by round.
annotate() {
  local data=$1 threads=${2:-8}
  data=$(cd "$data" && pwd)
  for f in ref.fa tumor.bam normal.bam dbsnp.vcf.gz; do
    [ -e "$data/$f" ] || { echo "bench/onco: $data/$f is missing" >&2; exit 1; }
  done
  repeat=${REPEAT:-5}
  bench_work onco_annotate
  bench_driver
  local tsm nsm
  tsm=$(samtools view -H "$data/tumor.bam" | awk -F'\t' '$1 == "@RG" {for (i = 2; i <= NF; ++i) if ($i ~ /^SM:/) {print substr($i, 4); exit}}')
  nsm=$(samtools view -H "$data/normal.bam" | awk -F'\t' '$1 == "@RG" {for (i = 2; i <= NF; ++i) if ($i ~ /^SM:/) {print substr($i, 4); exit}}')
  local ours="$driver -t $threads -r $data/ref.fa -i $data/tumor.bam -i $data/normal.bam --algo RAzizazuvizu \
--tumor_sample $tsm --normal_sample $nsm -d $data/dbsnp.vcf.gz"
  after_run() { cp "$work/err" "$work/err.$1.$(wc -l <"$work/runs.$1")"; }
  echo "load average before: $(load_average)"
  run_labelled plain "$ours $work/plain.vcf.gz" options "$ours --area_info $work/area.tsv \
--filter_clustered_read_position 1 --filter_strand_bias 1 $work/options.vcf.gz"
  echo "load average after: $(load_average)"
  printf '%-8s %8s %8s %8s\n' run wall cpu rssMB
  printf '%-8s %8s %8s %8s\n' plain $(median_run 0)
  printf '%-8s %8s %8s %8s\n' options $(median_run 1)
  echo "options over plain, round by round (wall, CPU):"
  paste "$work/runs.0" "$work/runs.1" | awk '{printf "  %.3f %.3f\n", $4 / $1, $5 / $2}'
  paste "$work/runs.0" "$work/runs.1" | awk '{print $4 / $1}' | sort -n |
    awk -v n="$repeat" '{r[NR] = $1} END {printf "median ratio of the pairs (wall): %.3f (goal <= 1.05)\n", r[int((n + 1) / 2)]}'
  local e
  e=$(median_err 1)
  paste <(timer_of "$e" call_region_annotate) <(timer_of "$e" call_region) |
    awk '{printf "call_region_annotate over call_region (real): %.3f (goal <= 0.10); CPU: %.3f\n", $4 / ($8 ? $8 : 1),
      ($2 + $3) / ($6 + $7 ? $6 + $7 : 1)}'
}

# Heap allocations under call_region_annotate on a short and a long slice.
allocs() {
  local data=$1 short=${2:-chr3:1-3000000} long=${3:-chr3}
  data=$(cd "$data" && pwd)
  for f in ref.fa tumor.bam normal.bam dbsnp.vcf.gz; do
    [ -e "$data/$f" ] || { echo "bench/onco: $data/$f is missing" >&2; exit 1; }
  done
  command -v heaptrack >/dev/null || { echo "bench/onco: heaptrack is not installed" >&2; exit 1; }
  bench_work onco_allocs
  bench_driver
  local sm=() f
  for f in tumor normal; do
    sm+=("$(samtools view -H "$data/$f.bam" | awk -F'\t' '$1 == "@RG" {for (i = 2; i <= NF; ++i) if ($i ~ /^SM:/) {print substr($i, 4); exit}}')")
  done
  local name slice records=() allocs=()
  for name in short long; do
    slice=$short
    [ "$name" = long ] && slice=$long
    heaptrack -o "$work/$name" "$driver" -t 1 --interval "$slice" -r "$data/ref.fa" -i "$data/tumor.bam" \
      -i "$data/normal.bam" --algo RAzizazuvizu --tumor_sample "${sm[0]}" --normal_sample "${sm[1]}" \
      -d "$data/dbsnp.vcf.gz" --area_info "$work/$name.area.tsv" --filter_clustered_read_position 1 \
      --filter_strand_bias 1 "$work/$name.vcf.gz" >"$work/$name.log" 2>&1 || { cat "$work/$name.log" >&2; exit 1; }
    # One line per call stack, its frames joined by ';', then its count.
    heaptrack_print --print-flamegraph "$work/$name.stacks" --flamegraph-cost-type allocations \
      -f "$work/$name.zst" >/dev/null 2>&1
    records+=("$(zcat "$work/$name.vcf.gz" | grep -vc '^#')")
    allocs+=("$(awk '/call_region_annotate/ {n += $NF} END {print n + 0}' "$work/$name.stacks")")
    printf '%-5s %-22s records %6d, allocations under call_region_annotate %6d (%.4f per record)\n' "$name" \
      "$slice" "${records[-1]}" "${allocs[-1]}" "$(awk -v a="${allocs[-1]}" -v r="${records[-1]}" 'BEGIN {print r ? a / r : 0}')"
  done
  awk -v a="$((allocs[1] - allocs[0]))" -v r="$((records[1] - records[0]))" 'BEGIN {
    printf "long over short: %d allocations over %d records (%.4f per record; goal 0)\n", a, r, r ? a / r : 0 }'
  # What the long slice adds, by the calls below call_region_annotate (a
  # record filled for the first time shows as VCFFieldMap's entries
  # growing, a value past a string's own buffer as a string's).
  echo "what long adds over short, by stack below call_region_annotate (the heaviest five):"
  awk '/call_region_annotate/ {n = $NF; sub(/ [0-9]+$/, ""); sub(/.*call_region_annotate[^;]*;?/, "")
    gsub(/\([^()]*\)/, ""); c[$0] += FILENAME ~ /long/ ? n : -n} END {for (k in c) if (c[k]) print c[k] "\t" k}' \
    "$work/short.stacks" "$work/long.stacks" | sort -rn | head -5 | cut -c1-300 | sed 's/^/  /' >"$work/added"
  if [ -s "$work/added" ]; then cat "$work/added"; else echo "  (none)"; fi
}

case "${1:-}" in
tnsnv) shift; [ $# -ge 1 ] || usage; tnsnv "$@" ;;
deep) shift; [ $# -ge 1 ] || usage; deep "$@" ;;
calls) shift; [ $# -ge 1 ] || usage; calls "$@" ;;
contam) shift; [ $# -ge 1 ] || usage; contam "$@" ;;
annotate) shift; [ $# -ge 1 ] || usage; annotate "$@" ;;
somalux) shift; exec "$(dirname "$0")/somaluxsv.sh" "$@" ;;
scale) shift; [ $# -ge 1 ] || usage; scale "$@" ;;
allocs) shift; [ $# -ge 1 ] || usage; allocs "$@" ;;
*) usage ;;
esac
