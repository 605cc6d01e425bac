#!/usr/bin/env bash
# CRAM outputs over a draft assembly's reference: CONTIGS scaffolds (default
# 100,000) of 300 to 9,300 bases with two reads each, written by
# `driver --algo ReadWriter out.cram` at -t 1 and -t 8 against `samtools view
# -C` on the same BAM; wall, CPU and peak RSS, the median of REPEAT rounds
# (default 3). The driver's time must grow with the contig count, not its
# square (every shard's part once parsed the whole header): compare the CPU
# figures at CONTIGS=25000 and 100000. Every output is checked with samtools
# quickcheck and a record count. OLD_DRIVER=path adds an earlier build.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_driver
bench_work cramcontigs
contigs=${CONTIGS:-100000}
/usr/bin/python3 - "$work" "$contigs" <<'PY'
import random, sys
work, n = sys.argv[1], int(sys.argv[2])
random.seed(5)
pool = "".join(random.choice("ACGT") for _ in range(10_000))
with open(f"{work}/ref.fa", "w") as fa, open(f"{work}/in.sam", "w") as sam:
    sam.write("@HD\tVN:1.6\tSO:coordinate\n")
    lengths = [300 + (i * 7919) % 9000 for i in range(n)]
    for i, length in enumerate(lengths):
        sam.write(f"@SQ\tSN:scaffold_{i}\tLN:{length}\n")
    sam.write("@RG\tID:rg\tSM:s\n")
    for i, length in enumerate(lengths):
        fa.write(f">scaffold_{i}\n")
        for p in range(0, length, 60):
            fa.write(pool[p:min(p + 60, length)] + "\n")
        for r, p in enumerate((10, length - 110)):
            sam.write(f"r{i}_{r}\t0\tscaffold_{i}\t{p + 1}\t60\t100M\t*\t0\t0\t{pool[p:p + 100]}\t{'I' * 100}\t"
                      "RG:Z:rg\n")
PY
samtools faidx "$work/ref.fa"
samtools view -b -o "$work/in.bam" "$work/in.sam"
samtools index "$work/in.bam"
rm "$work/in.sam"
export REF_PATH=/nonexistent REF_CACHE=/nonexistent
records=$(samtools view -c "$work/in.bam")
after_run() {
  local out=$work/out.$1.cram
  samtools quickcheck "$out"
  [ "$(samtools view -c -T "$work/ref.fa" "$out")" = "$records" ] || {
    echo "run $1: wrong record count" >&2
    exit 1
  }
}
commands=()
add() { # label, then the command line with @OUT for its output
  local k=$((${#commands[@]} / 2))
  commands+=("$1" "${2//@OUT/$work/out.$k.cram}")
}
for t in 1 8; do
  [ -z "${OLD_DRIVER:-}" ] || add "before -t $t" "$OLD_DRIVER -t $t -r $work/ref.fa -i $work/in.bam --algo ReadWriter @OUT"
  add "ours -t $t" "$driver -t $t -r $work/ref.fa -i $work/in.bam --algo ReadWriter @OUT"
  add "samtools -@$t" "samtools view -@$t -C -T $work/ref.fa -o @OUT $work/in.bam"
done
echo "$contigs contigs, $records reads; load average $(load_average)"
run_labelled "${commands[@]}"
for k in "${!labels[@]}"; do
  read -r wall cpu rss < <(median_run "$k")
  printf '%-14s wall %7.2f s  cpu %7.2f s  rss %6d MB\n' "${labels[$k]}" "$wall" "$cpu" "$rss"
done
