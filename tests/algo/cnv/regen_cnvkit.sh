#!/usr/bin/env bash
# Regenerates the segmentation golden files: the committed signals
# (make_segment_signals.py) and the peer's circular binary segmentation of
# each, `cnvkit segment -m cbs --threshold 0.01`, stored beside them as
# NAME.cns. The test compares breakpoints only; CI needs neither the peer
# nor R. Run from anywhere: tests/algo/cnv/regen_cnvkit.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
data=$here/data/segsignals
/usr/bin/python3 "$here/make_segment_signals.py" "$data"
for cnr in "$data"/*.cnr; do
  cnvkit segment -m cbs --threshold 0.01 -p 1 "$cnr" -o "${cnr%.cnr}.cns"
done
