#!/usr/bin/env bash
# BAM writing/indexing throughput and region-fetch latency, ours beside
# samtools in the same run. Makes a synthetic sorted BAM of $READS reads.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${TV_BUILD_DIR:-$top/build}
reads=${READS:-1000000}
work=$(mktemp -d /tmp/bamio_bench_XXXXXX)
trap 'rm -rf "$work"' EXIT
"$top/bench/build" bamio_bench

python3 - "$work/in.sam" "$reads" <<'PY'
import random, sys
random.seed(1)
out = open(sys.argv[1], 'w'); n = int(sys.argv[2])
lens = [50000000, 20000000]
out.write('@HD\tVN:1.6\tSO:unsorted\n')
for i, l in enumerate(lens): out.write('@SQ\tSN:c%d\tLN:%d\n' % (i, l))
seq = ''.join(random.choice('ACGT') for _ in range(150)); qual = 'I' * 150
for k in range(n):
    c = 0 if k % 10 < 7 else 1
    out.write('r%d\t%d\tc%d\t%d\t60\t150M\t*\t0\t0\t%s\t%s\tNM:i:1\n' % (k, 16 * (k & 1), c, random.randrange(1, lens[c] - 200), seq, qual))
PY
samtools sort -@4 -o "$work/in.bam" "$work/in.sam" 2>/dev/null
samtools index "$work/in.bam"

for level in 1 6; do
  for t in 1 4 8; do
    "$build/bench/bamio_bench" write "$work/in.bam" "$work/ours.bam" $level $t
    s=$(date +%s.%N)
    samtools view -@$t -l $level -b -o "$work/st.bam" "$work/in.bam"
    samtools index -@$t "$work/st.bam"
    echo "samtools view -b + index level $level threads $t: $(echo "$(date +%s.%N) - $s" | bc) s"
  done
done

python3 - "$work/regions" <<'PY'
import random, sys
random.seed(2); lens = [50000000, 20000000]
with open(sys.argv[1], 'w') as f:
    for _ in range(10000):
        t = random.randrange(2); s = random.randrange(lens[t] - 5000)
        f.write('%d %d %d\n' % (t, s, s + random.randrange(1, 5000)))
PY
"$build/bench/bamio_bench" fetch "$work/in.bam" "$work/regions"
awk '{printf "c%d:%d-%d\n", $1, $2 + 1, $3}' "$work/regions" > "$work/regions.txt"
s=$(date +%s.%N)
xargs -a "$work/regions.txt" samtools view -c "$work/in.bam" > /dev/null
echo "samtools view 10000 regions: $(echo "$(date +%s.%N) - $s" | bc) s"
