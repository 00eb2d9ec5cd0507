"""Single PCFs from Python: construction, buffer, arithmetic, powers, evaluation,
rectangles, backend functions and PCF futures."""

import ctypes
import math
import os
import threading
import warnings

import numpy as np
import pytest

import _mw_cpu as mw

PAIRS = [
    ("_f32_f32", np.float32, ctypes.c_float),
    ("_f64_f64", np.float64, ctypes.c_double),
    ("_i32_i32", np.int32, ctypes.c_int32),
    ("_i64_i64", np.int64, ctypes.c_int64),
]
FLOAT_PAIRS = PAIRS[:2]
INT_PAIRS = PAIRS[2:]
SUFFIXES = [p[0] for p in PAIRS]


def cls(prefix, suffix):
    return getattr(mw, prefix + suffix)


def make(suffix, rows):
    dtype = dict((s, d) for s, d, _ in PAIRS)[suffix]
    return cls("Pcf", suffix)(np.array(rows, dtype=dtype))


def rows(f):
    return np.asarray(f).tolist()


def ref_eval(points, times):
    """Independent reference: the value of the last breakpoint whose time is <= t;
    a NaN time is no time at all and gets NaN (searchsorted alone would give it the
    last value, since NaN sorts after every number)."""
    pts = np.asarray(points)
    times = np.asarray(times, dtype=pts.dtype)
    idx = np.searchsorted(pts[:, 0], times, side="right") - 1
    out = pts[np.clip(idx, 0, None), 1]
    return np.where(np.isnan(times), np.nan, out).astype(pts.dtype) if pts.dtype.kind == "f" else out


# --------------------------------------------------------------------- construction


@pytest.mark.parametrize("suffix,dtype,_", PAIRS)
def test_default_is_zero_function_with_readonly_buffer(suffix, dtype, _):
    f = cls("Pcf", suffix)()
    assert f.size() == 1
    a = np.asarray(f)
    assert a.dtype == dtype and a.shape == (1, 2) and a.tolist() == [[0, 0]]
    assert not a.flags.writeable
    assert f.get_time_type() == "Tt" and f.get_value_type() == "Tv"


@pytest.mark.parametrize("suffix", SUFFIXES)
@pytest.mark.parametrize("shape", [(0,), (0, 2), (3, 0), (2, 0, 4)])
def test_empty_array_gives_zero_function(suffix, shape):
    dtype = dict((s, d) for s, d, _ in PAIRS)[suffix]
    assert rows(cls("Pcf", suffix)(np.zeros(shape, dtype=dtype))) == [[0, 0]]


CONSTRUCTION_ERRORS = [
    (np.zeros(3), RuntimeError, "Input array should have two dimensions (time + value)."),
    (np.zeros((2, 2, 2)), RuntimeError, "Input array should have two dimensions (time + value)."),
    (np.zeros((2, 3)), RuntimeError, "Input array should be Nx2 (supplied shape is (2, 3))."),
    ([[0, 1], [2, 5], [1, 3]], ValueError, "Breakpoints must be given in non-decreasing time order."),
    ([[1, 0], [0, 1]], ValueError, "Breakpoints must be given in non-decreasing time order."),
    ([[1, 2], [3, 4]], ValueError, "The first breakpoint must have time t=0 (got t=1.000000)."),
    ([[5, 2]], ValueError, "The first breakpoint must have time t=0 (got t=5.000000)."),
]


@pytest.mark.parametrize("suffix", SUFFIXES)
@pytest.mark.parametrize("data,exc,msg", CONSTRUCTION_ERRORS)
def test_construction_errors(suffix, data, exc, msg):
    dtype = dict((s, d) for s, d, _ in PAIRS)[suffix]
    with pytest.raises(exc) as info:
        cls("Pcf", suffix)(np.asarray(data).astype(dtype))
    assert str(info.value) == msg


@pytest.mark.parametrize("suffix", SUFFIXES[:2])
@pytest.mark.parametrize(
    "data,msg",
    [
        ([[np.nan, 1]], "The first breakpoint must have time t=0 (got t=nan)."),
        ([[0, 1], [np.nan, 2]], "Breakpoints must be given in non-decreasing time order."),
        ([[0, 1], [np.nan, 2], [3, 4]], "Breakpoints must be given in non-decreasing time order."),
    ],
)
def test_nan_times_are_rejected(suffix, data, msg):
    with pytest.raises(ValueError) as info:
        make(suffix, data)
    assert str(info.value) == msg


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_construction_keeps_rows_and_reads_strided_arrays(suffix):
    assert rows(make(suffix, [[0, 1], [0, 2]])) == [[0, 1], [0, 2]]
    dtype = dict((s, d) for s, d, _ in PAIRS)[suffix]
    big = np.array([[0, 9, 1], [7, 9, 9], [2, 9, 3]], dtype=dtype)
    assert rows(cls("Pcf", suffix)(big[::2, ::2])) == [[0, 1], [2, 3]]
    assert rows(cls("Pcf", suffix)(np.array([[0, 0, 5], [1, 3, 4]], dtype=dtype).T[:, :2][[0, 2]])) == [[0, 1], [5, 4]]
    # Nested lists are converted; a PCF of another pair is read through its buffer.
    assert rows(cls("Pcf", suffix)([[0, 1], [2, 3]])) == [[0, 1], [2, 3]]
    other = make("_f64_f64", [[0, 1.5], [2, -3]])
    assert rows(cls("Pcf", suffix)(other)) == np.asarray(other).astype(dtype).tolist()


