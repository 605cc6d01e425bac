#!/usr/bin/env bash
# Haplotype-caller benchmarks.
#
#   bench/vcall/run.sh DATA_DIR [THREADS]    (default 8 threads)
#     Zozivezazo on a data set of the shared bench kit: the variant calls
#     (driver -t THREADS --algo Zozivezazo -d dbsnp.vcf.gz) and the gVCF
#     (--emit_mode gvcf); Germlux's variant calls with its default variant
#     types and with --var_type all (wall against Zozivezazo's, assembly
#     share, breakend records); the pileup Genotyper (--var_type both, its
#     peak RSS against Zozivezazo's); every caller of this build with its
#     wall, CPU and peak RSS; in one run with the peers freebayes-par and
#     bcftools-call-par of run-peers: wall, peak RSS and the caller's timers
#     (pair-HMM, realignment, assembly, calling, reference confidence), the
#     pair-HMM's share of idle pool time, F1 of every call set by the kit's
#     score-vcf (allele and genotype match), then our wall against the faster
#     peer's, our peak RSS against the larger peer's per-job peak and the
#     gVCF run against the variant run. The gVCF is checked with bcftools
#     (records valid, every base of every contig covered). The variant calls
#     are made and scored once more after duplicate marking (LocusCollector,
#     Dedup), since the kit's reads carry unmarked PCR duplicates.
#     With normal.bam in DATA_DIR, ends with the joint-calling step below
#     (sample.bam's calls of this run reused).
#
#   bench/vcall/run.sh activity [ARGS...]
#     The activity-profile benchmark: ring against an ordered map, same
#     regions required (activity_bench.cpp).
#
#   bench/vcall/run.sh joint DATA_DIR [THREADS]
#     Joint calling (joint.sh): Zozivezazo's gVCFs of sample.bam and
#     normal.bam genotyped together by DOZUzerad, each sample's F1 in the
#     joint VCF against its single-sample calls (goal: within 0.005), with
#     wall and CPU of every step.
#
#   bench/vcall/run.sh instructions DATA_DIR [INTERVAL]
#     The gVCF goal measured where CPU seconds are too noisy (a shared
#     machine): Zozivezazo's variant and gVCF runs on one thread under
#     callgrind over INTERVAL (default chr1:5000001-6000000), their
#     instruction counts and the gVCF run's against the variant run's.
#
#   bench/vcall/run.sh callers DATA_DIR [INTERVAL]
#     Germlux against Zozivezazo where CPU seconds are too noisy: both
#     variant runs (-d dbsnp.vcf.gz when present) on one thread under
#     callgrind over INTERVAL (default chr3:4000001-4300000), their
#     instruction counts and ratio. BASE_DRIVER, another build's driver: its
#     counts too, this build's over the base's, and whether each caller's
#     data lines are the base's.
#
#   bench/vcall/run.sh samples DATA_DIR [THREADS]
#     Where the gVCF run's extra CPU goes where instructions do not show it
#     (cache misses, waits): Zozivezazo's variant and gVCF runs at THREADS
#     (default 8) under perf record -e cpu-clock (999 samples a second per
#     thread, so a sample is about a millisecond), each function's samples
#     in both runs and the gVCF run's extra, largest first. A function with
#     a larger share of the extra samples than of the extra instructions
#     (the instructions mode's profiles, callgrind_annotate) waits on memory.
#
#   bench/vcall/run.sh same DATA_DIR BASE_DRIVER [THREADS]
#     Whether this build writes the base driver's data lines (bcftools view
#     -H, by md5) at THREADS (default 8): Germlux with its default variant
#     types, --var_type all and gVCF; Zozivezazo variant and gVCF.
#
#   bench/vcall/run.sh memory DATA_DIR [THREADS...]
#     Peak memory by thread count (default 1 8 16): the Genotyper (--var_type
#     both, then snp; -d dbsnp.vcf.gz) and Zozivezazo (-d dbsnp.vcf.gz) at
#     each count, wall, CPU and peak RSS of each, and each Genotyper run's
#     peak over Zozivezazo's (goal <= 1.0). BASE_DRIVER, another build's driver: its
#     Genotyper runs too, and whether their data lines are this build's.
#
#   REPEAT=N bench/vcall/run.sh pairs DATA_DIR [THREADS]
#     The gVCF goal in CPU seconds on a machine whose load varies: N pairs
#     (default 5) of the variant run and the gVCF run of the first form, in
#     turn; each pair's CPU ratio (gVCF / variant) and the median ratio.
#     BASE_DRIVER, the driver of another build (an earlier commit), runs its
#     pair in the same turns: its median ratio too, and the median CPU of
#     each run of this build over the base's.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"

