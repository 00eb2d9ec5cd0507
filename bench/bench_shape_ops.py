"""Concatenate and stack of large float64 tensors, against NumPy.

Usage: PYTHONPATH=<build>/python_modules python bench/bench_shape_ops.py [--quick]

Each case joins the same inputs with mw (Float64Tensor.concatenate / .stack) and with
NumPy, and prints the best time of each and the ratio mw / NumPy (below 1 means mw is
faster; the goal is at most 1.2). Inputs are new (contiguous) tensors or views: every
other column, reversed rows, and transposed. Results are checked equal once per case.

mw always returns a row-major result. NumPy lays its result out after its inputs, so
for transposed inputs its own call (column "NumPy") makes a column-major result, a
plain copy; column "NumPy C" times NumPy writing the same row-major result as mw
(np.concatenate / np.stack with `out=` a new C-ordered array), the same work.

The rows "every other, mw storage" reads the every-other-column inputs from storage that
mw's shape operations allocated: large blocks there (and in NumPy) sit on huge pages,
while the NumPy conversion's storage does not, which costs the strided reads time.
"""

import argparse

import numpy as np

import _mw_cpu as mw

from timing import best_of

ALL = mw.slice_range(None, None, None)


def layouts(n, k):
    """(name, NumPy views, mw views) of k inputs whose views have shape (n, n)."""
    rng = np.random.default_rng(0)
    square = [rng.standard_normal((n, n)) for _ in range(k)]
    wide = [rng.standard_normal((n, 2 * n)) for _ in range(k)]
    sq_t = [mw.ndarray_to_tensor_64(a) for a in square]
    wide_t = [mw.ndarray_to_tensor_64(a) for a in wide]
    # The same values in storage that mw's shape operations allocated (on huge pages, as
    # NumPy's own arrays are) rather than the storage the NumPy conversion allocated.
    wide_own = [mw.Float64Tensor.concatenate([t]) for t in wide_t]
    every_other = mw.slice_range(None, None, 2)
    return [
        ("contiguous", square, sq_t),
        ("every other column", [a[:, ::2] for a in wide], [t[[ALL, every_other]] for t in wide_t]),
        ("every other, mw storage", [a[:, ::2] for a in wide], [t[[ALL, every_other]] for t in wide_own]),
        ("reversed rows", [a[::-1] for a in square], [t[[mw.slice_range(None, None, -1)]] for t in sq_t]),
        ("transposed", [a.T for a in square], [t.transpose() for t in sq_t]),
    ]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    n, k, repeat = (1000, 4, 3) if args.quick else (2048, 4, 7)
    mb = k * n * n * 8 / 2**20
    print(f"{k} inputs of ({n}, {n}) float64 ({mb:.0f} MiB in all), best of {repeat}")
    print(f"{'operation':<14} {'inputs':<23} {'mw (ms)':>8} {'NumPy':>8} {'NumPy C':>8} {'mw/NumPy':>9} {'mw/NumPy C':>11}")
    ops = [
        ("concatenate 0", lambda ts: mw.Float64Tensor.concatenate(ts, 0), lambda arrs, **kw: np.concatenate(arrs, 0, **kw)),
        ("concatenate 1", lambda ts: mw.Float64Tensor.concatenate(ts, 1), lambda arrs, **kw: np.concatenate(arrs, 1, **kw)),
        ("stack 0", lambda ts: mw.Float64Tensor.stack(ts, 0), lambda arrs, **kw: np.stack(arrs, 0, **kw)),
        ("stack -1", lambda ts: mw.Float64Tensor.stack(ts, -1), lambda arrs, **kw: np.stack(arrs, -1, **kw)),
    ]
    ratios, ratios_c = [], []
    for name, arrays, tensors in layouts(n, k):
        for op_name, mw_op, np_op in ops:
            expected = np_op(arrays)
            np.testing.assert_array_equal(np.asarray(mw_op(tensors)), expected)
            t_mw = best_of(lambda: mw_op(tensors), repeat)
            t_np = best_of(lambda: np_op(arrays), repeat)
            t_np_c = best_of(lambda: np_op(arrays, out=np.empty(expected.shape)), repeat)
            ratios.append(t_mw / t_np)
            ratios_c.append(t_mw / t_np_c)
            print(f"{op_name:<14} {name:<23} {1e3 * t_mw:8.2f} {1e3 * t_np:8.2f} {1e3 * t_np_c:8.2f} "
                  f"{t_mw / t_np:9.2f} {t_mw / t_np_c:11.2f}")
    for label, r in [("NumPy", ratios), ("NumPy C", ratios_c)]:
        print(f"ratio mw/{label}: geometric mean {np.exp(np.mean(np.log(r))):.2f}, worst {max(r):.2f}")


if __name__ == "__main__":
    main()
