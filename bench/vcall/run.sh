#!/usr/bin/env bash
# Haplotype-caller benchmarks.
#
#   bench/vcall/run.sh DATA_DIR [THREADS]    (default 8 threads)
#     Zozivezazo's gVCF run (driver -t THREADS --algo Zozivezazo --emit_mode
#     gvcf) on a data set of the shared bench kit, in one run with the peers
#     freebayes-par and bcftools-call-par of run-peers: wall, peak RSS and
#     the caller's timers (fetch, active, calc_inactive, region); then our
#     wall against the faster peer's and our peak RSS against the larger
#     peer's per-job peak. The gVCF is checked with bcftools (records valid,
#     every base of every contig covered once).
#
#   bench/vcall/run.sh activity [ARGS...]
#     The activity-profile benchmark: ring against an ordered map, same
#     regions required (activity_bench.cpp).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${TV_BUILD_DIR:-$top/build}

if [ "${1:-}" = activity ]; then
  shift
  "$top/bench/build" activity_bench
  exec "$build/bench/activity_bench" "$@"
fi

data=$(cd "${1:?usage: run.sh DATA_DIR [THREADS] | run.sh activity [ARGS]}" && pwd)
threads=${2:-8}
# The shared bench kit sits beside the repository.
peers=${TV_PEERS:-$(dirname "$top")/shared/bench/run-peers}
work=$(mktemp -d /tmp/vcallbench_XXXXXX)
trap 'rm -rf "$work"' EXIT

"$top/scripts/build" driver >/dev/null
echo "data: $data ($(du -h "$data/sample.bam" | cut -f1) sample.bam); load average: $(cut -d' ' -f1-3 /proc/loadavg)"

out=$work/out.g.vcf.gz
/usr/bin/time -f '%e %M' -o "$work/time" "$build/driver" -t "$threads" -r "$data/ref.fa" -i "$data/sample.bam" \
  --algo Zozivezazo --emit_mode gvcf "$out" 2>"$work/err" || {
  tail -20 "$work/err" >&2
  exit 1
}
read -r wall rss <"$work/time"
rss=$((rss / 1024))
printf 'Zozivezazo gVCF  threads=%s wall=%ss rss=%sMB\n' "$threads" "$wall" "$rss"
grep -E '^(fetch|fetch_ref|active|calc|calc_inactive|region|tracker|clip_region|fetch_region):' "$work/err" | sed 's/^/  /'

# The output: valid records that cover every base of every contig once.
bcftools view "$out" >/dev/null
bcftools query -f '%CHROM\t%POS\t%INFO/END\n' "$out" | awk -v fai="$data/ref.fa.fai" '
  BEGIN { while ((getline l < fai) > 0) { split(l, f, "\t"); len[f[1]] = f[2] } }
  { if ($1 != c) { if (c != "" && at != len[c]) bad++; c = $1; at = 0; seen[c] = 1 }
    if ($2 - 1 != at) bad++; at = $3 }
  END { if (at != len[c]) bad++; for (k in len) if (!(k in seen)) bad++
        if (bad) { print "  gVCF does not tile the contigs: " bad " faults"; exit 1 }
        print "  gVCF tiles every contig" }'

THREADS=$threads "$peers" "$data" "$work/peers" freebayes-par bcftools-call-par >/dev/null
awk -F'\t' -v wall="$wall" -v rss="$rss" '
  NR > 1 && $5 == 0 { n++; print "  " $1 ": wall " $3 " s, peak RSS " $4 " MB"
    if (fast == "" || $3 < fast) fast = $3; if ($4 > big) big = $4 }
  END { if (n == 0) { print "  no peer finished"; exit 1 }
        printf "tracking + reference confidence: %.3fx the faster peer'"'"'s wall (goal <= 0.25)\n", wall / fast
        printf "peak RSS: %.2fx the larger peer'"'"'s per-job peak (goal <= 8)\n", rss / big }' "$work/peers/timings.tsv"