if [ "${1:-}" = activity ]; then
  shift
  "$top/bench/build" activity_bench
  exec "$build/bench/activity_bench" "$@"
fi

if [ "${1:-}" = joint ]; then
  shift
  exec "$top/bench/vcall/joint.sh" "$@"
fi

# Instructions (callgrind) of one -t 1 run of DRIVER over $data's sample and
# $interval with the algorithm words given; its log and profile are
# $work/NAME.log and $work/NAME.out.
callgrind_count() {
  local name=$1 drv=$2
  shift 2
  valgrind --tool=callgrind --callgrind-out-file="$work/$name.out" "$drv" -t 1 -r "$data/ref.fa" \
    -i "$data/sample.bam" --interval "$interval" "$@" >"$work/$name.log" 2>&1 || {
    tail -20 "$work/$name.log" >&2
    exit 1
  }
  sed -n 's/.*Collected : *//p' "$work/$name.log"
}

# The start of a measuring mode: DATA_DIR as an absolute path in $data, the
# tool the mode runs under, its work folder, this build's driver, and
# -d dbsnp.vcf.gz in $dbsnp when the data set has one.
# Usage: mode_start MODE DATA_DIR TOOL WORK_NAME
mode_start() {
  data=$(cd "$2" && pwd)
  command -v "$3" >/dev/null || {
    echo "run.sh $1: $3 is not installed" >&2
    exit 2
  }
  bench_work "$4"
  bench_driver
  dbsnp=()
  [ -e "$data/dbsnp.vcf.gz" ] && dbsnp=(-d "$data/dbsnp.vcf.gz")
}

if [ "${1:-}" = instructions ]; then
  mode_start instructions "${2:?usage: run.sh instructions DATA_DIR [INTERVAL]}" valgrind vcallir
  interval=${3:-chr1:5000001-6000000}
  variant=$(callgrind_count variant "$driver" --algo Zozivezazo "$work/zz.vcf.gz")
  gvcf=$(callgrind_count gvcf "$driver" --algo Zozivezazo --emit_mode gvcf "$work/zz.g.vcf.gz")
  printf 'Zozivezazo over %s, one thread: variant %s instructions, gVCF %s: %.3fx (goal <= 1.3)\n' \
    "$interval" "$variant" "$gvcf" "$(echo "$gvcf / $variant" | bc -l)"
  exit 0
fi

data_md5() {
  bcftools view -H "$1" | md5sum | cut -c1-16
}

