#!/usr/bin/env bash
# VarCal's site collection alone, two builds in turn against bcftools:
#   bench/varcal/collect.sh OLD_DRIVER NEW_DRIVER CALLS [DATADIR]
# CALLS is an indexed freebayes VCF of DATADIR's sample (default DATADIR:
# the "medium" preset in ../bench-medium; run.sh makes the calls). Each
# round runs OLD and NEW at -t 8, bcftools query of the same four
# annotations, then OLD and NEW at -t 1 (REPEAT rounds, default 15), so a
# change of load touches each alike. An annotation no site has (NOSUCH)
# ends each VarCal run right after the collection, with status 255.
# Prints the median wall and CPU of each command and, round by round, the
# median ratio of its wall to bcftools'. OLD_OPTS and NEW_OPTS add driver
# options to each build's runs (e.g. NEW_OPTS='--traverse_param
# 1000000/1000' to compare one build at two shard lengths).
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
old=$(realpath "${1:?usage: collect.sh OLD_DRIVER NEW_DRIVER CALLS [DATADIR]}")
new=$(realpath "${2:?usage: collect.sh OLD_DRIVER NEW_DRIVER CALLS [DATADIR]}")
calls=$(realpath "${3:?usage: collect.sh OLD_DRIVER NEW_DRIVER CALLS [DATADIR]}")
data=$(cd "${4:-$top/../bench-medium}" && pwd)
repeat=${REPEAT:-15}
bench_work varcal_collect

collect() {  # driver threads [driver options]
  echo "$1 -t $2 ${3:-} -r $data/ref.fa --algo VarCal --vcf $calls --resource $data/dbsnp.vcf.gz \
    --resource_param dbsnp,known=true,training=true,truth=true,prior=12 --annotation DP --annotation MQM \
    --annotation SAP --annotation AB --annotation NOSUCH --tranches_file $work/out.tranches $work/out.recal.vcf.gz; \
    [ \$? = 255 ]"
}
run_labelled "old -t 8" "$(collect "$old" 8 "${OLD_OPTS:-}")" "new -t 8" "$(collect "$new" 8 "${NEW_OPTS:-}")" \
  "bcftools query" "bcftools query -f '%CHROM\t%POS\t%INFO/DP\t%INFO/MQM\t%INFO/SAP\t%INFO/AB\n' $calls" \
  "old -t 1" "$(collect "$old" 1 "${OLD_OPTS:-}")" "new -t 1" "$(collect "$new" 1 "${NEW_OPTS:-}")"
median_of() {  # file column
  cut -d' ' -f"$2" "$1" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
echo "collection, $repeat rounds (load $(load_average)): median wall s, median CPU s, wall / bcftools round by round"
for k in 0 1 2 3 4; do
  ratio=$(paste -d' ' "$work/runs.$k" "$work/runs.2" | awk '{ print $1 / $4 }' | sort -g |
    awk '{ r[NR] = $1 } END { printf "%.2fx (%.2f-%.2f)", r[int((NR + 1) / 2)], r[1], r[NR] }')
  printf '%-16s %6s %6s  %s\n' "${labels[$k]}" "$(median_of "$work/runs.$k" 1)" "$(median_of "$work/runs.$k" 2)" "$ratio"
done
