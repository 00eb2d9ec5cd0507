"""The Poisson point process classes of the point_process submodule."""

import hashlib
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _mw_cpu as mw
from ctrl_c import interruptible
from random_reference import Engine, canonical32, canonical64

pp = mw.point_process
CLASSES = [(pp.Poisson32, mw.PointCloud32Tensor, np.float32), (pp.Poisson64, mw.PointCloud64Tensor, np.float64)]
IDS = ["32", "64"]


def clouds(tensor_class, *shape):
    return tensor_class(mw.Shape(list(shape)))


def cloud(tensor, *index):
    return np.array(tensor._get_element(list(index)))


def all_clouds(tensor, shape):
    return [cloud(tensor, *idx) for idx in np.ndindex(*shape)]


def run_python(code, timeout=300):
    # The environment's path comes first: it names the module under test (see conftest.py).
    path = os.pathsep.join(p for p in (os.environ.get("PYTHONPATH"), *sys.path) if p)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=timeout, env={**os.environ, "PYTHONPATH": path})
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


# ---- statistics (NumPy only) -------------------------------------------------------------------


def chi_square_p_value(stat, df):
    """Upper tail of the chi-square law, by the Wilson-Hilferty normal approximation."""
    z = ((stat / df) ** (1 / 3) - (1 - 2 / (9 * df))) / math.sqrt(2 / (9 * df))
    return 0.5 * math.erfc(z / math.sqrt(2))


def poisson_chi_square(counts, mean):
    """Chi-square p-value of counts against the Poisson law, tails merged to expected counts >= 5."""
    n = len(counts)
    top = int(counts.max()) + 1
    k = np.arange(top + 1)
    pmf = np.exp(k * math.log(mean) - mean - np.array([math.lgamma(x + 1) for x in k]))
    observed = np.bincount(counts, minlength=top + 1).astype(float)
    expected = pmf * n
    expected[-1] += n - expected.sum()  # the upper tail beyond the largest count
    bins_o, bins_e, acc_o, acc_e = [], [], 0.0, 0.0
    for o, e in zip(observed, expected):
        acc_o, acc_e = acc_o + o, acc_e + e
        if acc_e >= 5:
            bins_o.append(acc_o)
            bins_e.append(acc_e)
            acc_o = acc_e = 0.0
    bins_o[-1] += acc_o
    bins_e[-1] += acc_e
    bins_o, bins_e = np.array(bins_o), np.array(bins_e)
    stat = float(((bins_o - bins_e) ** 2 / bins_e).sum())
    return chi_square_p_value(stat, len(bins_o) - 1)


def ks_uniform_p_value(x, lo, hi):
    """Kolmogorov-Smirnov p-value of x against the uniform law on [lo, hi] (Stephens' approximation)."""
    u = np.sort((np.asarray(x, dtype=np.float64) - lo) / (hi - lo))
    n = len(u)
    i = np.arange(1, n + 1)
    d = max(float((i / n - u).max()), float((u - (i - 1) / n).max()))
    lam = (math.sqrt(n) + 0.12 + 0.11 / math.sqrt(n)) * d
    p = 2 * sum((-1) ** (j - 1) * math.exp(-2 * j * j * lam * lam) for j in range(1, 101))
    return min(max(p, 0.0), 1.0)


# ---- exact draws --------------------------------------------------------------------------------


def float32_mean(rate, lo, hi):
    volume = np.float32(1)
    for a, b in zip(lo, hi):
        volume = np.float32(volume * (np.float32(b) - np.float32(a)))
    return float(np.float32(np.float32(rate) * volume))


def expected_cloud(stream_index, dim, mean, lo, hi, dtype):
    """One element drawn as documented: the count, then each point's coordinates in axis order.

    The count follows the standard library's method for means below 12 (multiply uniforms until
    the product falls to exp(-mean)), which is what the C++ library in use implements.
    """
    e = Engine(stream_index)
    n = 0
    if mean > 0:
        threshold, prod = math.exp(-mean), 1.0
        while True:
            prod *= canonical64(e())
            n += 1
            if not prod > threshold:
                break
        n -= 1
    rows = []
    for _ in range(n):
        if dtype == np.float64:
            rows.append([canonical64(e()) * (hi[j] - lo[j]) + lo[j] for j in range(dim)])
        else:
            f32 = np.float32
            rows.append([f32(f32(canonical32(e())) * (f32(hi[j]) - f32(lo[j]))) + f32(lo[j]) for j in range(dim)])
    return np.array(rows, dtype=dtype).reshape(n, dim)


