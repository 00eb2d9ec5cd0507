"""Poisson point-process sampling against NumPy's Generator (poisson for the counts, then uniform
for the coordinates of all points).

Usage: PYTHONPATH=<build>/python_modules python bench/bench_poisson.py [--quick]

For a few shapes of work (number of clouds, expected points per cloud, dimension) it reports the
best time of NumPy and of mw's sample_poisson with one worker and with every worker (set through
the module's limit_cpus), the mw throughput in points per second, and the ratio NumPy time / mw
time (above 1: mw is faster). NumPy builds one flat array of points; mw builds one point cloud per
element of a tensor.
"""

import argparse
import os

import numpy as np

import _mw_cpu as mw

from timing import best_of


def numpy_sample(rng, n_clouds, mean, lo, hi):
    counts = rng.poisson(mean, size=n_clouds)
    return counts, rng.uniform(lo, hi, size=(int(counts.sum()), len(lo)))


def mw_sample(cls, out, rate, lo, hi, generator):
    cls.sample_poisson(out, len(lo), rate, lo, hi, generator)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    ncpu = os.cpu_count()
    cases = [(100_000, 10, 2), (10_000, 100, 3), (1_000, 10_000, 2), (20, 1_000_000, 3)]
    if args.quick:
        cases = cases[:2]
    repeat = 3 if args.quick else 5
    kinds = [("Poisson64", mw.point_process.Poisson64, mw.PointCloud64Tensor),
             ("Poisson32", mw.point_process.Poisson32, mw.PointCloud32Tensor)]
    print(f"CPU threads: {ncpu}; load average before: {os.getloadavg()[0]:.1f}")
    print(f"{'class':>9} {'clouds':>7} {'mean':>8} {'dim':>3} | {'numpy':>8} {'mw 1':>8} {f'mw {ncpu}':>8} | "
          f"{'Mpts/s 1':>8} {f'Mpts/s {ncpu}':>9} | {'np/mw 1':>7} {f'np/mw {ncpu}':>8}")
    try:
        for name, cls, tensor_class in kinds:
            for n_clouds, mean, dim in cases:
                lo, hi = [0.0] * dim, [1.0] * dim
                rate = float(mean)  # unit box: rate * volume = mean
                rng = np.random.default_rng(0)
                t_np = best_of(lambda: numpy_sample(rng, n_clouds, mean, lo, hi), repeat)
                g = mw.RandomGenerator(0)
                # The output tensor is made once, as a caller reusing it would; each call replaces
                # (and releases) the clouds of the previous one.
                out = tensor_class(mw.Shape([n_clouds]))
                mw.limit_cpus(1)
                t_1 = best_of(lambda: mw_sample(cls, out, rate, lo, hi, g), repeat)
                mw.limit_cpus(ncpu)
                t_all = best_of(lambda: mw_sample(cls, out, rate, lo, hi, g), repeat)
                del out
                points = n_clouds * mean
                print(f"{name:>9} {n_clouds:>7} {mean:>8} {dim:>3} | {t_np:8.4f} {t_1:8.4f} {t_all:8.4f} | "
                      f"{points / t_1 / 1e6:8.1f} {points / t_all / 1e6:9.1f} | {t_np / t_1:7.2f} {t_np / t_all:8.2f}")
    finally:
        mw.limit_cpus(ncpu)
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
