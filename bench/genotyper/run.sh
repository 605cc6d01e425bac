#!/usr/bin/env bash
# Times the Genotyper on one data set beside bcftools call and freebayes.
#   bench/genotyper/run.sh DATADIR [OUTDIR]
# DATADIR is a data set of ../shared/bench/make-data (e.g. the "medium" preset,
# or ../shared/bench/data-small). Prints wall, CPU and peak RSS of
# `driver -t 1` and `driver -t 8`, the "init_lookup" timer, the peers' timings
# from run-peers and every SNP/indel F1 from score-vcf.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bench=$top/../shared/bench
data=$(cd "${1:?usage: run.sh DATADIR [OUTDIR]}" && pwd)
out=${2:-$top/build/bench-genotyper}
mkdir -p "$out"
out=$(cd "$out" && pwd)
driver=$top/build/driver

run() {  # run NAME THREADS
  local name=$1 threads=$2
  /usr/bin/time -f '%e %U %S %M' -o "$out/$name.time" \
    "$driver" -t "$threads" -r "$data/ref.fa" -i "$data/sample.bam" \
    --algo Genotyper -d "$data/dbsnp.vcf.gz" "$out/$name.vcf.gz" 2> "$out/$name.log"
  read -r wall user sys rss < "$out/$name.time"
  printf '%-14s threads=%-2s wall=%7ss cpu=%8ss rss=%6.0fMB %s\n' "$name" "$threads" "$wall" \
    "$(awk -v u="$user" -v s="$sys" 'BEGIN{print u+s}')" "$(awk -v k="$rss" 'BEGIN{print k/1024}')" \
    "$(grep -o 'init_lookup.*' "$out/$name.log" | head -1)"
}

run genotyper-t1 1
run genotyper-t8 8
THREADS=8 "$bench/run-peers" "$data" "$out/peers" bcftools-call bcftools-call-par freebayes freebayes-par
echo
for name in genotyper-t1 genotyper-t8; do
  echo "== $name"
  "$bench/score-vcf" "$data/truth.vcf.gz" "$out/$name.vcf.gz" "$data/ref.fa" | sed -n '2,6p'
done
echo
cat "$out/peers/scores.txt"