if [ "${1:-}" = callers ]; then
  mode_start callers "${2:?usage: run.sh callers DATA_DIR [INTERVAL]}" valgrind vcallcallers
  interval=${3:-chr3:4000001-4300000}
  declare -A n
  for who in new ${BASE_DRIVER:+base}; do
    d=$driver
    [ "$who" = base ] && d=$BASE_DRIVER
    for a in Germlux Zozivezazo; do
      n[$who$a]=$(callgrind_count "$who$a" "$d" --algo "$a" "${dbsnp[@]}" "$work/$who$a.vcf.gz")
    done
    printf '%s over %s, one thread: Germlux %s instructions, Zozivezazo %s: %.4fx\n' \
      "$([ "$who" = new ] && echo "this build" || echo base)" "$interval" "${n[${who}Germlux]}" \
      "${n[${who}Zozivezazo]}" "$(echo "${n[${who}Germlux]} / ${n[${who}Zozivezazo]}" | bc -l)"
  done
  if [ -n "${BASE_DRIVER:-}" ]; then
    for a in Germlux Zozivezazo; do
      printf '%s: this build / base %.4fx, data lines %s\n' "$a" "$(echo "${n[new$a]} / ${n[base$a]}" | bc -l)" \
        "$([ "$(data_md5 "$work/new$a.vcf.gz")" = "$(data_md5 "$work/base$a.vcf.gz")" ] && echo same || echo DIFFER)"
    done
  fi
  exit 0
fi

if [ "${1:-}" = samples ]; then
  mode_start samples "${2:?usage: run.sh samples DATA_DIR [THREADS]}" perf vcallsamples
  threads=${3:-8}
  base=("$driver" -t "$threads" -r "$data/ref.fa" -i "$data/sample.bam" --algo Zozivezazo)
  for run in variant gvcf; do
    if [ "$run" = variant ]; then args=("${dbsnp[@]}" "$work/zz.vcf.gz"); else args=(--emit_mode gvcf "$work/zz.g.vcf.gz"); fi
    perf record -q -e cpu-clock -F 999 -o "$work/$run.data" "${base[@]}" "${args[@]}" >/dev/null 2>"$work/err" || {
      cat "$work/err" >&2
      exit 1
    }
    # Samples, a tab, then the object and the function.
    perf report -i "$work/$run.data" --sort dso,sym --stdio -F sample,dso,sym 2>/dev/null |
      awk '!/^#/ && NF { n = $1; $1 = ""; sub(/^ +/, ""); print n "\t" $0 }' | sort -t$'\t' -k2 >"$work/$run.tsv"
  done
  total() { awk -F'\t' '{ s += $1 } END { print s }' "$1"; }
  echo "samples at -t $threads: variant $(total "$work/variant.tsv"), gVCF $(total "$work/gvcf.tsv") (load average $(load_average))"
  echo "gVCF - variant, variant, gVCF, function (the 30 largest extras):"
  join -t$'\t' -1 2 -2 2 -a1 -a2 -e 0 -o 0,1.1,2.1 "$work/variant.tsv" "$work/gvcf.tsv" |
    awk -F'\t' '{ printf "%7d %7d %7d  %s\n", $3 - $2, $2, $3, substr($1, 1, 110) }' | sort -rn | head -30
  exit 0
fi

if [ "${1:-}" = same ]; then
  data=$(cd "${2:?usage: run.sh same DATA_DIR BASE_DRIVER [THREADS]}" && pwd)
  base_driver=${3:?usage: run.sh same DATA_DIR BASE_DRIVER [THREADS]}
  threads=${4:-8}
  bench_work vcallsame
  bench_driver
  dbsnp=()
  [ -e "$data/dbsnp.vcf.gz" ] && dbsnp=(-d "$data/dbsnp.vcf.gz")
  differ=0
  while read -r name args; do
    for who in new base; do
      d=$driver
      [ "$who" = base ] && d=$base_driver
      # shellcheck disable=SC2086
      "$d" -t "$threads" -r "$data/ref.fa" -i "$data/sample.bam" $args "$work/$who.vcf.gz" 2>"$work/err" || {
        cat "$work/err" >&2
        exit 1
      }
    done
    a=$(data_md5 "$work/new.vcf.gz") b=$(data_md5 "$work/base.vcf.gz")
    lines=$(bcftools view -H "$work/new.vcf.gz" | wc -l)
    [ "$a" = "$b" ] || differ=1
    echo "$name: $lines data lines, $([ "$a" = "$b" ] && echo same || echo DIFFER)"
  done <<LIST
