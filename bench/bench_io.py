"""Saving and loading through IoOps, against numpy.save/numpy.load (and pickle for PCFs).

Usage: PYTHONPATH=<build>/python_modules python bench/bench_io.py [--quick] [--dir DIR]

Cases, each through an io.BytesIO and through a real file (opened with Python's default
buffering, in DIR, default the system's temporary directory; the page cache is not dropped):
- 10^7 float64 in a Float64Tensor, against numpy.save/numpy.load of the same array;
- 10^5 PCFs of 1 to 40 breakpoints (float64) in a Pcf64Tensor, against pickle of the list of
  their (n, 2) arrays and against numpy.save/numpy.load of the flat breakpoint array plus the
  offsets array (the compact layout a NumPy user would choose; it does not rebuild the PCFs);
- n small records (a Float64Tensor of 8 values each) saved one after another and loaded in turn,
  for n = 750, 3000 and 4000, from an io.BytesIO, a real file, gzip, bz2 and lzma files and a
  member of a zip archive (the compressed files over an io.BytesIO of their bytes): the time
  should grow linearly with n everywhere (--records-only runs just this part).

Each time is the best of several runs; ratios are morrowlark's time divided by the other's,
so below 1 means morrowlark is faster.
"""

import argparse
import bz2
import gzip
import io
import lzma
import os
import pickle
import tempfile
import zipfile

import numpy as np

import _mw_cpu as mw

from timing import best_of

IO = mw.IoOps


class Target:
    """A place to save to and load from: a BytesIO or a file path."""

    def __init__(self, name, path=None):
        self.name, self.path, self.buffer = name, path, None

    def save(self, write):
        if self.path is None:
            self.buffer = io.BytesIO()
            write(self.buffer)
        else:
            with open(self.path, "wb") as f:
                write(f)

    def load(self, read):
        if self.path is None:
            self.buffer.seek(0)
            return read(self.buffer)
        with open(self.path, "rb") as f:
            return read(f)

    def size(self):
        return len(self.buffer.getvalue()) if self.path is None else os.path.getsize(self.path)


def time_pair(target, write, read, repeat):
    t_save = best_of(lambda: target.save(write), repeat)
    t_load = best_of(lambda: target.load(read), repeat)
    return t_save, t_load, target.size()


def numpy_pair(*arrays):
    def write(f):
        for a in arrays:
            np.save(f, a)

    def read(f):
        return [np.load(f) for _ in arrays]

    return write, read


def report(title, rows, repeat):
    print(f"\n{title} (best of {repeat})")
    print(f"{'target':<8} {'method':<34} {'save s':>8} {'load s':>8} {'MB':>7} {'save ratio':>11} {'load ratio':>11}")
    for target, results in rows:
        mine = results[0][1]
        for method, (t_save, t_load, size) in results:
            ratio_s = "" if method == results[0][0] else f"{mine[0] / t_save:>11.2f}"
            ratio_l = "" if method == results[0][0] else f"{mine[1] / t_load:>11.2f}"
            times = f"{t_save:>8.4f} {t_load:>8.4f} {size / 1e6:>7.1f}"
            print(f"{target:<8} {method:<34} {times} {ratio_s:>11} {ratio_l:>11}")


def _zip_member(data):
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("records.bin", data)
    return lambda: zipfile.ZipFile(io.BytesIO(archive.getvalue())).open("records.bin")


def consecutive_records(tmp, counts, repeat):
    """Loads n records one after another from each kind of file."""
    record = io.BytesIO()
    IO.save_float64_tensor(mw.ndarray_to_tensor_64(np.arange(8.0)), record)
    record = record.getvalue()
    path = os.path.join(tmp, "records.bin")
    print(f"\nn records of {len(record)} bytes loaded in turn, seconds (best of {repeat})")
    openers = {
        "BytesIO": lambda data: lambda: io.BytesIO(data),
        "file": lambda data: lambda: open(path, "rb"),
        "gzip": lambda data: (lambda z: lambda: gzip.GzipFile(fileobj=io.BytesIO(z)))(gzip.compress(data)),
        "bz2": lambda data: (lambda z: lambda: bz2.BZ2File(io.BytesIO(z)))(bz2.compress(data)),
        "lzma": lambda data: (lambda z: lambda: lzma.LZMAFile(io.BytesIO(z)))(lzma.compress(data)),
        "zip member": _zip_member,
    }
    print(f"{'source':<12}" + "".join(f"{n:>10}" for n in counts))
    times = {name: [] for name in openers}
    for n in counts:
        data = record * n
        with open(path, "wb") as f:
            f.write(data)
        for name, opener in openers.items():
            make = opener(data)

            def load_all():
                with make() as f:
                    for _ in range(n):
                        IO.load_tensor_from_file(f)
                    assert f.read(1) == b""

            times[name].append(best_of(load_all, repeat))
    for name, row in times.items():
        print(f"{name:<12}" + "".join(f"{t:>10.3f}" for t in row))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--dir", default=None)
    ap.add_argument("--records-only", action="store_true")
    args = ap.parse_args()
    repeat = 2 if args.quick else 5
    if args.records_only:
        with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
            consecutive_records(tmp, [750, 3000, 4000], repeat)
        return
    n_numbers = 10**6 if args.quick else 10**7
    n_pcfs = 10**4 if args.quick else 10**5
    rng = np.random.default_rng(0)

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        targets = [Target("BytesIO"), Target("file", os.path.join(tmp, "record.bin"))]

        values = rng.standard_normal(n_numbers)
        tensor = mw.ndarray_to_tensor_64(values)
        loaded = IO.load_tensor_from_file(io.BytesIO(_saved(tensor)))
        assert np.array_equal(np.asarray(loaded), values)
        rows = []
        for target in targets:
            mine = time_pair(target, lambda f: IO.save_float64_tensor(tensor, f), IO.load_tensor_from_file, repeat)
            theirs = time_pair(target, *numpy_pair(values), repeat)
            rows.append((target.name, [("IoOps Float64Tensor", mine), ("numpy.save/load", theirs)]))
        report(f"{n_numbers:.0e} float64", rows, repeat)

        arrays, pcfs = [], mw.Pcf64Tensor(mw.Shape([n_pcfs]))
        for i in range(n_pcfs):
            n = int(rng.integers(1, 41))
            a = np.stack([np.concatenate([[0.0], np.sort(rng.uniform(0, 100, n - 1))]), rng.normal(size=n)], axis=1)
            arrays.append(a)
            pcfs._set_element([i], mw.Pcf_f64_f64(a))
        content = np.concatenate(arrays)
        offsets = np.cumsum([0] + [len(a) for a in arrays], dtype=np.int64)
        rows = []
        for target in targets:
            mine = time_pair(target, lambda f: IO.save_pcf64_tensor(pcfs, f), IO.load_tensor_from_file, repeat)
            pickled = time_pair(target, lambda f: pickle.dump(arrays, f, protocol=pickle.HIGHEST_PROTOCOL),
                                pickle.load, repeat)
            flat = time_pair(target, *numpy_pair(content, offsets), repeat)
            rows.append((target.name, [("IoOps Pcf64Tensor", mine), ("pickle of (n, 2) arrays", pickled),
                                       ("numpy.save/load content+offsets", flat)]))
        report(f"{n_pcfs:.0e} PCFs, {len(content)} breakpoints", rows, repeat)
        consecutive_records(tmp, [750, 3000, 4000], repeat)
        print(f"\nmachine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f} at the end")


def _saved(tensor):
    b = io.BytesIO()
    IO.save_float64_tensor(tensor, b)
    return b.getvalue()


if __name__ == "__main__":
    main()
