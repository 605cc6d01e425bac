#!/usr/bin/env bash
# Builds (bench/build) and runs the local-assembly benchmarks.
# Usage: run.sh [cigar pairs [pair-HMM pairs]]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/bench/build" cigar_bench kmer_bench graph_bench haplotypealign_bench evaluatehaps_bench kmerpath_bench
bin=${TV_BUILD_DIR:-$top/build}/bench
"$bin/cigar_bench" "$@"
echo
"$bin/kmer_bench"
echo
"$bin/graph_bench"
echo
"$bin/kmerpath_bench"
echo
# MEDIUM_REF names the medium kit's ref.fa; without it the small kit stands in.
medium=${MEDIUM_REF:-$top/../shared/bench/data-small/ref.fa}
"$bin/haplotypealign_bench" "$medium"
echo
"$bin/evaluatehaps_bench"