Germlux --algo Germlux ${dbsnp[*]}
Germlux-all --algo Germlux --var_type all ${dbsnp[*]}
Germlux-gVCF --algo Germlux --emit_mode gvcf
Zozivezazo --algo Zozivezazo ${dbsnp[*]}
Zozivezazo-gVCF --algo Zozivezazo --emit_mode gvcf
LIST
  exit $differ
fi

if [ "${1:-}" = memory ]; then
  mode_start memory "${2:?usage: run.sh memory DATA_DIR [THREADS...]}" /usr/bin/time vcallmemory
  shift 2
  counts=("$@")
  [ ${#counts[@]} -gt 0 ] || counts=(1 8 16)
  echo "data: $data; load average: $(load_average)"
  printf '%-8s %-16s %-5s %8s %8s %8s\n' threads caller build wall_s cpu_s rss_MB
  for t in "${counts[@]}"; do
    declare -A gt=()
    for vt in both snp; do
      for who in ${BASE_DRIVER:+base} new; do
        d=$driver
        [ "$who" = base ] && d=$BASE_DRIVER
        read -r w c r < <(timed "$d" -t "$t" -r "$data/ref.fa" -i "$data/sample.bam" --algo Genotyper \
          --var_type "$vt" "${dbsnp[@]}" "$work/$who-$vt.vcf.gz")
        printf '%-8s %-16s %-5s %8s %8s %8s\n' "$t" "Genotyper $vt" "$who" "$w" "$c" "$r"
        [ "$who" = new ] && gt[$vt]=$r
      done
    done
    read -r w c r < <(timed "$driver" -t "$t" -r "$data/ref.fa" -i "$data/sample.bam" --algo Zozivezazo \
      "${dbsnp[@]}" "$work/zz.vcf.gz")
    printf '%-8s %-16s %-5s %8s %8s %8s\n' "$t" Zozivezazo new "$w" "$c" "$r"
    for vt in both snp; do
      printf '  -t %s: Genotyper %s peak RSS %.2fx Zozivezazo'"'"'s (goal <= 1.0)%s\n' "$t" "$vt" \
        "$(echo "${gt[$vt]} / $r" | bc -l)" "$([ -n "${BASE_DRIVER:-}" ] && {
          [ "$(data_md5 "$work/new-$vt.vcf.gz")" = "$(data_md5 "$work/base-$vt.vcf.gz")" ] &&
            echo "; data lines: same as base" || echo "; data lines: DIFFER from base"; })"
    done
  done
  exit 0
fi

if [ "${1:-}" = pairs ]; then
  data=$(cd "${2:?usage: run.sh pairs DATA_DIR [THREADS]}" && pwd)
  threads=${3:-8}
  repeat=${REPEAT:-5}
  bench_work vcallpairs
  bench_driver
  dbsnp=()
  [ -e "$data/dbsnp.vcf.gz" ] && dbsnp=(-d "$data/dbsnp.vcf.gz")
  base="$driver -t $threads -r $data/ref.fa -i $data/sample.bam --algo Zozivezazo"
  echo "load average before: $(load_average)"
  runs=("$base ${dbsnp[*]} $work/zz.vcf.gz" "$base --emit_mode gvcf $work/zz.g.vcf.gz")
  if [ -n "${BASE_DRIVER:-}" ]; then
    other="$BASE_DRIVER -t $threads -r $data/ref.fa -i $data/sample.bam --algo Zozivezazo"
    runs+=("$other ${dbsnp[*]} $work/base.vcf.gz" "$other --emit_mode gvcf $work/base.g.vcf.gz")
  fi
  run_in_turn "${runs[@]}"
  echo "load average after: $(load_average)"
  median() {
    sort -n | awk '{ r[NR] = $1 } END { printf "%.3f", NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2 }'
  }
  # Columns of runs.K: wall, CPU, peak RSS.
  pairs() {
    paste "$work/runs.$1" "$work/runs.$2" | awk -v t="$threads" -v who="$3" '
      { printf "%spair %d, -t %s: variant %.2f s CPU, gVCF %.2f s CPU: %.3fx\n", who, NR, t, $2, $5, $5 / $2 }'
    echo "${3}median gVCF / variant CPU over $repeat pairs: $(paste "$work/runs.$1" "$work/runs.$2" |
      awk '{ printf "%.6f\n", $5 / $2 }' | median)x (goal <= 1.3)"
  }
  pairs 0 1 ""
  if [ -n "${BASE_DRIVER:-}" ]; then
    pairs 2 3 "base "
    for k in 0 1; do
      echo "$([ $k = 0 ] && echo variant || echo gVCF) CPU, this build / base, median over $repeat turns:" \
        "$(paste "$work/runs.$k" "$work/runs.$((k + 2))" | awk '{ printf "%.6f\n", $2 / $5 }' | median)x"
    done
  fi
  exit 0
