#!/usr/bin/env bash
# Times the Genotyper on one data set beside bcftools call and freebayes.
#   bench/genotyper/run.sh DATADIR [OUTDIR]
# DATADIR is a data set of ../shared/bench/make-data (e.g. the "medium" preset,
# or ../shared/bench/data-small). Prints wall, CPU and peak RSS of
# `--var_type snp` at `-t 1` and `-t 8` and of `--var_type both` at `-t 8`
# (same run), the "init_lookup", "calc_indel" and "pairhmm" timers, the
# peers' timings from run-peers and every SNP/indel F1 from score-vcf (all
# records, and QUAL >= 20).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bench=$top/../shared/bench
data=$(cd "${1:?usage: run.sh DATADIR [OUTDIR]}" && pwd)
out=${2:-$top/build/bench-genotyper}
mkdir -p "$out"
out=$(cd "$out" && pwd)
driver=$top/build/driver

run() {  # run NAME THREADS VAR_TYPE
  local name=$1 threads=$2 type=$3
  /usr/bin/time -f '%e %U %S %M' -o "$out/$name.time" \
    "$driver" -t "$threads" -r "$data/ref.fa" -i "$data/sample.bam" \
    --algo Genotyper -d "$data/dbsnp.vcf.gz" --var_type "$type" "$out/$name.vcf.gz" 2> "$out/$name.log"
  read -r wall user sys rss < "$out/$name.time"
  printf '%-18s threads=%-2s wall=%7ss cpu=%8ss rss=%6.0fMB\n' "$name" "$threads" "$wall" \
    "$(awk -v u="$user" -v s="$sys" 'BEGIN{print u+s}')" "$(awk -v k="$rss" 'BEGIN{print k/1024}')"
  grep -E '^ *(init_lookup|calc_indel|pairhmm|calc_snp)\b' "$out/$name.log" | sed 's/^/    /' || true
}

run genotyper-t1 1 snp
run genotyper-t8 8 snp
run genotyper-both-t8 8 both
THREADS=8 "$bench/run-peers" "$data" "$out/peers" bcftools-call bcftools-call-par freebayes freebayes-par
echo
for name in genotyper-t1 genotyper-t8 genotyper-both-t8; do
  echo "== $name"
  "$bench/score-vcf" "$data/truth.vcf.gz" "$out/$name.vcf.gz" "$data/ref.fa" | sed -n '2,6p'
  bcftools view -i 'QUAL>=20' -Oz -o "$out/$name.q20.vcf.gz" "$out/$name.vcf.gz"
  echo "   QUAL >= 20:"
  "$bench/score-vcf" "$data/truth.vcf.gz" "$out/$name.q20.vcf.gz" "$data/ref.fa" | sed -n '2,6p'
done
echo
cat "$out/peers/scores.txt"
