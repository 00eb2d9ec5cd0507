"""Evaluation of a tensor of PCFs at many times, against a NumPy searchsorted loop.

Usage: PYTHONPATH=<build>/python_modules python bench/bench_pcf_eval.py [--quick]

Reports, for a few problem sizes, the time of mw's tensor evaluation on the serial path
(1 thread) and on the pool (1 thread and all threads), the time of a NumPy loop that does
one searchsorted per PCF over the same breakpoints, and the ratios. A second table scans
small work sizes (PCFs x times) to show where the pool starts to pay off, which is what
the parallel evaluation threshold should be set to.
"""

import argparse
import os

import numpy as np

import _mw_cpu as mw

from timing import best_of


def build(n_pcfs, n_points, seed=0):
    rng = np.random.default_rng(seed)
    pcfs = mw.Pcf64Tensor(mw.Shape([n_pcfs]))
    arrays = []
    for i in range(n_pcfs):
        t = np.concatenate([[0.0], np.sort(rng.uniform(0, 100, n_points - 1))])
        data = np.stack([t, rng.normal(size=n_points)], axis=1)
        pcfs._set_element([i], mw.Pcf_f64_f64(data))
        arrays.append(data)
    return pcfs, arrays


def numpy_eval(arrays, times):
    out = np.empty((len(arrays),) + times.shape)
    for i, data in enumerate(arrays):
        out[i] = data[np.searchsorted(data[:, 0], times, side="right") - 1, 1]
    return out


def timed_mw(pcfs, times, threshold, repeat):
    mw.set_parallel_eval_threshold(threshold)
    return best_of(lambda: pcfs(times), repeat)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    ncpu = os.cpu_count()
    saved = mw.get_parallel_eval_threshold()
    never, always = 2**64 - 1, 0
    sizes = [(100, 50, 1000), (1000, 100, 1000), (10000, 20, 200), (200, 1000, 100000)]
    if args.quick:
        sizes = sizes[:2]
    repeat = 3 if args.quick else 5
    print(f"CPU threads: {ncpu}")
    print(f"{'PCFs':>6} {'points':>6} {'times':>7} | {'numpy':>9} {'mw serial':>9} {'mw pool/1':>9} "
          f"{'mw pool/all':>11} | {'np/serial':>9} {'np/pool1':>8} {'np/all':>7}")
    try:
        for n_pcfs, n_points, n_times in sizes:
            pcfs, arrays = build(n_pcfs, n_points)
            times = np.random.default_rng(1).uniform(0, 110, n_times)
            ref = numpy_eval(arrays, times)
            mw.set_parallel_eval_threshold(never)
            assert np.array_equal(pcfs(times), ref)
            t_np = best_of(lambda: numpy_eval(arrays, times), repeat)
            mw.limit_cpus(1)
            t_serial = timed_mw(pcfs, times, never, repeat)
            t_pool1 = timed_mw(pcfs, times, always, repeat)
            mw.limit_cpus(ncpu)
            t_all = timed_mw(pcfs, times, always, repeat)
            assert np.array_equal(pcfs(times), ref)
            print(f"{n_pcfs:>6} {n_points:>6} {n_times:>7} | {t_np*1e3:8.2f}m {t_serial*1e3:8.2f}m {t_pool1*1e3:8.2f}m "
                  f"{t_all*1e3:10.2f}m | {t_np/t_serial:9.2f} {t_np/t_pool1:8.2f} {t_np/t_all:7.2f}")

        print("\nCrossover scan (all threads): work = PCFs x times, times in microseconds")
        print(f"{'PCFs':>6} {'times':>6} {'work':>7} | {'serial':>8} {'pool':>8} | faster")
        for n_pcfs, n_times in [(1, 100), (10, 50), (50, 20), (100, 50), (200, 50), (300, 50), (400, 50),
                                (500, 50), (800, 50), (500, 100), (2000, 50), (8, 5000), (64, 500)]:
            pcfs, _ = build(n_pcfs, 20)
            times = np.random.default_rng(2).uniform(0, 110, n_times)
            ts = timed_mw(pcfs, times, never, 20)
            tp = timed_mw(pcfs, times, always, 20)
            print(f"{n_pcfs:>6} {n_times:>6} {n_pcfs*n_times:>7} | {ts*1e6:8.1f} {tp*1e6:8.1f} | "
                  f"{'pool' if tp < ts else 'serial'}")
    finally:
        mw.limit_cpus(ncpu)
        mw.set_parallel_eval_threshold(saved)


if __name__ == "__main__":
    main()
