"""Random PCFs and an independent NumPy reference for integrals of pairs of them."""

import numpy as np

import _mw_cpu as mw

SERIAL_CONTENT = {np.float32: mw.make_from_serial_content_32, np.float64: mw.make_from_serial_content_64}


def random_pcf_arrays(rng, count, max_points=9, dtype=np.float64):
    """Breakpoint arrays starting at time 0, strictly increasing times, ending at 0."""
    out = []
    for _ in range(count):
        k = int(rng.integers(1, max_points + 1))
        times = np.concatenate([[0.0], np.cumsum(rng.uniform(0.05, 1.0, k - 1))])
        values = rng.uniform(-2.0, 3.0, k)
        values[-1] = 0.0
        out.append(np.column_stack([times, values]).astype(dtype))
    return out


def tensor_of(arrays, dtype):
    """A one-dimensional PCF tensor built from breakpoint arrays through serial content."""
    lengths = np.array([len(a) for a in arrays])
    stops = np.cumsum(lengths)
    enumeration = np.column_stack([stops - lengths, stops]).astype(np.int64)
    return SERIAL_CONTENT[dtype](np.concatenate(arrays).astype(dtype), enumeration)


def reference_value(f, g, term):
    """Integral of term(f, g) over the union of both breakpoint grids, in float64.
    Both functions end at 0, so the last piece (to the largest time) adds nothing."""
    f = f.astype(np.float64)
    g = g.astype(np.float64)
    times = np.union1d(f[:, 0], g[:, 0])
    fv = f[np.searchsorted(f[:, 0], times, side="right") - 1, 1]
    gv = g[np.searchsorted(g[:, 0], times, side="right") - 1, 1]
    return float(np.sum(np.diff(times) * term(fv[:-1], gv[:-1])))
