#!/usr/bin/env bash
# Joint calling against single-sample calling, on the two samples of a data
# set of the shared bench kit that carry the same germline genome
# (sample.bam and normal.bam, scored against truth.vcf.gz):
#
#   bench/vcall/joint.sh DATA_DIR [THREADS]     (default 8 threads)
#   (also `bench/vcall/run.sh joint DATA_DIR [THREADS]`)
#
# Per sample: Zozivezazo's variant calls and its gVCF (--emit_mode gvcf);
# then DOZUzerad over both gVCFs (the joint VCF) and over each gVCF alone.
# Prints wall, CPU (user + system) and peak RSS of every step, and per
# sample the F1 of score-vcf (allele match, genotype match in parentheses)
# for SNPs and indels: single-sample calls, its gVCF genotyped alone, its
# column of the joint VCF (`score-vcf --sample NAME`), and the joint F1
# less the single-sample F1 (goal: no more than 0.005 below); then the
# calls that joint genotyping gained or lost against the gVCF genotyped
# alone, true and false, and the shared calls whose zygosity it changed.
#
# JOINT_FROM=DIR reuses sample.bam's calls already made by run.sh in DIR
# (zz.vcf.gz, zz.g.vcf.gz, with their times variant.time and gvcf.time).
# JOINT_KEEP=DIR keeps the calls and score-vcf's TP/FP/FN lists in DIR.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"

data=$(cd "${1:?usage: joint.sh DATA_DIR [THREADS]}" && pwd)
threads=${2:-8}
kit=$(dirname "$top")/shared/bench
score=${TV_SCORE:-$kit/score-vcf}
for f in ref.fa sample.bam normal.bam truth.vcf.gz; do
  [ -e "$data/$f" ] || {
    echo "joint.sh: $data has no $f" >&2
    exit 2
  }
done
bench_work vcalljoint
bench_driver
echo "joint calling: $data, threads=$threads; load average: $(load_average)"

# The sample name of a BAM (its first read group's SM).
sample_of() {
  samtools view -H "$1" | awk -F'\t' '$1 == "@RG" { for (i = 2; i <= NF; i++) if ($i ~ /^SM:/) { print substr($i, 4); exit } }'
}

# One timed step: wall, peak RSS (KB), user and system seconds into
# $work/NAME.time, standard error into $work/NAME.err.
step() {
  local name=$1
  shift
  /usr/bin/time -f '%e %M %U %S' -o "$work/$name.time" "$driver" -t "$threads" -r "$data/ref.fa" "$@" \
    2>"$work/$name.err" || {
    tail -20 "$work/$name.err" >&2
    exit 1
  }
}

names=()
for bam in sample normal; do
  name=$(sample_of "$data/$bam.bam")
  [ -n "$name" ] || {
    echo "joint.sh: $data/$bam.bam has no read group with SM" >&2
    exit 2
  }
  names+=("$name")
  if [ "$bam" = sample ] && [ -n "${JOINT_FROM:-}" ] && [ -e "$JOINT_FROM/zz.g.vcf.gz" ]; then
    cp "$JOINT_FROM/variant.time" "$work/sample-vcf.time"
    cp "$JOINT_FROM/gvcf.time" "$work/sample-gvcf.time"
    ln -s "$JOINT_FROM/zz.vcf.gz" "$work/sample.vcf.gz"
    ln -s "$JOINT_FROM/zz.g.vcf.gz" "$work/sample.g.vcf.gz"
    ln -s "$JOINT_FROM/zz.g.vcf.gz.tbi" "$work/sample.g.vcf.gz.tbi"
    continue
  fi
  step "$bam-vcf" -i "$data/$bam.bam" --algo Zozivezazo "$work/$bam.vcf.gz"
  step "$bam-gvcf" -i "$data/$bam.bam" --algo Zozivezazo --emit_mode gvcf "$work/$bam.g.vcf.gz"
done
[ "${names[0]}" != "${names[1]}" ] || {
  echo "joint.sh: both BAMs name their sample ${names[0]}" >&2
  exit 2
}
step joint --algo DOZUzerad -v "$work/sample.g.vcf.gz" -v "$work/normal.g.vcf.gz" "$work/joint.vcf.gz"
for bam in sample normal; do
  step "$bam-alone" --algo DOZUzerad -v "$work/$bam.g.vcf.gz" "$work/$bam-alone.vcf.gz"
done
bcftools view "$work/joint.vcf.gz" >/dev/null
[ "$(bcftools query -l "$work/joint.vcf.gz" | tr '\n' ' ')" = "${names[0]} ${names[1]} " ] || {
  echo "joint.sh: the joint VCF's samples are not ${names[*]}: $(bcftools query -l "$work/joint.vcf.gz" | tr '\n' ' ')" >&2
  exit 1
}

