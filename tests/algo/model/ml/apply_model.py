#!/usr/bin/python3
"""An independent model of scoring a call set, for the TNModelApply test.

Reads the opened model JSON, loads each class's forest with OpenCV's Python
binding, reads the calls with pysam and evaluates the features with
expression_model.py's parser (as a line is read in place: QUAL "." is 0).
Prints one line per record: CHROM, POS, ML_PROB and FILTER as
`bcftools query -f '%CHROM\t%POS\t%INFO/ML_PROB\t%FILTER\n'` shows them.

usage: apply_model.py MODEL.json CALLS.vcf.gz
"""

import json
import math
import os
import sys

import cv2
import numpy as np
import pysam

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from expression_model import Parser, make_lookup  # noqa: E402

MISSING = np.float32(-1e30)


def load(model):
    classes = []
    for name in ("SNP", "INDEL"):
        m = model["Models"][name]
        kind = m.get("ModelType", "RF")
        fs = cv2.FileStorage(m[kind], cv2.FILE_STORAGE_READ | cv2.FILE_STORAGE_MEMORY)
        forest = cv2.ml.RTrees_create()
        forest.read(fs.getNode("my_model"))
        features = m.get("Features", model.get("Features", "")).split(",")
        features = [f for f in features if f != ""]
        classes.append((forest, features, np.float32(m["cutoff"])))
    return classes


def probability(forest, values):
    row = np.array([[MISSING if math.isnan(v) else np.float32(v) for v in values]], dtype=np.float32)
    votes = forest.getVotes(row, 0)
    labels = list(votes[0])
    if 1 not in labels:
        return np.float32(0)
    return np.float32(votes[1][labels.index(1)]) / np.float32(sum(votes[1]))


def main():
    with open(sys.argv[1]) as f:
        classes = load(json.load(f))
    for record in pysam.VariantFile(sys.argv[2]):
        alts = record.alts or ()
        snp = len(record.ref) == 1 and len(alts) > 0 and len(alts[0]) == 1
        forest, features, cutoff = classes[0 if snp else 1]
        values = [Parser(e, make_lookup(record, 0.0)).parse() for e in features]
        p = probability(forest, values)
        filters = [f for f in record.filter.keys() if f != "PASS"]
        if float(p) > float(cutoff):
            if not filters:
                filters = ["PASS"]
        else:
            filters.append("MLrejected")
        print("%s\t%d\t%.2f\t%s" % (record.chrom, record.pos, float(p), ";".join(filters)))


if __name__ == "__main__":
    main()
