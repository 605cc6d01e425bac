#!/usr/bin/env bash
# Circular binary segmentation alone on synthetic signals with planted steps
# (Gaussian noise, steps of 1.5 to 4 SDs, single outliers), ours against
# `cnvkit segment -m cbs --threshold 0.01 -p 1` on the same log2 values
# (written as .cnr), one after the other in the same run:
#   bench/cnv/segment.sh [TARGETS...]          (default 20000 200000)
# Prints both wall times, their ratio, and how many planted breakpoints
# each found within one bin, and how many of each side's breakpoints the
# other has within one bin. Ours builds the early-stopping table once
# (timed apart); the peer's table is part of its run.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(20000 200000)
"$top/bench/build" cnv_segment_bench
bin=${TV_BUILD_DIR:-$top/build}/bench/cnv_segment_bench
[ -x "$bin" ] || bin=${TV_BUILD_DIR:-$top/build}/cnv_segment_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for n in "${sizes[@]}"; do
  /usr/bin/python3 - "$n" "$work/s$n.cnr" "$work/s$n.planted" <<'PY'
import random, sys
n, cnr, planted = int(sys.argv[1]), sys.argv[2], sys.argv[3]
rng = random.Random(n)
contigs = 20
per = n // contigs
levels = [0.3, -0.5, 0.485, -1.0, 0.8, 0.2]
with open(cnr, "w") as f, open(planted, "w") as p:
    f.write("chromosome\tstart\tend\tgene\tdepth\tlog2\tweight\n")
    index = 0
    for c in range(contigs):
        pos, level, left = 0, 0.0, per
        while left > 0:
            length = min(left, rng.randint(40, 600))
            for i in range(length):
                v = level + rng.gauss(0, 0.2) + (1.2 if rng.random() < 0.002 else 0)
                f.write("chr%d\t%d\t%d\t-\t100\t%.5f\t1\n" % (c + 1, pos, pos + 200, v))
                pos += 1000
            index += length
            left -= length
            new = 0.0 if level != 0.0 else rng.choice(levels)
            if left > 0 and abs(new - level) >= 0.3:
                p.write("chr%d\t%d\n" % (c + 1, index))
            level = new
PY
  /usr/bin/time -f "%e" -o "$work/ours$n.time" "$bin" "$work/s$n.cnr" "$work/ours$n.tsv" >"$work/ours$n.log"
  /usr/bin/time -f "%e" -o "$work/peer$n.time" cnvkit segment -m cbs --threshold 0.01 -p 1 "$work/s$n.cnr" \
    -o "$work/peer$n.cns" >/dev/null 2>&1
  ours=$(cat "$work/ours$n.time")
  peer=$(cat "$work/peer$n.time")
  echo "targets $n: ours $ours s ($(cat "$work/ours$n.log")), cnvkit $peer s, ratio $(echo "scale=3; $ours / $peer" | bc)"
  /usr/bin/python3 - "$work/s$n.planted" "$work/ours$n.tsv" "$work/peer$n.cns" <<'PY'
import sys
def pairs(path):
    return {(l.split("\t")[0], int(l.split("\t")[1])) for l in open(path) if l.strip()}
planted, ours = pairs(sys.argv[1]), pairs(sys.argv[2])
peer, prev, at = set(), None, 0
for line in list(open(sys.argv[3]))[1:]:
    f = line.split("\t")
    if f[0] == prev:
        peer.add((f[0], at))
    prev = f[0]
    at += int(f[6])
def near(s, c, i):
    return any((c, i + d) in s for d in (-1, 0, 1))
print("  planted %d: ours found %d, cnvkit found %d; breakpoints ours %d (%d also cnvkit's), cnvkit %d (%d also ours)" % (
    len(planted), sum(near(ours, c, i) for c, i in planted), sum(near(peer, c, i) for c, i in planted),
    len(ours), sum(near(peer, c, i) for c, i in ours), len(peer), sum(near(ours, c, i) for c, i in peer)))
PY
done