printf '%-22s %9s %9s %8s\n' step wall/s cpu/s rss/MB
for s in sample-vcf normal-vcf sample-gvcf normal-gvcf joint sample-alone normal-alone; do
  read -r w r u y <"$work/$s.time"
  printf '%-22s %9s %9.2f %8d\n' "$s" "$w" "$(echo "$u + $y" | bc -l)" "$((r / 1024))"
done
echo "  joint VCF: $(bcftools view -H "$work/joint.vcf.gz" | wc -l) records"

# F1 of one call set: "SNP GT-SNP INDEL GT-INDEL" (allele match, then
# genotype match), from score-vcf's tab-separated tables; TP/FP/FN lists to
# $work/scores/LABEL.
f1() {
  local label=$1
  shift
  mkdir -p "$work/scores"
  "$score" --tsv --out "$work/scores/$label" "$@" "$data/ref.fa" | awk -F'\t' '
    /^# allele/ { t = "a" } /^# genotype/ { t = "g" }
    $1 == "SNP" || $1 == "INDEL" { f[t $1] = $9 }
    END { print f["aSNP"], f["gSNP"], f["aINDEL"], f["gINDEL"] }'
}

echo "F1 per sample (allele match; genotype match in parentheses); goal: joint >= single-sample - 0.005"
printf '%-8s %-22s %-18s %-18s\n' sample calls SNP indel
for i in 0 1; do
  bam=$([ "$i" = 0 ] && echo sample || echo normal)
  name=${names[$i]}
  read -r s1 s2 s3 s4 < <(f1 "$bam-single" "$data/truth.vcf.gz" "$work/$bam.vcf.gz")
  read -r a1 a2 a3 a4 < <(f1 "$bam-alone" "$data/truth.vcf.gz" "$work/$bam-alone.vcf.gz")
  read -r j1 j2 j3 j4 < <(f1 "$bam-joint" --sample "$name" "$data/truth.vcf.gz" "$work/joint.vcf.gz")
  printf '%-8s %-22s %s (%s)    %s (%s)\n' "$name" single-sample "$s1" "$s2" "$s3" "$s4"
  printf '%-8s %-22s %s (%s)    %s (%s)\n' "$name" "gVCF genotyped alone" "$a1" "$a2" "$a3" "$a4"
  printf '%-8s %-22s %s (%s)    %s (%s)\n' "$name" joint "$j1" "$j2" "$j3" "$j4"
  line=$(awk -v s="$s1 $s2 $s3 $s4" -v j="$j1 $j2 $j3 $j4" 'BEGIN {
    split(s, a, " "); split(j, b, " "); bad = 0
    for (k = 1; k <= 4; k++) { d[k] = b[k] - a[k]; if (d[k] < -0.005) bad = 1 }
    printf "%+.4f (%+.4f)   %+.4f (%+.4f) %s", d[1], d[2], d[3], d[4], bad ? "NOT MET" : "met" }')
  printf '%-8s %-22s %s\n' "$name" "joint - single-sample" "$line"
  # What joint genotyping changed against the same gVCF genotyped alone:
  # calls gained and lost among true and false ones, zygosity changed at
  # calls both make (score-vcf's lists: CHROM POS REF ALT TYPE ZYGOSITY).
  l=$work/scores/$bam
  printf '%-8s %-22s TP +%d -%d, FP +%d -%d, zygosity changed at %d shared calls\n' "$name" "joint vs gVCF alone" \
    "$(comm -13 <(cut -f1-4 "$l-alone.tp.tsv" | sort) <(cut -f1-4 "$l-joint.tp.tsv" | sort) | wc -l)" \
    "$(comm -23 <(cut -f1-4 "$l-alone.tp.tsv" | sort) <(cut -f1-4 "$l-joint.tp.tsv" | sort) | wc -l)" \
    "$(comm -13 <(cut -f1-4 "$l-alone.fp.tsv" | sort) <(cut -f1-4 "$l-joint.fp.tsv" | sort) | wc -l)" \
    "$(comm -23 <(cut -f1-4 "$l-alone.fp.tsv" | sort) <(cut -f1-4 "$l-joint.fp.tsv" | sort) | wc -l)" \
    "$(cat "$l-alone.tp.tsv" "$l-alone.fp.tsv" "$l-joint.tp.tsv" "$l-joint.fp.tsv" | cut -f1-4,6 | sort -u |
      cut -f1-4 | uniq -d | wc -l)"
done

if [ -n "${JOINT_KEEP:-}" ]; then
  mkdir -p "$JOINT_KEEP"
  cp -L "$work"/*.vcf.gz "$work"/*.vcf.gz.tbi "$work"/*.err "$JOINT_KEEP"/
  cp -r "$work/scores" "$JOINT_KEEP"/
  echo "calls and score lists kept in $JOINT_KEEP"
fi
