"""Benchmark of pdist_l1 against SciPy's cityblock pdist.

Run with the bench venv (which has SciPy) and the module on PYTHONPATH:

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH=build/<dir>/python_modules \
        .venv-bench/bin/python bench/bench_pdist.py [--sizes 2000 8000] [--points 100]

Cases:
  shared  n PCFs on one grid of G breakpoints, ending at 0. Baseline:
          scipy pdist(values * widths, 'cityblock'), which is the same L1
          distance when every function uses the same grid.
  ragged  n PCFs with G random breakpoint times each. Baseline: resample every
          PCF onto the union of all breakpoint times, then the same SciPy call.
          The union has about n*G points, so the baseline is timed on the
          first --ragged-rows rows and scaled by the pair count (pdist is
          O(n^2 * d)); the figure says so.

Figures: seconds per call, the ratio to SciPy, rectangles per second per core
and the parallel efficiency from 1 thread to all threads.
"""

import argparse
import os
import time

import numpy as np

import _mw_cpu as mw

from timing import best_of

try:
    from scipy.spatial.distance import pdist as scipy_pdist
except ImportError:  # the library itself never needs SciPy
    scipy_pdist = None


def make_shared(n, g, dtype, rng):
    times = np.concatenate([[0.0], np.cumsum(rng.uniform(0.1, 1.0, g - 1))]).astype(dtype)
    values = rng.uniform(0.0, 3.0, (n, g)).astype(dtype)
    values[:, -1] = 0
    return np.broadcast_to(times, (n, g)), values


def make_ragged(n, g, dtype, rng):
    times = np.concatenate([np.zeros((n, 1)), np.cumsum(rng.uniform(0.1, 1.0, (n, g - 1)), axis=1)], axis=1)
    values = rng.uniform(0.0, 3.0, (n, g))
    values[:, -1] = 0
    return times.astype(dtype), values.astype(dtype)


def to_tensor(times, values, dtype):
    n, g = values.shape
    content = np.column_stack([np.ascontiguousarray(times).ravel(), values.ravel()]).astype(dtype)
    enumeration = np.column_stack([np.arange(n) * g, np.arange(1, n + 1) * g]).astype(np.int64)
    make = mw.make_from_serial_content_32 if dtype == np.float32 else mw.make_from_serial_content_64
    return make(content, enumeration)


def rectangle_count(times):
    """Rectangles walked over all pairs i < j (the merged grid of each pair, plus the last piece)."""
    n = times.shape[0]
    if (times == times[0]).all():
        return n * (n - 1) // 2 * times.shape[1]
    # Distinct times of two ragged functions: |A| + |B| - 1 (both start at 0).
    g = times.shape[1]
    return n * (n - 1) // 2 * (2 * g - 1)


def run_mw(tensor, dtype):
    dist = mw.Distance_f32_f32 if dtype == np.float32 else mw.Distance_f64_f64
    task, matrix = dist.pdist_l1(tensor)
    assert task.wait_for(3_600_000)
    return matrix


def scipy_shared(times, values):
    widths = np.diff(times[0])
    return scipy_pdist(values[:, :-1] * widths, "cityblock")


def resample_union(times, values, rows):
    union = np.unique(times.ravel())
    widths = np.diff(union)
    out = np.empty((rows, len(union) - 1), dtype=values.dtype)
    for i in range(rows):
        idx = np.searchsorted(times[i], union[:-1], side="right") - 1
        out[i] = values[i, idx] * widths
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[2000, 8000])
    parser.add_argument("--points", type=int, default=100)
    parser.add_argument("--dtype", choices=["float32", "float64"], default="float32")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--ragged-rows", type=int, default=200)
    parser.add_argument("--cases", nargs="+", default=["shared", "ragged"])
    args = parser.parse_args()
    dtype = np.float32 if args.dtype == "float32" else np.float64
    threads = os.cpu_count()
    rng = np.random.default_rng(0)
    print(f"dtype={args.dtype} G={args.points} threads={threads} scipy={'yes' if scipy_pdist else 'no'}")

    for case in args.cases:
        for n in args.sizes:
            times, values = (make_shared if case == "shared" else make_ragged)(n, args.points, dtype, rng)
            tensor = to_tensor(times, values, dtype)
            rects = rectangle_count(times)
            mw.limit_cpus(1)
            t1 = best_of(lambda: run_mw(tensor, dtype), 1 if n > 4000 else args.repeat)
            mw.limit_cpus(threads)
            tall = best_of(lambda: run_mw(tensor, dtype), args.repeat)
            line = (f"{case:6s} n={n:5d}  mw 1 thread {t1:8.3f} s  mw {threads} threads {tall:7.3f} s  "
                    f"efficiency {t1 / (tall * threads):5.2f}  "
                    f"{rects / t1 / 1e6:7.1f} M rect/s/core (1 thread)  "
                    f"{rects / tall / threads / 1e6:7.1f} M rect/s/core (all)")
            if scipy_pdist is not None:
                if case == "shared":
                    ts = best_of(lambda: scipy_shared(times, values), 1 if n > 4000 else args.repeat)
                    # Agreement check on the same problem.
                    ref = scipy_shared(times.astype(np.float64), values.astype(np.float64))
                    got = run_mw(tensor, dtype)
                    got_condensed = got.to_dense()[np.triu_indices(n, 1)]
                    err = np.max(np.abs(got_condensed - ref) / np.maximum(1.0, np.abs(ref)))
                    line += f"  scipy {ts:7.3f} s  ratio 1t {t1 / ts:6.2f}  ratio all {tall / ts:6.2f}  maxrelerr {err:.1e}"
                else:
                    rows = min(n, args.ragged_rows)
                    start = time.perf_counter()
                    resampled = resample_union(times, values, rows)
                    t_resample = (time.perf_counter() - start) * n / rows
                    t_pdist = best_of(lambda: scipy_pdist(resampled, "cityblock"), 1)
                    scale = (n * (n - 1)) / (rows * (rows - 1))
                    ts = t_resample + t_pdist * scale
                    line += (f"  scipy (union grid {resampled.shape[1]} pts, scaled from {rows} rows) {ts:9.1f} s  "
                             f"ratio 1t {t1 / ts:7.4f}  ratio all {tall / ts:7.4f}")
            print(line, flush=True)


if __name__ == "__main__":
    main()