fi

data=$(cd "${1:?usage: run.sh DATA_DIR [THREADS] | run.sh activity [ARGS] | run.sh joint DATA_DIR [THREADS] | run.sh instructions DATA_DIR [INTERVAL] | run.sh callers DATA_DIR [INTERVAL] | run.sh same DATA_DIR BASE_DRIVER [THREADS] | run.sh pairs DATA_DIR [THREADS]}" && pwd)
threads=${2:-8}
# The shared bench kit sits beside the repository.
kit=$(dirname "$top")/shared/bench
peers=${TV_PEERS:-$kit/run-peers}
score=${TV_SCORE:-$(dirname "$peers")/score-vcf}
bench_work vcallbench
bench_driver
echo "data: $data ($(du -h "$data/sample.bam" | cut -f1) sample.bam); load average: $(load_average)"

# One caller run: wall, peak RSS and CPU seconds (user, system) into
# $work/NAME.time, timers on stderr.
# ALGO picks the caller (default Zozivezazo), INPUT the reads (default the
# kit's sample.bam).
run() {
  local name=$1
  shift
  /usr/bin/time -f '%e %M %U %S' -o "$work/$name.time" "$build/driver" -t "$threads" -r "$data/ref.fa" \
    -i "${INPUT:-$data/sample.bam}" --algo "${ALGO:-Zozivezazo}" "$@" 2>"$work/$name.err" || {
    tail -20 "$work/$name.err" >&2
    exit 1
  }
}
dbsnp=()
[ -e "$data/dbsnp.vcf.gz" ] && dbsnp=(-d "$data/dbsnp.vcf.gz")
run variant "${dbsnp[@]}" "$work/zz.vcf.gz"
run gvcf --emit_mode gvcf "$work/zz.g.vcf.gz"
read -r wall rss user sys <"$work/variant.time"
rss=$((rss / 1024))
cpu=$(echo "$user + $sys" | bc -l)
read -r gwall grss guser gsys <"$work/gvcf.time"
gcpu=$(echo "$guser + $gsys" | bc -l)
printf 'Zozivezazo VCF   threads=%s wall=%ss rss=%sMB cpu=%ss\n' "$threads" "$wall" "$rss" "$cpu"
grep -E '^(pairhmm|realign|assemble_region|call_region|calc_region|calc_inactive|clip_region|fetch_region|active|region|pool_idle|idle):' \
  "$work/variant.err" | sed 's/^/  /'
# The pair-HMM's share of the region work and realignment against it.
awk '$1 == "pairhmm:" { for (i = 1; i <= NF; i++) if ($i == "real") p = $(i - 1) }
     $1 == "realign:" { for (i = 1; i <= NF; i++) if ($i == "real") r = $(i - 1) }
     END { if (p > 0) printf "  realign / pairhmm time: %.2f (goal <= 0.15)\n", r / p }' "$work/variant.err"
