#!/usr/bin/python3
"""h5py's view of panel-of-normals files, for the panel file tests.

  panel_h5.py layout FILE            JSON: per dataset its kind ("f8" or
                                     "str"), shape and values
  panel_h5.py delete FILE DATASET    removes a dataset
  panel_h5.py replace FILE DATASET JSON   replaces a dataset by the values
                                     (strings or float64, their own shape)
  panel_h5.py write FILE JSON        writes a panel from {dataset: values}
  panel_h5.py nan FILE DATASET N [V] sets the Nth value (1-based, row-major)
                                     to V (nan, inf, -inf or a number;
                                     default nan)
  panel_h5.py fill FILE DATASET V    sets every value to V
  panel_h5.py rename FILE DATASET N NAME   sets the Nth string to NAME
"""
import json
import sys

import h5py
import numpy as np


def kind(d):
    if h5py.check_string_dtype(d.dtype) is not None:
        return "str"
    return d.dtype.str.lstrip("<>=|")


def values(d):
    if kind(d) == "str":
        return [v.decode() if isinstance(v, bytes) else v for v in d[()].reshape(-1).tolist()]
    return d[()].tolist()


def layout(path):
    out = {}
    with h5py.File(path, "r") as f:
        def visit(name, obj):
            if isinstance(obj, h5py.Dataset):
                out["/" + name] = {"kind": kind(obj), "shape": list(obj.shape), "values": values(obj)}
        f.visititems(visit)
    print(json.dumps(out))


def put(f, name, v):
    if name in f:
        del f[name]
    if isinstance(v, list) and v and isinstance(v[0], str):
        f.create_dataset(name, data=np.array(v, dtype=object), dtype=h5py.string_dtype())
    else:
        f.create_dataset(name, data=np.array(v, dtype="f8"))


def main():
    cmd, path = sys.argv[1], sys.argv[2]
    if cmd == "layout":
        layout(path)
    elif cmd == "delete":
        with h5py.File(path, "r+") as f:
            del f[sys.argv[3]]
    elif cmd == "replace":
        with h5py.File(path, "r+") as f:
            put(f, sys.argv[3], json.loads(sys.argv[4]))
    elif cmd in ("nan", "fill"):
        with h5py.File(path, "r+") as f:
            d = f[sys.argv[3]]
            v = d[()]
            if cmd == "fill":
                v[...] = float(sys.argv[4])
            else:
                flat = v.reshape(-1)
                flat[int(sys.argv[4]) - 1] = float(sys.argv[5]) if len(sys.argv) > 5 else float("nan")
                v = flat.reshape(v.shape)
            d[...] = v
    elif cmd == "rename":
        with h5py.File(path, "r+") as f:
            names = [n.decode() if isinstance(n, bytes) else n for n in f[sys.argv[3]][()].tolist()]
            names[int(sys.argv[4]) - 1] = sys.argv[5]
            put(f, sys.argv[3], names)
    elif cmd == "write":
        with open(sys.argv[3]) as src:
            data = json.load(src)
        with h5py.File(path, "w") as f:
            for name, v in data.items():
                put(f, name, v)


main()
