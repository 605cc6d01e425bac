#!/usr/bin/python3
"""A reference forest for the TNModelTrain quality check.

Labels every call against the truth set (same contig, POS, REF and ALT
text), evaluates the features as the model does (expression_model.py; QUAL
"." reads as 0, a missing value as -1e30), trains scikit-learn's
RandomForestClassifier per class on the calls of the training contigs and
scores the calls of the held-out contig, choosing the class forest by the
first ALT as TNModelApply does. Prints the ROC AUC of the held-out calls by
the driver's ML_PROB (read from APPLIED) and by the reference forest, and the
held-out positives and calls:

    ours 0.912345 reference 0.901234 positives 31 calls 1200

usage: forest_auc.py CALLS.vcf.gz TRUTH.vcf.gz APPLIED.vcf.gz FEATURES HELD_OUT_CONTIG
"""

import math
import os
import sys

import numpy as np
import pysam
from sklearn.ensemble import RandomForestClassifier
from sklearn.metrics import roc_auc_score

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from expression_model import Parser, make_lookup  # noqa: E402

MISSING = np.float32(-1e30)


def values(record, features):
    row = [Parser(e, make_lookup(record, 0.0)).parse() for e in features]
    return [MISSING if math.isnan(v) else np.float32(v) for v in row]


def main():
    calls, truth, applied, features, held_out = sys.argv[1:6]
    features = [f for f in features.split(",") if f]
    sites = {(r.chrom, r.pos, r.ref, ",".join(r.alts or ())) for r in pysam.VariantFile(truth)}
    train = {0: ([], []), 1: ([], [])}
    test = []  # (class, row, label, site)
    for r in pysam.VariantFile(calls):
        alt = ",".join(r.alts or ())
        label = int((r.chrom, r.pos, r.ref, alt) in sites)
        row = values(r, features)
        if r.chrom == held_out:
            first = (r.alts or ("",))[0]
            test.append((0 if len(r.ref) == 1 and len(first) == 1 else 1, row, label, (r.chrom, r.pos, r.ref, alt)))
        else:
            # Training classes by the whole ALT text, as the trainer does.
            c = 0 if len(r.ref) == 1 and len(alt) == 1 else 1
            train[c][0].append(row)
            train[c][1].append(label)
    forests = {}
    for c, (rows, labels) in train.items():
        if len(set(labels)) < 2:
            continue
        forest = RandomForestClassifier(
            n_estimators=100, max_depth=15, min_samples_split=5, max_features="sqrt", random_state=1, n_jobs=1
        )
        forest.fit(np.array(rows, dtype=np.float32), np.array(labels))
        forests[c] = forest
    # One batch per class: predict_proba per row costs a pass over the trees.
    reference = [0.0] * len(test)
    for c, forest in forests.items():
        at = [i for i, t in enumerate(test) if t[0] == c]
        if at:
            p = forest.predict_proba(np.array([test[i][1] for i in at], dtype=np.float32))
            for i, q in zip(at, p[:, list(forest.classes_).index(1)]):
                reference[i] = float(q)
    ours = {}
    for r in pysam.VariantFile(applied):
        ours[(r.chrom, r.pos, r.ref, ",".join(r.alts or ()))] = float(r.info["ML_PROB"])
    labels = [t[2] for t in test]
    driver = [ours[t[3]] for t in test]
    print(
        "ours %.6f reference %.6f positives %d calls %d"
        % (roc_auc_score(labels, driver), roc_auc_score(labels, reference), sum(labels), len(labels))
    )


if __name__ == "__main__":
    main()