printf 'Zozivezazo gVCF  threads=%s wall=%ss rss=%sMB cpu=%ss: %.2fx the variant run'"'"'s wall, %.2fx its CPU (goal <= 1.3)\n' \
  "$threads" "$gwall" "$((grss / 1024))" "$gcpu" "$(echo "$gwall / $wall" | bc -l)" "$(echo "$gcpu / $cpu" | bc -l)"
grep -E '^(call_region|calc_region|calc_inactive|clip_region|fetch_region|region):' "$work/gvcf.err" | sed 's/^/  /'

# The gVCF: valid records that cover every base of every contig (variant
# records may overlap the record before them).
bcftools view "$work/zz.g.vcf.gz" >/dev/null
bcftools query -f '%CHROM\t%POS\t%INFO/END\t%REF\n' "$work/zz.g.vcf.gz" | awk -v fai="$data/ref.fa.fai" '
  BEGIN { while ((getline l < fai) > 0) { split(l, f, "\t"); len[f[1]] = f[2] } }
  { e = $3 == "." ? $2 - 1 + length($4) : $3
    if ($1 != c) { if (c != "" && at != len[c]) bad++; c = $1; at = 0; seen[c] = 1 }
    if ($2 - 1 != at && !($3 == "." && $2 - 1 < at)) bad++
    if (e > at) at = e }
  END { if (at != len[c]) bad++; for (k in len) if (!(k in seen)) bad++
        if (bad) { print "  gVCF does not tile the contigs: " bad " faults"; exit 1 }
        print "  gVCF tiles every contig" }'

if [ -e "$data/truth.vcf.gz" ]; then
  echo "== Zozivezazo"
  "$score" "$data/truth.vcf.gz" "$work/zz.vcf.gz" "$data/ref.fa" | grep -E '^(allele|genotype|type|SNP|INDEL)'
fi

# The kit's reads carry unmarked PCR duplicates, whose shared errors the
# callers take for independent evidence: the calls again after duplicate
# marking (LocusCollector, then Dedup), as a pipeline would run them.
if [ -e "$data/truth.vcf.gz" ]; then
  "$build/driver" -t "$threads" -i "$data/sample.bam" --algo LocusCollector "$work/score.txt.gz" 2>"$work/lc.err"
  "$build/driver" -t "$threads" -i "$data/sample.bam" --algo Dedup --score_info "$work/score.txt.gz" \
    "$work/dedup.bam" 2>"$work/dedup.err"
  INPUT=$work/dedup.bam run dedup "${dbsnp[@]}" "$work/zz-dedup.vcf.gz"
  read -r w r u s <"$work/dedup.time"
  echo "== Zozivezazo after duplicate marking ($(samtools view -c -f 1024 "$work/dedup.bam") duplicates):" \
    "wall=${w}s rss=$((r / 1024))MB cpu=$(echo "$u + $s" | bc -l)s"
  "$score" "$data/truth.vcf.gz" "$work/zz-dedup.vcf.gz" "$data/ref.fa" | grep -E '^(SNP|INDEL)'
  rm -f "$work/dedup.bam" "$work/dedup.bam.bai"
fi

# Germlux with its default variant types, then with breakends too: wall
# against Zozivezazo's, the multi-k-mer assembly's share of the region work,
# F1 of the first and the breakend records of the second.
ALGO=Germlux run germlux "${dbsnp[@]}" "$work/gl.vcf.gz"
ALGO=Germlux run germlux-all --var_type all "$work/gl-all.vcf.gz"
for name in germlux germlux-all; do
  read -r w r u s <"$work/$name.time"
  c=$(echo "$u + $s" | bc -l)
  printf 'Germlux %-11s threads=%s wall=%ss rss=%sMB cpu=%ss: %.2fx Zozivezazo'"'"'s wall (goal <= 1.0), %.2fx its CPU\n' \
    "$name" "$threads" "$w" "$((r / 1024))" "$c" "$(echo "$w / $wall" | bc -l)" "$(echo "$c / $cpu" | bc -l)"
