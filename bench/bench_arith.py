"""Element-wise tensor arithmetic against NumPy on float64.

Usage: PYTHONPATH=<build>/python_modules python bench/bench_arith.py [--n N] [--repeat R]

Times a + b, a * 2.0, a == b, a ** 2 on N (default 10^7) contiguous float64 values, the
broadcast (1000, 1) + (1, 1000), and two non-contiguous cases (an operand reversed along its
last axis and a strided slice), for mw's tensors and for NumPy arrays holding the same
values. Both run on one thread (mw's element-wise operations are serial; NumPy's ufuncs are
too). Each result is checked against NumPy's first. Reports the best time of R alternating
runs and the ratios mw / NumPy of the best times and of the medians (below 1: mw is faster).
"""

import argparse
import os
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _mw_cpu as mw  # noqa: E402


def timed(fn):
    start = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - start
    del result
    return elapsed


def paired_times(ours, theirs, repeat):
    """Both timed in alternation, so that a change in the machine's load hits both alike."""
    t_ours, t_theirs = [], []
    for _ in range(repeat):
        t_ours.append(timed(ours))
        t_theirs.append(timed(theirs))
    return np.array(t_ours), np.array(t_theirs)


def cases(n, rng):
    a_np = rng.standard_normal(n)
    b_np = rng.standard_normal(n)
    a, b = mw.ndarray_to_tensor_64(a_np), mw.ndarray_to_tensor_64(b_np)
    col_np, row_np = rng.standard_normal((1000, 1)), rng.standard_normal((1, 1000))
    col, row = mw.ndarray_to_tensor_64(col_np), mw.ndarray_to_tensor_64(row_np)
    side = int(round(n ** 0.5))
    m_np = rng.standard_normal((side, side))
    m = mw.ndarray_to_tensor_64(m_np)
    mr, mr_np = m[[mw.slice_all(), mw.slice_range(None, None, -1)]], m_np[:, ::-1]
    every = [mw.slice_range(None, None, 2)]
    half, half_np = a[every], a_np[::2]
    half_b, half_b_np = b[every], b_np[::2]
    return [
        ("a + b", lambda: a + b, lambda: a_np + b_np, True),
        ("a * 2.0", lambda: a * 2.0, lambda: a_np * 2.0, True),
        ("a == b", lambda: a == b, lambda: a_np == b_np, True),
        ("a ** 2", lambda: a ** 2.0, lambda: a_np ** 2.0, True),
        ("(1000,1) + (1,1000)", lambda: col + row, lambda: col_np + row_np, True),
        (f"m + m[:, ::-1] ({side}x{side})", lambda: m + mr, lambda: m_np + mr_np, False),
        ("a[::2] + b[::2]", lambda: half + half_b, lambda: half_np + half_b_np, False),
    ]


def check_same(ours, theirs):
    np.testing.assert_array_equal(np.asarray(ours), theirs)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=10**7)
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print(f"n = {args.n}, float64, {args.repeat} alternating runs each; load average {os.getloadavg()[0]:.2f}")
    print(f"{'case':30s} {'mw (ms)':>9s} {'NumPy (ms)':>11s} {'ratio of best':>14s} {'ratio of medians':>17s}")
    for name, ours, theirs, contiguous in cases(args.n, rng):
        check_same(ours(), theirs())
        t_ours, t_theirs = paired_times(ours, theirs, args.repeat)
        tag = "" if contiguous else "  (non-contiguous)"
        print(f"{name:30s} {t_ours.min() * 1e3:9.2f} {t_theirs.min() * 1e3:11.2f} "
              f"{t_ours.min() / t_theirs.min():14.2f} {np.median(t_ours) / np.median(t_theirs):17.2f}{tag}")


if __name__ == "__main__":
    main()