@pytest.mark.parametrize("cls, tensor_class, dtype", CLASSES, ids=IDS)
def test_each_element_draws_count_then_points_from_its_own_engine(cls, tensor_class, dtype):
    lo, hi, rate = [-1.0, 2.0], [1.5, 2.5], 6.0
    mean = rate * 2.5 * 0.5 if dtype == np.float64 else float32_mean(rate, lo, hi)
    g = mw.RandomGenerator(2**64 - 3)
    cls.sample_poisson(clouds(tensor_class, 2), 2, rate, lo, hi, g)
    out = clouds(tensor_class, 3, 4)
    cls.sample_poisson(out, 2, rate, lo, hi, g)
    sizes = []
    for k, idx in enumerate(np.ndindex(3, 4)):
        got = cloud(out, *idx)
        assert got.dtype == dtype
        np.testing.assert_array_equal(got, expected_cloud(2**64 - 1 + k, 2, mean, lo, hi, dtype))
        sizes.append(len(got))
    assert len(set(sizes)) > 1


@pytest.mark.parametrize("cls, tensor_class, dtype", CLASSES, ids=IDS)
@pytest.mark.parametrize("mean", [3.5, 40.0, 700.0])
def test_counts_follow_the_poisson_law(cls, tensor_class, dtype, mean):
    out = clouds(tensor_class, 100, 100)
    cls.sample_poisson(out, 0, mean, [], [], mw.RandomGenerator(int(mean * 1000)))
    counts = np.array([c.shape[0] for c in all_clouds(out, (100, 100))])
    assert all(c.shape[1:] == (0,) for c in all_clouds(out, (3, 3)))
    assert poisson_chi_square(counts, mean) > 1e-3
    assert abs(counts.mean() - mean) < 5 * math.sqrt(mean / counts.size)
    # The statistic notices a law whose mean is off by a few percent.
    assert poisson_chi_square(counts, mean * 1.05) < 1e-3


@pytest.mark.parametrize("cls, tensor_class, dtype", CLASSES, ids=IDS)
def test_points_are_uniform_in_the_box(cls, tensor_class, dtype):
    lo, hi = [-1.0, 0.0, 10.0], [1.0, 0.5, 10.25]
    out = clouds(tensor_class, 40)
    cls.sample_poisson(out, 3, 4000.0, lo, hi, mw.RandomGenerator(17))
    pts = np.concatenate(all_clouds(out, (40,)))
    assert 35000 < len(pts) < 45000
    assert (pts >= np.array(lo, dtype=dtype)).all() and (pts <= np.array(hi, dtype=dtype)).all()
    for j in range(3):
        assert ks_uniform_p_value(pts[:, j], lo[j], hi[j]) > 1e-3
    # ... and rejects a box that is 2 % too wide.
    assert ks_uniform_p_value(pts[:, 0], lo[0], hi[0] + 0.04) < 1e-3


def test_float_bounds_are_a_closed_range():
    out = clouds(mw.PointCloud32Tensor, 8)
    lo, hi = [1.0, -3.0], [np.nextafter(np.float32(1.0), np.float32(2.0)), -3.0 + 2**-22]
    pp.Poisson32.sample_poisson(out, 2, 1e9, lo, hi, mw.RandomGenerator(4))
    pts = np.concatenate(all_clouds(out, (8,)))
    assert (pts >= np.float32(lo)).all() and (pts <= np.float32(hi)).all()


@pytest.mark.parametrize("cls, tensor_class, dtype", CLASSES, ids=IDS)
def test_zero_mean_gives_empty_clouds(cls, tensor_class, dtype):
    out = clouds(tensor_class, 2, 2)
    for rate, lo, hi in [(0.0, [0, 0], [1, 1]), (-0.0, [0, 0], [1, 1]), (1e6, [0, 5], [1, 5])]:
        cls.sample_poisson(out, 2, rate, lo, hi)
        assert [c.shape for c in all_clouds(out, (2, 2))] == [(0, 2)] * 4


BAD = [
    (2, 1.0, [0.0], [1.0, 1.0], "lo and hi must have length equal to dim"),
    (3, 1.0, [0.0, 0.0], [1.0, 1.0], "lo and hi must have length equal to dim"),
    (2, math.nan, [0.0, 0.0], [1.0, 1.0, 1.0], "lo and hi must have length equal to dim"),
    (1, math.nan, [0.0], [1.0], "rate must be finite and non-negative"),
    (1, math.inf, [0.0], [1.0], "rate must be finite and non-negative"),
    (1, -1.0, [math.inf], [1.0], "rate must be finite and non-negative"),
    (1, 1.0, [-math.inf], [1.0], "lo and hi must be finite in every dimension"),
    (2, 1.0, [0.0, 0.0], [1.0, math.nan], "lo and hi must be finite in every dimension"),
    (1, 1.0, [1.0], [0.0], "lo must be <= hi in every dimension"),
    (2, 1.0, [1.0, 0.0], [0.0, math.nan], "lo must be <= hi in every dimension"),
    (1, 4.0, [0.0], ["big"], "rate * volume is not finite (the sampling region is too large)"),
    (2, 1.0, [0.0, "-big"], [1.0, "big"], "rate * volume is not finite (the sampling region is too large)"),
    (2, 0.0, ["-big", 0.0], ["big", 1.0], "rate * volume is not finite (the sampling region is too large)"),
    (1, 1e30, [0.0], [1.0], "rate * volume is too large (the sampling region is too large)"),
    (0, 1e25, [], [], "rate * volume is too large (the sampling region is too large)"),
]


