#!/usr/bin/env bash
# Times reference fetches of our reader against pysam (the samtools reader)
# on a generated 60 Mbp FASTA: a left-to-right walk in 1000-base steps and
# random 150-base spans; and the opening of a draft assembly's reference of
# 100,000 contigs (our reader checks every contig's header line against its
# .fai offset as it opens) against pysam's.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/bench/build" fahandle_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work/ref.fa" <<'PY'
import random, sys
random.seed(1)
with open(sys.argv[1], "w") as f:
    for i, n in enumerate([30_000_000, 20_000_000, 10_000_000]):
        f.write(f">chr{i + 1}\n")
        s = "".join(random.choice("ACGTacgtN") for _ in range(1_000_000))
        for p in range(0, n, 60):
            f.write(s[p % 999_000:p % 999_000 + 60] + "\n")
PY
samtools faidx "$work/ref.fa"
echo "ours:"
"${TV_BUILD_DIR:-$top/build}/bench/fahandle_bench" "$work/ref.fa"
/usr/bin/python3 - "$work/draft.fa" <<'PY'
import random, sys
random.seed(2)
with open(sys.argv[1], "w") as f:
    s = "".join(random.choice("ACGT") for _ in range(10_000))
    for i in range(100_000):
        n = 300 + (i * 7919) % 9000
        f.write(f">scaffold_{i} len={n}\n")
        for p in range(0, n, 60):
            f.write(s[p:p + 60] + "\n")
PY
samtools faidx "$work/draft.fa"
echo "ours, draft assembly:"
"${TV_BUILD_DIR:-$top/build}/bench/fahandle_bench" "$work/draft.fa" | grep open
echo "pysam:"
/usr/bin/python3 - "$work/ref.fa" <<'PY'
import random, sys, time, pysam
fa = pysam.FastaFile(sys.argv[1])
t = time.time(); n = 0
for c in fa.references:
    L = fa.get_reference_length(c)
    for p in range(0, L, 1000):
        n += len(fa.fetch(c, p, p + 1000).upper())
w = time.time() - t
print(f"walk:   {n / 1e6:.1f} Mbases in {w:.3f} s = {n / 1e6 / w:.0f} Mbases/s")
random.seed(1); refs = fa.references; t = time.time()
for i in range(200000):
    c = refs[random.randrange(len(refs))]
    p = random.randrange(fa.get_reference_length(c))
    fa.fetch(c, p, p + 150).upper()
r = time.time() - t
print(f"random: 200000 fetches of 150 in {r:.3f} s = {r / 200000 * 1e6:.2f} us/fetch")
PY
echo "pysam, draft assembly:"
/usr/bin/python3 - "$work/draft.fa" <<'PY'
import sys, time, pysam
times = []
for _ in range(5):
    t = time.time(); fa = pysam.FastaFile(sys.argv[1]); n = len(fa.references); times.append(time.time() - t)
print(f"open:   {n} contigs in {sorted(times)[2]:.3f} s")
PY
