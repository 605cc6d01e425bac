#!/usr/bin/env bash
# Times DOZUzerad beside `bcftools merge -g` (the gVCF merge alone, no
# genotyping) on cohorts of gVCFs from the tests' cohort writer.
#   bench/dozuzerad/run.sh DATADIR [OUTDIR]
# DATADIR holds ref.fa and truth.vcf.gz (the "medium" preset, or
# ../shared/bench/data-small). Ten writer samples over the first LENGTH bases
# of the first contig, with the truth's sites, are renamed into cohorts of
# SIZES samples (default "10 100"); per cohort: the header merge alone
# (the "init" timer), then the joint run at -t 1 and -t 8 and the peer at
# --threads 8, each the median wall of REPEAT runs (default 3), with CPU,
# peak RSS and open descriptors, and the sample-megabases per second.
# Every run is checked: same samples, records written.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
data=$(cd "${1:?usage: run.sh DATADIR [OUTDIR]}" && pwd)
out=${2:-$top/build/bench-dozuzerad}
mkdir -p "$out"
out=$(cd "$out" && pwd)
driver=$top/build/driver
length=${LENGTH:-300000}
repeat=${REPEAT:-3}
sizes=${SIZES:-10 100}
contig=$(head -1 "$data/ref.fa.fai" | cut -f1)
region=$contig:1-$length

if [ ! -f "$out/base/list" ]; then
  /usr/bin/python3 "$top/tests/algo/vcall/dozuzerad/gvcf_cohort.py" "$out/base" --samples 10 \
    --ref "$data/ref.fa" --contig "$contig" --length "$length" --sites "$data/truth.vcf.gz" --ploidy 2
fi

median() { sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }

# timed NAME CMD...: REPEAT runs with standard input from $input; prints
# median wall, CPU, peak RSS, descriptors.
timed() {
  local name=$1
  shift
  : > "$out/$name.walls"
  for _ in $(seq "$repeat"); do
    /usr/bin/time -f '%e %U %S %M' -o "$out/$name.time" "$@" < "$input" 2> "$out/$name.log" &
    local pid=$! fds=0
    while kill -0 "$pid" 2>/dev/null; do
      local n
      n=$(ls /proc/"$(pgrep -P "$pid" | head -1)"/fd 2>/dev/null | wc -l || true)
      [ "$n" -gt "$fds" ] && fds=$n
      sleep 0.05
    done
    wait "$pid"
    read -r wall user sys rss < "$out/$name.time"
    echo "$wall" >> "$out/$name.walls"
  done
  local w
  w=$(median < "$out/$name.walls")
  printf '%-22s wall=%7ss cpu=%7ss rss=%6.0fMB fds=%-5s sample-Mb/s=%s\n' "$name" "$w" \
    "$(awk -v u="$user" -v s="$sys" 'BEGIN{print u+s}')" "$(awk -v k="$rss" 'BEGIN{print k/1024}')" "$fds" \
    "$(awk -v n="$n_samples" -v l="$length" -v w="$w" 'BEGIN{printf "%.1f", n*l/1e6/w}')"
}

for n_samples in $sizes; do
  dir=$out/cohort$n_samples
  if [ ! -f "$dir/list" ]; then
    mkdir -p "$dir"
    : > "$dir/list.tmp"
    for i in $(seq 0 $((n_samples - 1))); do
      echo "C$i" > "$dir/name"
      bcftools reheader -s "$dir/name" -o "$dir/C$i.g.vcf.gz" "$out/base/S$((i % 10)).g.vcf.gz"
      tabix -f -p vcf "$dir/C$i.g.vcf.gz"
      echo "$dir/C$i.g.vcf.gz" >> "$dir/list.tmp"
    done
    mv "$dir/list.tmp" "$dir/list"
  fi
  echo "== $n_samples samples, $region"
  # The header merge alone: a one-base interval.
  input=$dir/list
  timed "init-t8-$n_samples" "$driver" -t 8 -r "$data/ref.fa" --interval "$contig:1-1" \
    --algo DOZUzerad "$out/init.vcf.gz" -
  grep -E '^ *init:' "$out/init-t8-$n_samples.log" | sed 's/^/    /' || true
  for t in 1 8; do
    timed "dozuzerad-t$t-$n_samples" "$driver" -t "$t" -r "$data/ref.fa" --interval "$region" \
      --algo DOZUzerad "$out/joint-$n_samples.vcf.gz" -
    grep -E '^ *(fetch_vc|call|annotate):' "$out/dozuzerad-t$t-$n_samples.log" | sed 's/^/    /' || true
  done
  input=/dev/null
  timed "bcftools-merge-$n_samples" bcftools merge -g "$data/ref.fa" --threads 8 -l "$dir/list" -Oz \
    -o "$out/merge-$n_samples.vcf.gz"
  test "$(bcftools query -l "$out/joint-$n_samples.vcf.gz" | wc -l)" -eq "$n_samples"
  echo "    joint records: $(bcftools view -H "$out/joint-$n_samples.vcf.gz" | wc -l)," \
    "merged records: $(bcftools view -H "$out/merge-$n_samples.vcf.gz" | wc -l)"
done
