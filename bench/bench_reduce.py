"""Benchmark of the PCF average (a parallel reduction) against NumPy.

Run with the module on PYTHONPATH:

    PYTHONPATH=build/<dir>/python_modules .venv-bench/bin/python bench/bench_reduce.py [--n 2000] [--points 500]

Case: the pointwise mean of n PCFs of G random breakpoints each, with
Backend_f64_f64.average (a parallel_reduce under a sum, on all workers).
Baseline: the same mean in NumPy, every PCF resampled onto the union of all
breakpoint times (np.searchsorted) and the rows averaged. Figures: seconds per
call, best of --repeat (the baseline once).
"""

import argparse
import os

import numpy as np

import _mw_cpu as mw

from timing import best_of


def make(n, g, rng):
    times = np.concatenate([np.zeros((n, 1)), np.cumsum(rng.uniform(0.1, 1.0, (n, g - 1)), axis=1)], axis=1)
    values = rng.uniform(0.0, 3.0, (n, g))
    values[:, -1] = 0
    return times, values


def numpy_mean(times, values):
    grid = np.unique(times)
    total = np.zeros_like(grid)
    for t, v in zip(times, values):
        total += v[np.searchsorted(t, grid, side="right") - 1]
    return grid, total / len(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1000)
    ap.add_argument("--points", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    times, values = make(args.n, args.points, rng)
    pcfs = [mw.Pcf_f64_f64(np.stack([t, v], axis=1)) for t, v in zip(times, values)]
    mean = mw.Backend_f64_f64.average(pcfs)
    grid, expected = numpy_mean(times, values)
    got = np.asarray(mean(grid))
    assert np.allclose(got, expected), "the two means differ"

    print(f"n = {args.n} PCFs of {args.points} breakpoints, {len(os.sched_getaffinity(0))} CPUs")
    # The baseline is slow and steady: timed once.
    cases = {
        "average (mw)": (lambda: mw.Backend_f64_f64.average(pcfs), args.repeat),
        "mean on the union grid (NumPy)": (lambda: numpy_mean(times, values), 1),
    }
    for name, (fn, repeat) in cases.items():
        print(f"{name:32s} {best_of(fn, repeat):8.4f} s")


if __name__ == "__main__":
    main()