@pytest.mark.parametrize("cls, tensor_class, dtype", CLASSES, ids=IDS)
@pytest.mark.parametrize("dim, rate, lo, hi, message", BAD)
def test_argument_errors_in_their_order_change_nothing(cls, tensor_class, dtype, dim, rate, lo, hi, message):
    # "big" is finite in the element type, but twice it or four times it is not.
    big = 3e38 if dtype == np.float32 else 1.7e308
    lo, hi = [{"big": big, "-big": -big}.get(x, x) for x in lo], [{"big": big, "-big": -big}.get(x, x) for x in hi]
    g, fresh = mw.RandomGenerator(8), mw.RandomGenerator(8)
    out = clouds(tensor_class, 3)
    marker = mw.Float32Tensor(mw.Shape([1, 1])) if dtype == np.float32 else mw.Float64Tensor(mw.Shape([1, 1]))
    out._set_element([1], marker)
    with pytest.raises(ValueError) as err:
        cls.sample_poisson(out, dim, rate, lo, hi, g)
    assert str(err.value) == message
    assert cloud(out, 0).shape == () and cloud(out, 1).shape == (1, 1)
    # The generator has not moved: it still draws what a fresh one draws.
    a, b = clouds(tensor_class, 3), clouds(tensor_class, 3)
    cls.sample_poisson(a, 1, 5.0, [0.0], [1.0], g)
    cls.sample_poisson(b, 1, 5.0, [0.0], [1.0], fresh)
    for x, y in zip(all_clouds(a, (3,)), all_clouds(b, (3,))):
        np.testing.assert_array_equal(x, y)


def test_float_mean_overflow_is_not_finite():
    with pytest.raises(ValueError, match=r"^rate \* volume is not finite \(the sampling region is too large\)$"):
        pp.Poisson32.sample_poisson(clouds(mw.PointCloud32Tensor, 1), 1, 1e30, [0.0], [1e30])


def test_the_size_bound_depends_on_the_dimension():
    # Refused: its clouds would need more than half the addressable bytes; the empty output
    # shows the check comes before any element is drawn.
    empty = clouds(mw.PointCloud64Tensor, 0)
    pp.Poisson64.sample_poisson(empty, 1, 2.0**58, [0.0], [1.0])
    with pytest.raises(ValueError, match=r"^rate \* volume is too large \(the sampling region is too large\)$"):
        pp.Poisson64.sample_poisson(empty, 3, 2.0**58, [0.0] * 3, [1.0] * 3)


def test_counter_advances_by_the_element_count():
    g = mw.RandomGenerator(60)
    pp.Poisson64.sample_poisson(clouds(mw.PointCloud64Tensor, 2, 0), 1, 3.0, [0.0], [1.0], g)
    scalar = clouds(mw.PointCloud64Tensor)
    pp.Poisson64.sample_poisson(scalar, 1, 3.0, [0.0], [1.0], g)
    np.testing.assert_array_equal(np.array(scalar._get_element([])),
                                  expected_cloud(60, 1, 3.0, [0.0], [1.0], np.float64))
    out = clouds(mw.PointCloud64Tensor, 2)
    pp.Poisson64.sample_poisson(out, 1, 3.0, [0.0], [1.0], g)
    np.testing.assert_array_equal(cloud(out, 1), expected_cloud(62, 1, 3.0, [0.0], [1.0], np.float64))


def test_prefix_then_suffix_equals_one_call_over_the_whole():
    whole = clouds(mw.PointCloud64Tensor, 5, 4)
    pp.Poisson64.sample_poisson(whole, 2, 30.0, [0.0, 0.0], [1.0, 1.0], mw.RandomGenerator(123))
    parts = clouds(mw.PointCloud64Tensor, 5, 4)
    g = mw.RandomGenerator(123)
    pp.Poisson64.sample_poisson(parts[[mw.slice_range(0, 2, 1)]], 2, 30.0, [0.0, 0.0], [1.0, 1.0], g)
    pp.Poisson64.sample_poisson(parts[[mw.slice_range(2, None, 1)]], 2, 30.0, [0.0, 0.0], [1.0, 1.0], g)
    for x, y in zip(all_clouds(whole, (5, 4)), all_clouds(parts, (5, 4))):
        np.testing.assert_array_equal(x, y)