def test_buffer_is_readonly_view_of_breakpoints():
    f = make("_f64_f64", [[0, 1], [2, 5]])
    m = memoryview(f)
    assert m.readonly and m.format == "d" and m.shape == (2, 2) and m.strides == (16, 8)
    get_buffer = ctypes.pythonapi.PyObject_GetBuffer
    get_buffer.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
    view = (ctypes.c_byte * 128)()
    PyBUF_WRITABLE = 1
    with pytest.raises(BufferError, match="Writable buffer requested for readonly storage"):
        get_buffer(f, ctypes.addressof(view), PyBUF_WRITABLE)
    g = f.copy()
    assert rows(g) == rows(f) and g is not f
    assert not (f == g)  # identity comparison; PCFs are hashable by identity
    assert hash(f) != hash(g) or f is g


# --------------------------------------------------------------------- arithmetic


def refine_check(suffix, f, g, op, result):
    """Checks the result against an independent reference on the common refinement."""
    pf, pg, pr = np.asarray(f), np.asarray(g), np.asarray(result)
    ts = np.unique(np.concatenate([pf[:, 0], pg[:, 0]]))
    expect = op(ref_eval(pf, ts), ref_eval(pg, ts))
    np.testing.assert_array_equal(ref_eval(pr, ts), expect.astype(pr.dtype))


ARITH = [
    ([[0, 1], [2, 3]], [[0, 0], [1, 5]], "add", [[0, 1], [1, 6], [2, 8]]),
    ([[0, 1], [2, 3]], [[0, 0], [1, 5]], "mul", [[0, 0], [1, 5], [2, 15]]),
    ([[0, 1], [2, 3]], [[0, 0], [1, 5]], "sub", [[0, 1], [1, -4], [2, -2]]),
    ([[0, 1], [2, 3]], [[0, -1], [2, -3]], "add", [[0, 0]]),
    ([[0, 1], [1, 1]], [[0, 0]], "add", [[0, 1]]),
    ([[0, 1], [3, 2], [3, 4]], [[0, 0]], "add", [[0, 1], [3, 2], [3, 4]]),
    ([[0, 1], [3, 2], [3, 4]], [[0, 0], [3, 5], [3, 6]], "add", [[0, 1], [3, 7], [3, 10]]),
    ([[0, 8], [2, 12]], [[0, 2], [1, 4], [3, 3]], "truediv", [[0, 4], [1, 2], [2, 3], [3, 4]]),
]


@pytest.mark.parametrize("suffix", SUFFIXES)
@pytest.mark.parametrize("a,b,opname,expected", ARITH)
def test_pcf_with_pcf(suffix, a, b, opname, expected):
    f, g = make(suffix, a), make(suffix, b)
    r = getattr(f, f"__{opname}__")(g)
    assert rows(r) == expected
    assert rows(f) == a and rows(g) == b  # operands unchanged
    ops = {"add": np.add, "sub": np.subtract, "mul": np.multiply,
           "truediv": (lambda x, y: x / y) if suffix[1] == "f" else (lambda x, y: np.trunc(x / y))}
    refine_check(suffix, f, g, ops[opname], r)
    if opname == "add":
        assert rows(cls("Backend", suffix).add(f, g)) == expected


def test_nan_pieces_are_not_merged():
    f = make("_f64_f64", [[0, 0], [1, np.nan], [2, np.nan], [3, 0]])
    r = np.asarray(f + mw.Pcf_f64_f64())
    assert r.shape == (4, 2) and np.isnan(r[1:3, 1]).all() and r[3].tolist() == [3, 0]


SCALAR = [
    ("__add__", 2, lambda v: v + 2),
    ("__radd__", 2, lambda v: 2 + v),
    ("__sub__", 2, lambda v: v - 2),
    ("__rsub__", 10, lambda v: 10 - v),
    ("__mul__", 0, lambda v: v * 0),
    ("__rmul__", 3, lambda v: 3 * v),
    ("__truediv__", 2, lambda v: v / 2),
]


@pytest.mark.parametrize("suffix", SUFFIXES)
@pytest.mark.parametrize("name,x,fn", SCALAR)
def test_pcf_with_number_keeps_breakpoints(suffix, name, x, fn):
    data = [[0, 4], [1, 4], [3, -6]]
    r = np.asarray(getattr(make(suffix, data), name)(x))
    pts = np.array(data, dtype=r.dtype)
    expect = fn(pts[:, 1])
    if suffix[1] == "i" and name == "__truediv__":
        expect = np.trunc(pts[:, 1] / x)
    assert r[:, 0].tolist() == pts[:, 0].tolist()
    np.testing.assert_array_equal(r[:, 1], expect.astype(r.dtype))
    assert np.asarray(-make(suffix, data))[:, 1].tolist() == [-4, -4, 6]