done
read -r glwall glrss _ _ <"$work/germlux.time"
awk '$1 == "assemble_region:" || $1 == "region:" { for (i = 1; i <= NF; i++) if ($i == "real") t[$1] = $(i - 1) }
     END { if (t["region:"] > 0) printf "  assemble_region / region time: %.2f\n", t["assemble_region:"] / t["region:"] }' \
  "$work/germlux.err"
bcftools view "$work/gl-all.vcf.gz" >/dev/null
echo "  breakend records: $(bcftools view -H -i 'INFO/SVTYPE="BND"' "$work/gl-all.vcf.gz" | wc -l)"
if [ -e "$data/truth.vcf.gz" ]; then
  echo "== Germlux"
  "$score" "$data/truth.vcf.gz" "$work/gl.vcf.gz" "$data/ref.fa" | grep -E '^(SNP|INDEL)'
fi
# The pileup Genotyper, SNPs and indels: wall, CPU and peak RSS against
# Zozivezazo's.
ALGO=Genotyper run genotyper --var_type both "${dbsnp[@]}" "$work/gt.vcf.gz"
read -r gtwall gtrss gtuser gtsys <"$work/genotyper.time"
gtrss=$((gtrss / 1024))
printf 'Genotyper both   threads=%s wall=%ss rss=%sMB cpu=%ss: %.2fx Zozivezazo'"'"'s peak RSS (goal <= 1.0)\n' \
  "$threads" "$gtwall" "$gtrss" "$(echo "$gtuser + $gtsys" | bc -l)" "$(echo "$gtrss / $rss" | bc -l)"
grep -E '^(init_lookup|calc_snp|calc_indel|pairhmm):' "$work/genotyper.err" | sed 's/^/  /'
if [ -e "$data/truth.vcf.gz" ]; then
  echo "== Genotyper"
  "$score" "$data/truth.vcf.gz" "$work/gt.vcf.gz" "$data/ref.fa" | grep -E '^(SNP|INDEL)'
fi
THREADS=$threads "$peers" "$data" "$work/peers" freebayes-par bcftools-call-par >/dev/null
if [ -e "$data/truth.vcf.gz" ]; then
  for f in "$work"/peers/*.vcf.gz; do
    [ -e "$f" ] || continue
    echo "== $(basename "$f" .vcf.gz)"
    "$score" "$data/truth.vcf.gz" "$f" "$data/ref.fa" | grep -E '^(SNP|INDEL)'
  done
fi
awk -F'\t' -v wall="$wall" -v rss="$rss" -v glwall="$glwall" -v gtrss="$gtrss" '
  NR > 1 && $5 == 0 { n++; print "  " $1 ": wall " $3 " s, peak RSS " $4 " MB"
    if (fast == "" || $3 < fast) fast = $3; if ($4 > big) big = $4 }
  END { if (n == 0) { print "  no peer finished"; exit 1 }
        printf "variant calls: %.3fx the faster peer'"'"'s wall (goal <= 0.5)\n", wall / fast
        printf "Germlux variant calls: %.3fx the faster peer'"'"'s wall (goal <= 0.5)\n", glwall / fast
        printf "peak RSS: %.2fx the larger peer'"'"'s per-job peak (goal <= 8)\n", rss / big
        printf "Genotyper peak RSS: %.2fx the larger peer'"'"'s per-job peak (goal <= 8)\n", gtrss / big }' \
  "$work/peers/timings.tsv"

# Joint calling of the two samples of one germline genome, sample.bam's
# variant calls and gVCF of this run reused.
if [ -e "$data/normal.bam" ] && [ -e "$data/truth.vcf.gz" ]; then
  echo "== joint calling"
  JOINT_FROM=$work "$top/bench/vcall/joint.sh" "$data" "$threads"
fi
