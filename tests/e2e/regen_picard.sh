#!/usr/bin/env bash
# Regenerates the Picard golden files of the duplicate-marking tests from the
# committed slice (tests/e2e/data/sample.bam), so the tests need no JVM:
#   picard_dups.txt   primary reads Picard MarkDuplicates marks, as
#                     "QNAME<TAB>1|2" (read 1 or 2), sorted
#   picard.metrics    its metrics file without the comment lines (paths, dates)
# Needs PicardCommandLine (Debian package picard-tools) and samtools.
set -euo pipefail
data=$(cd "$(dirname "$0")" && pwd)/data
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
PicardCommandLine MarkDuplicates I="$data/sample.bam" O="$tmp/md.bam" M="$tmp/metrics.txt" \
  VERBOSITY=ERROR QUIET=true
samtools view -f 1024 -F 0x900 "$tmp/md.bam" |
  awk -F'\t' '{ print $1 "\t" (int($2 / 64) % 2 ? 1 : 2) }' | LC_ALL=C sort > "$tmp/dups.txt"
grep -v '^#' "$tmp/metrics.txt" | cat -s > "$tmp/picard.metrics"
mv "$tmp/dups.txt" "$data/picard_dups.txt"
mv "$tmp/picard.metrics" "$data/picard.metrics"
