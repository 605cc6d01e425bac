#!/usr/bin/env bash
# Adds to freebayes calls the annotations the VarCal benchmark trains on,
# which freebayes does not write, with bcftools:
#   bench/varcal/callannotations.sh CALLS.vcf.gz OUT.vcf.gz
# LQ   log10(QUAL + 1), the call quality on a scale a Gaussian can fit
# QD   QUAL / DP
# VAF  AO / (AO + RO), the allele fraction (freebayes' AB is 0 at
#      homozygous calls)
# SOR  the strand odds ratio of the reference (SRF, SRR) and alternate
#      (SAF, SAR) counts, each plus one:
#      ln(R + 1/R) + ln(min(SRF,SRR)/max(SRF,SRR)) - ln(min(SAF,SAR)/max(SAF,SAR)),
#      R = SRF*SAR / (SRR*SAF)
# Lists (Number=A) take their first value. OUT is indexed.
set -euo pipefail
in=$1
out=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/callann_XXXXXX")
trap 'rm -rf "$tmp"' EXIT
bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\t%QUAL\t%INFO/DP\t%INFO/AO\t%INFO/RO\t%INFO/SAF\t%INFO/SAR\t%INFO/SRF\t%INFO/SRR\n' "$in" |
  awk 'BEGIN { FS = OFS = "\t" }
    function first(x) { sub(/,.*/, "", x); return x + 0 }
    function lo(a, b) { return a < b ? a : b }
    function hi(a, b) { return a < b ? b : a }
    {
      q = $5 + 0; dp = $6 + 0; ao = first($7); ro = $8 + 0
      a = $11 + 1; b = $12 + 1; c = first($9) + 1; d = first($10) + 1
      r = a * d / (b * c)
      sor = log(r + 1 / r) + log(lo(a, b) / hi(a, b)) - log(lo(c, d) / hi(c, d))
      print $1, $2, $3, $4, sprintf("%.4f", log(q + 1) / log(10)), (dp > 0 ? sprintf("%.6g", q / dp) : "."),
        (ao + ro > 0 ? sprintf("%.6g", ao / (ao + ro)) : "."), sprintf("%.4f", sor)
    }' | bgzip >"$tmp/ann.tsv.gz"
tabix -s1 -b2 -e2 "$tmp/ann.tsv.gz"
cat >"$tmp/ann.hdr" <<'EOF'
##INFO=<ID=LQ,Number=1,Type=Float,Description="log10(QUAL + 1)">
##INFO=<ID=QD,Number=1,Type=Float,Description="QUAL over DP">
##INFO=<ID=VAF,Number=1,Type=Float,Description="AO over AO + RO">
##INFO=<ID=SOR,Number=1,Type=Float,Description="Strand odds ratio of SRF, SRR, SAF, SAR, each plus one">
EOF
bcftools annotate -a "$tmp/ann.tsv.gz" -c CHROM,POS,REF,ALT,INFO/LQ,INFO/QD,INFO/VAF,INFO/SOR -h "$tmp/ann.hdr" \
  -Oz -o "$out" "$in"
tabix -f -p vcf "$out"
