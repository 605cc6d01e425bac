#!/usr/bin/python3
"""Compares one table of a Picard metrics file with one table of ours.

    compare_metrics.py PICARD OURS [--section metrics|histogram] [--index N]
                       [--table N] [--key COL,...] [--ignore COL,...]
                       [--only COL,...] [--tol X] [--rtol X]
                       [--filter COL=VALUE] [--sum COL,COL]

Picard's file is cut at its "## METRICS CLASS" and "## HISTOGRAM" lines
(--index picks among several of one kind); ours is cut at empty lines
(--table N, from 0). Columns are matched by name; columns only one side has
are ignored. Rows are matched by the --key columns, else in order. A row
only one side has passes when all its compared values are 0 or NaN.
Integers must be equal; other numbers may differ by the coarser of the two
printed precisions (or --tol when given, or the fraction --rtol of
Picard's value). Picard's "?" matches our 0 or NaN. With --sum the listed
columns' sum is compared instead, row by row (--rtol widens it too). Prints the differences and
exits 1 when there are any.
"""
import argparse
import math
import sys


def picard_tables(path, section, index):
    marker = "## METRICS CLASS" if section == "metrics" else "## HISTOGRAM"
    lines = open(path).read().split("\n")
    found = -1
    for i, line in enumerate(lines):
        if line.startswith(marker):
            found += 1
            if found != index:
                continue
            header = lines[i + 1].split("\t")
            rows = []
            for row in lines[i + 2:]:
                if not row.strip() or row.startswith("#"):
                    break
                rows.append(row.split("\t"))
            return header, rows
    sys.exit("%s: no %s section %d" % (path, section, index))


def our_tables(path, table):
    text = open(path).read()
    blocks = []
    current = []
    for line in text.split("\n"):
        if line == "":
            if current:
                blocks.append(current)
            current = []
            continue
        current.append(line)
    if table >= len(blocks):
        sys.exit("%s: no table %d (has %d)" % (path, table, len(blocks)))
    block = blocks[table]

    def cells(line):
        c = line.split("\t")
        while c and c[-1] == "":
            c.pop()
        return c
    return cells(block[0]), [cells(l) for l in block[1:]]


def decimals(text):
    """Digits printed after the point, counting an exponent's shift."""
    mantissa, _, exponent = text.lower().partition("e")
    places = len(mantissa) - mantissa.index(".") - 1 if "." in mantissa else 0
    try:
        return places - int(exponent) if exponent else places
    except ValueError:
        return places


def is_int(text):
    try:
        int(text)
        return True
    except ValueError:
        return False


def empty_value(text):
    if text in ("", "?"):
        return True
    try:
        v = float(text)
    except ValueError:
        return False
    return v == 0 or math.isnan(v)


def same(picard, ours, tol, rtol=None):
    if picard == ours:
        return True
    if picard == "?":
        return empty_value(ours)
    if is_int(picard) and is_int(ours):
        return int(picard) == int(ours)
    try:
        p, o = float(picard), float(ours)
    except ValueError:
        return False
    if math.isnan(p) or math.isnan(o):
        return math.isnan(p) and math.isnan(o)
    if rtol is not None:
        limit = abs(p) * rtol
    elif tol is None:
        dp, do = decimals(picard), decimals(ours)
        limit = 0.5 * 10 ** -min(dp, do) + 0.5 * 10 ** -max(dp, do) + 1e-12
    else:
        limit = tol
    return abs(p - o) <= limit


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("picard")
    ap.add_argument("ours")
    ap.add_argument("--section", default="metrics", choices=("metrics", "histogram"))
    ap.add_argument("--index", type=int, default=0)
    ap.add_argument("--table", type=int, default=0)
    ap.add_argument("--key", default="")
    ap.add_argument("--ignore", default="")
    ap.add_argument("--only", default="")
    ap.add_argument("--tol", type=float, default=None)
    ap.add_argument("--rtol", type=float, default=None)
    ap.add_argument("--filter", action="append", default=[])
    ap.add_argument("--sum", default="")
    a = ap.parse_args()

    ph, prows = picard_tables(a.picard, a.section, a.index)
    oh, orows = our_tables(a.ours, a.table)
    keys = [k for k in a.key.split(",") if k]
    ignore = set(k for k in a.ignore.split(",") if k)
    only = set(k for k in a.only.split(",") if k)
    shared = [c for c in ph if c in oh and c not in keys and c not in ignore and (not only or c in only)]
    for k in keys:
        if k not in ph or k not in oh:
            sys.exit("key column %s missing (picard %s, ours %s)" % (k, k in ph, k in oh))
    if not shared:
        sys.exit("no shared columns: picard %s, ours %s" % (ph, oh))

    def as_dicts(header, rows):
        out = [dict(zip(header, r)) for r in rows]
        for f in a.filter:
            col, value = f.split("=", 1)
            out = [r for r in out if r.get(col, "") == value]
        return out

    pd, od = as_dicts(ph, prows), as_dicts(oh, orows)
    if a.sum:
        # Each printed cell carries half a unit of its last digit.
        cols = a.sum.split(",")
        name = "+".join(cols)
        for rows in (pd, od):
            for r in rows:
                values = [r.get(c, "") for c in cols]
                r[name] = (sum(float(v) for v in values), sum(0.5 * 10 ** -decimals(v) for v in values))
        problems = []
        for i in range(min(len(pd), len(od))):
            (ps, pe), (os_, oe) = pd[i][name], od[i][name]
            if abs(ps - os_) > pe + oe + 1e-12 + (abs(ps) * a.rtol if a.rtol else 0):
                problems.append("row %d %s: picard %r, ours %r" % (i, name, ps, os_))
        if len(pd) != len(od) or not pd:
            problems.append("row count: picard %d, ours %d" % (len(pd), len(od)))
        for p in problems:
            print(p)
        if problems:
            sys.exit(1)
        print("ok: %s picard %r, ours %r" % (name, pd[0][name][0], od[0][name][0]))
        return
    problems = []
    if keys:
        pk = {tuple(r[k] for k in keys): r for r in pd}
        ok = {tuple(r[k] for k in keys): r for r in od}
        pairs = [(k, pk.get(k), ok.get(k)) for k in sorted(set(pk) | set(ok), key=lambda t: [
            (0, int(x)) if is_int(x) else (1, x) for x in t])]
    else:
        if len(pd) != len(od):
            problems.append("row count: picard %d, ours %d" % (len(pd), len(od)))
        pairs = [(i, pd[i], od[i]) for i in range(min(len(pd), len(od)))]
    compared = 0
    for key, p, o in pairs:
        if p is None or o is None:
            side, row = ("ours", o) if p is None else ("picard", p)
            if not all(empty_value(row.get(c, "")) for c in shared):
                problems.append("row %s only in %s: %s" % (key, side, {c: row.get(c) for c in shared}))
            continue
        compared += 1
        for c in shared:
            if not same(p.get(c, ""), o.get(c, ""), a.tol, a.rtol):
                problems.append("row %s column %s: picard %s, ours %s" % (key, c, p.get(c), o.get(c)))
    for p in problems[:40]:
        print(p)
    if problems:
        print("%d differences" % len(problems))
        sys.exit(1)
    print("ok: %d rows, columns %s" % (compared, ",".join(shared)))


if __name__ == "__main__":
    main()