NUMPY_SCALAR_OPS = {
    "s * f": lambda f, s: s * f, "s + f": lambda f, s: s + f, "s - f": lambda f, s: s - f,
    "s / f": lambda f, s: s / f, "f * s": lambda f, s: f * s, "f + s": lambda f, s: f + s,
    "f - s": lambda f, s: f - s, "f / s": lambda f, s: f / s,
}


@pytest.mark.parametrize("op", NUMPY_SCALAR_OPS.values(), ids=NUMPY_SCALAR_OPS.keys())
@pytest.mark.parametrize("suffix,scalars", [
    ("_f32_f32", [np.float64(2.0), np.float32(2), np.int64(2)]),
    ("_f64_f64", [np.float64(2.0), np.float64(1), np.float32(2), np.int32(2)]),
    ("_i32_i32", [np.int64(2), np.int32(1), np.int8(3)]),
    ("_i64_i64", [np.int64(2), np.int32(3), np.uint8(2)]),
])
def test_numpy_scalars_combine_as_python_numbers_do(suffix, scalars, op):
    """NumPy must not take the PCF for its breakpoint array: the PCF's own
    (reflected) operators run and give a PCF."""
    f = make(suffix, [[0, 1], [1, 4], [3, 0]])
    for s in scalars:
        python_number = float(s) if suffix in ("_f32_f32", "_f64_f64") else int(s)
        result = op(f, s)
        assert type(result) is cls("Pcf", suffix), (s, type(result))
        np.testing.assert_array_equal(rows(result), rows(op(f, python_number)))


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_pcfs_opt_out_of_numpy_ufuncs(suffix):
    f = make(suffix, [[0, 1], [1, 0]])
    assert cls("Pcf", suffix).__array_ufunc__ is None
    with pytest.raises(TypeError):
        np.add(f, 1)
    # The breakpoints are still there for NumPy to read.
    assert np.asarray(f).tolist() == [[0, 1], [1, 0]]
    if suffix in ("_i32_i32", "_i64_i64"):
        # A float does not combine with an integer PCF, whether Python's or NumPy's.
        for s in (2.0, np.float64(2.0)):
            with pytest.raises(TypeError):
                s * f


def test_rtruediv_and_float_division_by_zero():
    r = np.asarray(1.0 / make("_f32_f32", [[0, 2], [1, 0]]))
    assert r.tolist() == [[0, 0.5], [1, math.inf]]
    z = np.asarray(0.0 / make("_f64_f64", [[0, 2], [1, 0]]))
    assert z[0, 1] == 0 and np.isnan(z[1, 1])


@pytest.mark.parametrize("suffix,dtype,_", INT_PAIRS)
def test_integer_division_never_faults(suffix, dtype, _):
    mn = int(np.iinfo(dtype).min)
    assert rows(make(suffix, [[0, 6], [2, 0]]) / make(suffix, [[0, 4], [1, 0]])) == [[0, 1], [1, 0]]
    assert rows(make(suffix, [[0, 6], [1, -7]]) / 0) == [[0, 0], [1, 0]]
    assert rows(7 / make(suffix, [[0, 0], [1, 2], [2, -2]])) == [[0, 0], [1, 3], [2, -3]]
    assert rows(make(suffix, [[0, mn]]) / -1) == [[0, mn]]
    assert rows(-make(suffix, [[0, mn]])) == [[0, mn]]
    assert rows(make(suffix, [[0, -mn - 1]]) + 1) == [[0, mn]]  # wraps like NumPy
    assert rows(make(suffix, [[0, 6]]) / make(suffix, [[0, mn]])) == [[0, 0]]
    # The integer quotient of two PCFs whose last value is 0 (the common case).
    assert rows(make(suffix, [[0, 6], [3, 0]]) / make(suffix, [[0, 3], [3, 0]])) == [[0, 2], [3, 0]]


@pytest.mark.parametrize("suffix", SUFFIXES[2:])
def test_integer_operands_reject_python_floats(suffix):
    f = make(suffix, [[0, 1]])
    for call in (lambda: f + 1.5, lambda: f * 2.0, lambda: 1.5 - f, lambda: f ** 0.5):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_incompatible_operands_raise_type_error(suffix):
    f = make(suffix, [[0, 1]])
    other = mw.Pcf_f64_f64() if suffix != "_f64_f64" else mw.Pcf_f32_f32()
    for call in (lambda: f + other, lambda: f + "a", lambda: f + mw.Pcf64Tensor(mw.Shape([1]))):
        with pytest.raises(TypeError):
            call()


# --------------------------------------------------------------------- powers