def test_a_view_is_filled_in_its_own_row_major_order():
    base = clouds(mw.PointCloud64Tensor, 5)
    pp.Poisson64.sample_poisson(base[[mw.slice_range(None, None, -2)]], 1, 4.0, [0.0], [2.0], mw.RandomGenerator(9))
    for k, pos in enumerate([4, 2, 0]):
        np.testing.assert_array_equal(cloud(base, pos), expected_cloud(9 + k, 1, 8.0, [0.0], [2.0], np.float64))
    assert cloud(base, 1).shape == () and cloud(base, 3).shape == ()


def test_default_generator_and_keywords():
    mw.seed(77)
    a = clouds(mw.PointCloud32Tensor, 3)
    pp.Poisson32.sample_poisson(out=a, dim=1, rate=5.0, lo=(0.0,), hi=(1.0,), generator=None)
    b = clouds(mw.PointCloud32Tensor, 3)
    pp.Poisson32.sample_poisson(out=b, dim=1, rate=5.0, lo=[0.0], hi=[1.0], generator=mw.RandomGenerator(77))
    for x, y in zip(all_clouds(a, (3,)), all_clouds(b, (3,))):
        np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize(
    "call",
    [
        lambda: pp.Poisson32.sample_poisson(clouds(mw.PointCloud32Tensor, 1), -1, 1.0, [], []),
        lambda: pp.Poisson32.sample_poisson(clouds(mw.PointCloud64Tensor, 1), 1, 1.0, [0.0], [1.0]),
        lambda: pp.Poisson64.sample_poisson(clouds(mw.PointCloud64Tensor, 1), 2, 1.0, "ab", "cd"),
        lambda: pp.Poisson64.sample_poisson(clouds(mw.PointCloud64Tensor, 1), 1, "x", [0.0], [1.0]),
        lambda: pp.Poisson64.sample_poisson(clouds(mw.PointCloud64Tensor, 1), 1, 1.0, [0.0], [1.0], generator=3),
        lambda: pp.Poisson32(),
        lambda: pp.Poisson64(),
    ],
)
def test_wrong_arguments_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


SAMPLE_AND_DIGEST = """
    import hashlib, sys
    import numpy as np
    import _mw_cpu as mw
    mw.limit_cpus({workers})
    for cls, tensor in [(mw.point_process.Poisson32, mw.PointCloud32Tensor),
                        (mw.point_process.Poisson64, mw.PointCloud64Tensor)]:
        out = tensor(mw.Shape([30, 20]))
        cls.sample_poisson(out, 3, 50.0, [0.0, -1.0, 2.0], [1.0, 1.0, 2.5], mw.RandomGenerator(2024))
        h = hashlib.sha256()
        for i in range(30):
            for j in range(20):
                c = np.array(out._get_element([i, j]))
                h.update(str(c.shape).encode()); h.update(c.tobytes())
        print(h.hexdigest())
"""


def test_samples_do_not_depend_on_the_worker_count():
    one = run_python(SAMPLE_AND_DIGEST.format(workers=1))
    many = run_python(SAMPLE_AND_DIGEST.format(workers=max(os.cpu_count(), 4)))
    assert one == many and len(one.split()) == 2


def test_the_wait_releases_the_interpreter_and_honours_ctrl_c():
    out = run_python(interruptible(textwrap.dedent("""
        import os, signal, threading, time
        import numpy as np
        import _mw_cpu as mw
        mw.limit_cpus(1)
        ticks = [0]
        def tick():
            for _ in range(50):
                ticks[0] += 1
                time.sleep(0.002)
        out = mw.PointCloud32Tensor(mw.Shape([300]))
        t = threading.Thread(target=tick); t.start()
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            mw.point_process.Poisson32.sample_poisson(out, 1, 1e6, [0.0], [1.0], mw.RandomGenerator(1))
            print("finished")
        except KeyboardInterrupt:
            print("interrupted")
        during = ticks[0]
        t.join()
        print(during >= 10, set(np.array(out._get_element([i])).shape for i in range(300)))
    """)))
    # The other thread ran while the call waited, and the interrupted call left out as it was.
    assert out.splitlines() == ["interrupted", "True {()}"]


def test_signatures_name_python_types():
    for cls, tensor in [(pp.Poisson32, "PointCloud32Tensor"), (pp.Poisson64, "PointCloud64Tensor")]:
        signature = cls.sample_poisson.__doc__.splitlines()[0]
        assert signature.startswith(f"sample_poisson(out: {mw.__name__}.{tensor}, dim: ")
        assert "mw::" not in cls.sample_poisson.__doc__
    assert [n for n in vars(pp) if n.startswith("Poisson")] == ["Poisson32", "Poisson64"]


def test_subprocesses_import_the_module_under_test():
    assert run_python("import _mw_cpu; print(_mw_cpu.__name__)") == mw.__name__