POWERS = [
    ("_i32_i32", [[0, 3], [1, -3]], 2, [[0, 9], [1, 9]]),
    ("_i32_i32", [[0, 3], [1, -3]], 3, [[0, 27], [1, -27]]),
    ("_i32_i32", [[0, 2]], -1, [[0, 0]]),
    ("_i32_i32", [[0, 2]], 40, [[0, 2**31 - 1]]),  # saturates
    ("_i32_i32", [[0, 0]], -1, [[0, 2**31 - 1]]),  # +inf saturates
    ("_i64_i64", [[0, -2]], 63, [[0, -(2**63)]]),
    ("_i64_i64", [[0, 3], [2, 0]], 2, [[0, 9], [2, 0]]),
    ("_f32_f32", [[0, 1.5], [1, -2]], 2, [[0, 2.25], [1, 4]]),
    ("_f64_f64", [[0, 4], [1, 9], [2, 9]], 0.5, [[0, 2], [1, 3], [2, 3]]),
]


@pytest.mark.parametrize("suffix,data,e,expected", POWERS)
def test_pow(suffix, data, e, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert rows(make(suffix, data) ** e) == expected


@pytest.mark.parametrize("suffix", SUFFIXES[:2])
def test_pow_warns_once_on_nonfinite(suffix):
    f = make(suffix, [[0, -1], [1, -4], [2, 0]])
    with pytest.warns(RuntimeWarning, match="invalid or infinite value encountered in pcf pow") as rec:
        r = np.asarray(f ** 0.5)
    assert len(rec) == 1 and np.isnan(r[:2, 1]).all() and r[2, 1] == 0
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            f ** -1.0


# --------------------------------------------------------------------- evaluation


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_scalar_evaluation(suffix):
    f = make(suffix, [[0, 1], [2, 5], [4, 3], [4, 7]])
    assert [f(t) for t in (0, 1, 2, 3, 4, 10**6)] == [1, 1, 5, 5, 7, 7]
    with pytest.raises(ValueError, match=r"^Cannot evaluate PCF before time 0\.$"):
        f(-1)


def test_scalar_evaluation_special_floats():
    f = make("_f32_f32", [[0, 1], [2, 5], [4, 3]])
    assert f(3.999) == 5 and f(1e30) == 3 and f(math.inf) == 3 and f(-0.0) == 1
    assert math.isnan(f(math.nan))  # no time at all: no value
    assert isinstance(f(1), float)


@pytest.mark.parametrize("suffix,dtype,_", PAIRS)
def test_array_evaluation_matches_reference(suffix, dtype, _):
    rng = np.random.default_rng(5)
    t = np.concatenate([[0], np.sort(rng.integers(0, 50, 30))]).astype(dtype)
    data = np.stack([t, rng.integers(-9, 9, t.size).astype(dtype)], axis=1)
    f = cls("Pcf", suffix)(data)
    times = rng.integers(0, 60, (4, 5, 3)).astype(dtype)
    if np.dtype(dtype).kind == "f":
        # NaN times among the numbers, some of them where the strided view below reads.
        times[rng.random(times.shape) < 0.2] = np.nan
        times[0, 0, 1] = times[3, 4, :] = np.nan
    out = f(times)
    assert out.dtype == dtype and out.shape == times.shape
    np.testing.assert_array_equal(out, ref_eval(data, times))
    # Any strides, read-only input, input never written.
    view = times[::-1, :, 1]
    view_copy = view.copy()
    np.testing.assert_array_equal(f(view), ref_eval(data, view_copy))
    times.flags.writeable = False
    np.testing.assert_array_equal(f(times), ref_eval(data, times))
    np.testing.assert_array_equal(view, view_copy)


def test_array_evaluation_order_ties_nan_and_shapes():
    f = make("_f64_f64", [[0, 1], [2, 5], [2, 7], [4, 3]])
    assert f(np.array([3.0, 0, 2, 2, 1])).tolist() == [7, 1, 7, 7, 1]
    assert f(np.array([[2.0, 0.5], [1.0, 3.0]])).tolist() == [[7, 1], [1, 7]]
    out = f(np.array([5.0, np.nan, 0.0, np.nan, 3.0]))
    np.testing.assert_array_equal(out, [3, np.nan, 1, np.nan, 7])  # NaN gives NaN, as f(nan) does
    assert f(np.zeros((3, 0))).shape == (3, 0)
    z = f(np.array(2.5))
    assert z.shape == () and z == 7
    with pytest.raises(ValueError, match="Cannot evaluate PCF before time 0."):
        f(np.array([3.0, 1.0, -1e-9, np.nan]))


def test_integer_array_call_with_python_float():
    f = make("_i32_i32", [[0, 1], [2, 5]])
    r = f(2.5)  # not a number for the integer pair: a 0-d array cast to 2
    assert isinstance(r, np.ndarray) and r.shape == () and r.dtype == np.int32 and r == 5


# --------------------------------------------------------------------- rectangles


def test_rectangle_class():
    r = mw.Rectangle_f32_f32(1.0, 2.0, 0.5, -3.0)
    assert repr(r) == "Rectangle(left=1, right=2, fv=0.5, gv=-3)"
    assert r == mw.Rectangle_f32_f32(left=1.0, right=2.0, f_value=0.5, g_value=-3.0)
    assert repr(mw.Rectangle_i32_i32()) == "Rectangle(left=0, right=0, fv=0, gv=0)"
    r.right = 7
    assert repr(r) == "Rectangle(left=1, right=7, fv=0.5, gv=-3)"
    n = mw.Rectangle_f64_f64(0.0, 1.0, math.nan, 0.0)
    assert not (n == n)
    with pytest.raises(TypeError):
        r == None  # noqa: E711
    with pytest.raises(TypeError):
        hash(r)
    big = mw.Rectangle_f32_f32(0.0, float(np.finfo(np.float32).max), 1.0, 1.0)
    assert repr(big) == "Rectangle(left=0, right=3.40282e+38, fv=1, gv=1)"


MAXT = {"_f32_f32": float(np.finfo(np.float32).max), "_f64_f64": float(np.finfo(np.float64).max),
        "_i32_i32": 2**31 - 1, "_i64_i64": 2**63 - 1}

RECTS = [
    ([[0, 1], [2, 3]], [[0, 5], [1, 6], [2, 7]], {}, [(0, 1, 1, 5), (1, 2, 1, 6), (2, "max", 3, 7)]),
    ([[0, 1], [2, 3]], [[0, 5], [1, 6], [2, 7]], {"a": 1, "b": 1}, []),
    ([[0, 1], [2, 3]], [[0, 5], [1, 6], [2, 7]], {"b": 3}, [(0, 1, 1, 5), (1, 2, 1, 6), (2, 3, 3, 7)]),
    ([[0, 1], [3, 2], [3, 4]], [[0, 0]], {"b": 5}, [(0, 3, 1, 0), (3, 3, 2, 0), (3, 5, 4, 0)]),
    ([[0, 1], [3, 2], [3, 4]], [[0, 0]], {"a": 3, "b": 5}, [(3, 5, 4, 0)]),
    ([[0, 1], [3, 2], [3, 4]], [[0, 0], [3, 5], [3, 6]], {"b": 9}, [(0, 3, 1, 0), (3, 3, 2, 5), (3, 9, 4, 6)]),
    ([[0, 1], [10, 2]], [[0, 0]], {"b": 5}, [(0, 5, 1, 0)]),
    ([[0, 1], [2, 2]], [[0, 0]], {"a": -2, "b": 1}, [(-2, 1, 1, 0)]),
    ([[0, 1]], [[0, 2]], {"a": 4, "b": 2}, []),
]


@pytest.mark.parametrize("suffix", SUFFIXES)
@pytest.mark.parametrize("a,b,kw,expected", RECTS)
def test_iterate_rectangles(suffix, a, b, kw, expected):
    R = cls("Rectangle", suffix)
    got = cls("Backend", suffix).iterate_rectangles(make(suffix, a), make(suffix, b), **kw)
    want = [R(l, MAXT[suffix] if r == "max" else r, fv, gv) for l, r, fv, gv in expected]
    assert len(got) == len(want) and all(x == y for x, y in zip(got, want)), got


def test_iterate_rectangles_to_infinity():
    f = make("_f64_f64", [[0, 1], [math.inf, 2]])
    g = make("_f64_f64", [[0, 0], [math.inf, 3]])
    got = mw.Backend_f64_f64.iterate_rectangles(f, g)
    assert len(got) == 1 and got[0] == mw.Rectangle_f64_f64(0.0, MAXT["_f64_f64"], 1.0, 0.0)
    got = mw.Backend_f64_f64.iterate_rectangles(make("_f64_f64", [[0, 1], [1, 2]]), g, b=math.inf)
    assert [x.right for x in got] == [1, math.inf]


# --------------------------------------------------------------------- backend


def native(ctype, fn):
    proto = ctypes.CFUNCTYPE(ctype, ctype, ctype, ctype, ctype)
    cb = proto(fn)
    return cb, ctypes.cast(cb, ctypes.c_void_p).value


@pytest.mark.parametrize("suffix,dtype,ctype", PAIRS)
def test_combine_with_native_function(suffix, dtype, ctype):
    f, g = make(suffix, [[0, 1], [2, 3]]), make(suffix, [[0, 0], [1, 5]])
    seen = []

    def add(l, r, fv, gv):
        seen.append((l, fv, gv))
        return fv + gv

    cb, addr = native(ctype, add)
    B = cls("Backend", suffix)
    assert rows(B.combine(f, g, addr)) == rows(B.add(f, g))
    assert [s[0] for s in seen] == [0, 1, 2]
    with pytest.raises(ValueError):
        B.combine(f, g, 0)
    with pytest.raises(TypeError):
        B.combine(f, g, -1)


def largest(dtype):
    return np.finfo(dtype).max if np.issubdtype(dtype, np.floating) else np.iinfo(dtype).max


@pytest.mark.parametrize("suffix,dtype,ctype", PAIRS)
def test_arithmetic_keeps_breakpoints_at_the_largest_time(suffix, dtype, ctype):
    top = largest(dtype)
    f = make(suffix, [[0, 1], [top, 2]])
    zero = cls("Pcf", suffix)()
    B = cls("Backend", suffix)
    cb, addr = native(ctype, lambda l, r, fv, gv: fv + gv)
    results = {
        "f + 0": f + zero, "0 + f": zero + f, "f - 0": f - zero, "f * 1": f * make(suffix, [[0, 1]]),
        "add": B.add(f, zero), "combine": B.combine(f, zero, addr),
        "parallel_reduce": B.parallel_reduce([zero, f, zero], addr), "average": B.average([f, f]),
    }
    for name, result in results.items():
        assert rows(result) == rows(f), name
        assert result(top) == 2, name


@pytest.mark.parametrize("suffix,dtype,_", FLOAT_PAIRS)
def test_arithmetic_keeps_breakpoints_at_infinity(suffix, dtype, _):
    f = make(suffix, [[0, 1], [np.inf, 2]])
    g = make(suffix, [[0, 1], [largest(dtype), 3]])
    assert rows(f + cls("Pcf", suffix)()) == rows(f)
    assert (f + g)(np.inf) == 5 and (f + g)(largest(dtype)) == 4
    mean = mw.Reductions_f32_f32 if suffix == "_f32_f32" else mw.Reductions_f64_f64
    tensor = getattr(mw, "Pcf32Tensor" if suffix == "_f32_f32" else "Pcf64Tensor")(mw.Shape([2]), f)
    assert rows(mean.mean(tensor, 0)._get_element([0])) == rows(f)


@pytest.mark.parametrize("suffix,dtype,ctype", PAIRS)
def test_parallel_reduce_matches_sequential_fold(suffix, dtype, ctype):
    rng = np.random.default_rng(11)
    pcfs = []
    for _ in range(37):
        # Distinct times: with repeated times the zero-width pieces depend on the grouping.
        t = np.concatenate([[0], np.sort(rng.choice(np.arange(1, 40), 6, replace=False))]).astype(dtype)
        pcfs.append(cls("Pcf", suffix)(np.stack([t, rng.integers(-5, 5, t.size).astype(dtype)], 1)))
    # Python callbacks need the interpreter lock on the pool's workers: the call must not deadlock.
    cb, addr = native(ctype, lambda l, r, fv, gv: fv + gv)
    B = cls("Backend", suffix)
    got = B.parallel_reduce(pcfs, addr)
    seq = pcfs[0]
    for p in pcfs[1:]:
        seq = seq + p
    assert rows(got) == rows(seq)  # small integers: exact in every type
    avg = np.asarray(B.average(pcfs))
    expect = np.asarray(seq).copy()
    expect[:, 1] = expect[:, 1] / 37 if suffix[1] == "f" else np.trunc(expect[:, 1] / 37)
    np.testing.assert_allclose(avg, expect.astype(dtype), rtol=1e-6)


def test_parallel_reduce_with_repeated_times_gives_the_same_function():
    rng = np.random.default_rng(3)
    pcfs = []
    for _ in range(27):
        t = np.concatenate([[0], np.sort(rng.integers(1, 12, 6))]).astype(np.float64)
        pcfs.append(mw.Pcf_f64_f64(np.stack([t, rng.integers(-5, 5, t.size).astype(np.float64)], 1)))
    cb, addr = native(ctypes.c_double, lambda l, r, fv, gv: fv + gv)
    got = mw.Backend_f64_f64.parallel_reduce(pcfs, addr)
    ts = np.linspace(0, 13, 1301)
    np.testing.assert_array_equal(got(ts), sum(p(ts) for p in pcfs))


def test_parallel_reduce_grouping_is_fixed():
    # Difference is not associative: the result shows the grouping, blocks of 8.
    vals = [100, 1, 2, 3, 4, 5, 6, 7, 50, 1, 2]
    pcfs = [make("_f64_f64", [[0, v]]) for v in vals]
    cb, addr = native(ctypes.c_double, lambda l, r, fv, gv: fv - gv)
    got = rows(mw.Backend_f64_f64.parallel_reduce(pcfs, addr))
    block0 = 100 - sum(vals[1:8])
    block1 = 50 - 1 - 2
    assert got == [[0, block0 - block1]]
    for _ in range(5):
        assert rows(mw.Backend_f64_f64.parallel_reduce(pcfs, addr)) == got


def test_reductions_of_one_and_of_none():
    calls = []
    cb, addr = native(ctypes.c_double, lambda *a: calls.append(a) or 0.0)
    f = make("_f64_f64", [[0, 1], [1, 1]])
    assert rows(mw.Backend_f64_f64.parallel_reduce([f], addr)) == [[0, 1], [1, 1]] and calls == []
    assert rows(mw.Backend_f64_f64.average([f])) == [[0, 1], [1, 1]]
    with pytest.raises(TypeError):
        mw.Backend_f64_f64.average([f, mw.Pcf_f32_f32()])


REFUSED_REDUCTIONS = [
    ("parallel_reduce", lambda B, f, addr: B.parallel_reduce([], addr),
     "parallel_reduce: cannot reduce an empty list of PCFs"),
    ("average", lambda B, f, addr: B.average([]), "average: cannot average an empty list of PCFs"),
    ("parallel_reduce_null", lambda B, f, addr: B.parallel_reduce([f], 0), "Reduction function address must not be 0."),
    ("combine_null", lambda B, f, addr: B.combine(f, f, 0), "Reduction function address must not be 0."),
]


@pytest.mark.parametrize("suffix", SUFFIXES)
@pytest.mark.parametrize("name,call,msg", REFUSED_REDUCTIONS, ids=[r[0] for r in REFUSED_REDUCTIONS])
def test_empty_lists_and_null_addresses_are_refused(suffix, name, call, msg):
    ctype = dict((s, c) for s, _, c in PAIRS)[suffix]
    cb, addr = native(ctype, lambda *a: 0)
    with pytest.raises(ValueError) as info:
        call(cls("Backend", suffix), make(suffix, [[0, 1]]), addr)
    assert str(info.value) == msg


def test_reductions_survive_pool_replacement_from_another_thread():
    # The reductions let other Python threads run while they wait; one of those may
    # replace the CPU pool meanwhile.
    # No Python callback here: limit_cpus holds the interpreter lock while the old pool
    # drains, so a reduction that needs the lock on the workers cannot finish meanwhile.
    pcfs = [make("_f64_f64", [[0, i], [i + 1, 0]]) for i in range(16)]
    expected = rows(mw.Backend_f64_f64.average(pcfs))
    stop, results = [], []

    def reduce_until_stopped():
        r = None
        while not stop:
            r = mw.Backend_f64_f64.average(pcfs)
        results.append(rows(r))

    threads = [threading.Thread(target=reduce_until_stopped) for _ in range(3)]
    try:
        for t in threads:
            t.start()
        for k in range(300):
            mw.limit_cpus(1 + k % 4)
    finally:
        stop.append(True)
        for t in threads:
            t.join()
        mw.limit_cpus(os.cpu_count())
    assert results == [expected] * len(threads)


def test_parallel_reduce_propagates_callback_result_types():
    assert rows(mw.Backend_i32_i32.average([make("_i32_i32", [[0, -3]]), make("_i32_i32", [[0, 0]])])) == [[0, -1]]
    assert rows(mw.Backend_f32_f32.average([make("_f32_f32", [[0, 1], [2, 3]]), make("_f32_f32", [[0, 3], [1, 1]])])) == [
        [0, 2], [1, 1], [2, 2]]


NORMS = [
    # suffix, rows, l1, l2, (p, lp), linf
    ("_f32_f32", [[0, 2], [1, 0]], 2, 2, (3.0, 2), 2),
    ("_f64_f64", [[0, 3], [2, -1], [5, 0]], 9, math.sqrt(21), (1.0, 9), 3),
    ("_i32_i32", [[0, 3], [2, -1], [5, 0]], 9, 4, (1.0, 9), 3),
    ("_i64_i64", [[0, 3], [2, -1], [5, 0]], 9, 4, (3.0, 3), 3),
    ("_i32_i32", [[0, 3], [1, 0]], 3, 3, (2.7, 3), 3),  # p truncated to 2
    # The 7 holds on no interval: the integrals pass over it, the largest value counts it.
    ("_f64_f64", [[0, 1], [2, 7], [2, 0]], 2, math.sqrt(2), (2.0, math.sqrt(2)), 7),
    ("_i64_i64", [[0, 1], [2, -9], [2, 3], [4, 0]], 8, 4, (1.0, 8), 9),
    ("_f32_f32", [[0, 1], [1, -6], [1, 2], [3, 0]], 5, 3, (3.0, 17 ** (1 / 3)), 6),
    ("_f64_f64", [[0, -5], [1, 2], [3, 0]], 9, math.sqrt(33), (1.0, 9), 5),
]


@pytest.mark.parametrize("suffix,data,l1,l2,plp,linf", NORMS)
def test_norms(suffix, data, l1, l2, plp, linf):
    B, f = cls("Backend", suffix), make(suffix, data)
    assert B.single_l1_norm(f) == pytest.approx(l1, rel=1e-6)
    assert B.single_l2_norm(f) == pytest.approx(l2, rel=1e-6)
    assert B.single_lp_norm(f, plp[0]) == pytest.approx(plp[1], rel=1e-6)
    assert B.single_linfinity_norm(f) == linf
    # Independent reference for the integrals on [0, last time].
    pts = np.asarray(data, dtype=float)
    w = np.diff(pts[:, 0])
    assert B.single_l1_norm(f) == pytest.approx(np.sum(w * np.abs(pts[:-1, 1])))


def test_norms_edge_values():
    B = mw.Backend_f32_f32
    assert B.single_l1_norm(make("_f32_f32", [[0, 1]])) == pytest.approx(float(np.finfo(np.float32).max))
    assert B.single_l1_norm(make("_f32_f32", [[0, 2]])) == math.inf
    assert B.single_linfinity_norm(mw.Pcf_f32_f32()) == 0
    assert B.single_linfinity_norm(make("_f32_f32", [[0, np.nan], [1, 2]])) == 2
    assert B.single_linfinity_norm(make("_f32_f32", [[0, np.nan]])) == 0
    assert math.isnan(B.single_l1_norm(make("_f32_f32", [[0, np.nan], [1, 0]])))
    d = make("_f64_f64", [[0, 3], [2, -1], [5, 0]])
    assert mw.Backend_f64_f64.single_lp_norm(d, 1.0) == mw.Backend_f64_f64.single_l1_norm(d)
    # Integer norms whose exact values leave the type saturate instead of faulting.
    I = mw.Backend_i32_i32
    assert I.single_lp_norm(make("_i32_i32", [[0, 5]]), 2.0) == math.isqrt(2**31 - 1)  # the sum saturated
    assert I.single_l2_norm(make("_i32_i32", [[0, 2**31 - 1]])) >= 0
    # The most negative value is the largest magnitude, not a value that nothing exceeds.
    assert I.single_linfinity_norm(make("_i32_i32", [[0, 3], [1, -2**31]])) == 2**31 - 1
    assert mw.Backend_i64_i64.single_linfinity_norm(make("_i64_i64", [[0, -2**63]])) == 2**63 - 1


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_zero_width_pieces_add_nothing_to_norms(suffix):
    dtype = dict((s, d) for s, d, _ in PAIRS)[suffix]
    B = cls("Backend", suffix)
    plain = make(suffix, [[0, 2], [1, -3], [2, 0]])
    extremes = [np.inf, -np.inf, np.nan] if suffix in ("_f32_f32", "_f64_f64") else [
        np.iinfo(dtype).max, np.iinfo(dtype).min]
    for x in extremes:
        for data in ([[0, 2], [1, x], [1, -3], [2, 0]], [[0, 2], [1, -3], [2, x], [2, 0]]):
            f = make(suffix, data)
            assert B.single_l1_norm(f) == B.single_l1_norm(plain) == 5, data
            assert B.single_l2_norm(f) == B.single_l2_norm(plain), data
            assert B.single_lp_norm(f, 3.0) == B.single_lp_norm(plain, 3.0), data
            # The largest value counts the zero-width piece too (NaN is passed over; the most
            # negative integer counts as the largest).
            top = np.inf if suffix in ("_f32_f32", "_f64_f64") else np.iinfo(dtype).max
            expected = 3 if np.isnan(x) else max(3, min(abs(x), top))
            assert B.single_linfinity_norm(f) == expected, data


@pytest.mark.parametrize("suffix,dtype,_", INT_PAIRS)
def test_integer_l1_and_l2_norms_saturate(suffix, dtype, _):
    """Exact integer norms (Python integers) capped at the type's largest value:
    never a wrapped small or negative number."""
    top, low = int(np.iinfo(dtype).max), int(np.iinfo(dtype).min)
    B = cls("Backend", suffix)
    rng = np.random.default_rng(8)
    cases = [[[0, top], [2, 0]], [[0, low], [1, 0]], [[0, top // 2 + 1], [1, -(top // 2 + 1)], [2, 0]],
             [[0, 2**30], [4, 0]], [[0, 3], [2, -1], [5, 0]], [[0, 0], [7, 1]]]
    for _ in range(50):
        times = np.concatenate([[0], np.sort(rng.integers(1, 20, 4)), [25]])
        values = np.append(rng.integers(low // 3, top // 3, 5, dtype=np.int64), 0)
        cases.append(np.column_stack([times, values]).tolist())
    for data in cases:
        f = make(suffix, data)
        ends = [int(t) for t, _ in data[1:]] + [top]
        pieces = [(e - int(t), abs(int(v))) for (t, v), e in zip(data, ends)]
        l1 = min(sum(w * m for w, m in pieces), top)
        l2 = min(sum(w * m * m for w, m in pieces), top)
        assert B.single_l1_norm(f) == l1, data
        assert B.single_l2_norm(f) == int(math.sqrt(float(l2))), data


# --------------------------------------------------------------------- futures


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_pcf_futures_without_state(suffix):
    fut = cls("Future", suffix)()
    for ms in (0, 1000):
        with pytest.raises(RuntimeError):
            fut.wait_for(ms)
    for bad in (2.5, 2**31):
        with pytest.raises(TypeError):
            fut.wait_for(bad)


def test_registration_order():
    names = [n for n in vars(mw) if n.split("_")[0] in ("Pcf", "Rectangle", "Backend", "Future") and n != "Future_void"]
    expected = [p + s for s in SUFFIXES for p in ("Pcf", "Rectangle", "Backend", "Future")]
    assert names == expected


def test_debug_print_writes_breakpoints(capfd):
    make("_f64_f64", [[0, 1], [2.5, -3]]).debug_print()
    make("_i32_i32", [[0, 7]]).debug_print()
    assert capfd.readouterr().out == "f(0) = 1, f(2.5) = -3\nf(0) = 7\n"


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_repeated_time_zero_uses_the_later_breakpoint(suffix):
    f = make(suffix, [[0, 1], [0, 2], [3, 4]])
    dtype = dict((s, d) for s, d, _ in PAIRS)[suffix]
    assert f(0) == 2 and f(np.zeros(3, dtype=dtype)).tolist() == [2, 2, 2]
