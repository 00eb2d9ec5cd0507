"""Evaluation of tensors of PCFs: at one time, at NumPy arrays and at tensors of times,
serially and on the pool; and the times of other types that PCFs take."""

import datetime
import decimal
import fractions
import re
import sys
import warnings

import numpy as np
import pytest

import _mw_cpu as mw

KINDS = [
    ("Pcf32Tensor", "Pcf_f32_f32", np.float32, "Float32Tensor", mw.ndarray_to_tensor_32),
    ("Pcf64Tensor", "Pcf_f64_f64", np.float64, "Float64Tensor", mw.ndarray_to_tensor_64),
    ("Pcf32iTensor", "Pcf_i32_i32", np.int32, "Int32Tensor", mw.ndarray_to_tensor_i32),
    ("Pcf64iTensor", "Pcf_i64_i64", np.int64, "Int64Tensor", mw.ndarray_to_tensor_i64),
]
THRESHOLDS = [0, 500, 2**64 - 1]


@pytest.fixture
def threshold():
    saved = mw.get_parallel_eval_threshold()

    def set_(value):
        mw.set_parallel_eval_threshold(value)

    yield set_
    mw.set_parallel_eval_threshold(saved)


def random_pcfs(kind, shape, seed, max_points=12):
    """A PCF tensor and the breakpoint arrays of its elements (row-major)."""
    tcls, pcls, dtype, _, _ = kind
    rng = np.random.default_rng(seed)
    t = getattr(mw, tcls)(mw.Shape(list(shape)))
    arrays = []
    for idx in np.ndindex(*shape):
        k = rng.integers(1, max_points)
        times = np.concatenate([[0], np.sort(rng.integers(0, 100, k - 1))]).astype(dtype)
        data = np.stack([times, rng.integers(-50, 50, k).astype(dtype)], axis=1)
        t._set_element(list(idx), getattr(mw, pcls)(data))
        arrays.append(data)
    return t, arrays


def reference(arrays, pshape, times):
    """Independent reference: one searchsorted per PCF."""
    times = np.asarray(times)
    out = np.empty(tuple(pshape) + times.shape, dtype=arrays[0].dtype if arrays else times.dtype)
    for flat, idx in enumerate(np.ndindex(*pshape)):
        data = arrays[flat]
        pos = np.searchsorted(data[:, 0], times, side="right") - 1
        vals = data[pos, 1]
        if times.dtype.kind == "f":
            vals = np.where(np.isnan(times), np.nan, vals)  # no time at all: no value
        out[idx] = vals
    return out


@pytest.mark.parametrize("kind", KINDS, ids=[k[0] for k in KINDS])
@pytest.mark.parametrize("thr", THRESHOLDS)
@pytest.mark.parametrize("pshape,tshape", [((7,), (40,)), ((3, 4), (5, 6)), ((), (9,)), ((5,), ()), ((2, 0), (3,)), ((4,), (3, 0))])
def test_array_times_match_reference(kind, thr, pshape, tshape, threshold):
    threshold(thr)
    dtype = kind[2]
    pcfs, arrays = random_pcfs(kind, pshape, seed=len(pshape) * 10 + len(tshape))
    rng = np.random.default_rng(1)
    times = rng.integers(0, 110, tshape).astype(dtype)
    out = pcfs(times)
    assert isinstance(out, np.ndarray) and out.dtype == dtype and out.shape == tuple(pshape) + tuple(tshape)
    if out.size:
        np.testing.assert_array_equal(out, reference(arrays, pshape, times))


@pytest.mark.parametrize("kind", KINDS, ids=[k[0] for k in KINDS])
@pytest.mark.parametrize("thr", THRESHOLDS)
def test_scalar_and_tensor_times(kind, thr, threshold):
    threshold(thr)
    _, _, dtype, tensor_name, to_tensor = kind
    pcfs, arrays = random_pcfs(kind, (3, 5), seed=4)
    out = pcfs(dtype(37).item())
    assert out.shape == (3, 5) and out.dtype == dtype
    np.testing.assert_array_equal(out, reference(arrays, (3, 5), dtype(37)))
    times = np.array([[5, 0, 99], [100, 37, 2]], dtype=dtype)
    res = pcfs(to_tensor(times))
    assert type(res).__name__ == tensor_name and res.shape == mw.Shape([3, 5, 2, 3])
    expect = reference(arrays, (3, 5), times)
    got = np.array([[[[res._get_element([a, b, c, d]) for d in range(3)] for c in range(2)] for b in range(5)] for a in range(3)])
    np.testing.assert_array_equal(got, expect)


@pytest.mark.parametrize("kind", KINDS, ids=[k[0] for k in KINDS])
def test_serial_and_parallel_give_identical_arrays(kind, threshold):
    dtype = kind[2]
    pcfs, _ = random_pcfs(kind, (37, 3), seed=9, max_points=40)
    rng = np.random.default_rng(2)
    times = rng.integers(0, 120, (50, 2)).astype(dtype)[:, ::-1]  # strided view
    results = []
    for thr in THRESHOLDS:
        threshold(thr)
        results.append((pcfs(times), pcfs(dtype(50).item())))
    for arr, scal in results[1:]:
        np.testing.assert_array_equal(arr, results[0][0])
        np.testing.assert_array_equal(scal, results[0][1])


@pytest.mark.parametrize("thr", THRESHOLDS)
def test_negative_time_raises_on_every_path(thr, threshold):
    threshold(thr)
    pcfs, _ = random_pcfs(KINDS[1], (30,), seed=3)
    msg = r"^Cannot evaluate PCF before time 0\.$"
    with pytest.raises(ValueError, match=msg):
        pcfs(-1.0)
    with pytest.raises(ValueError, match=msg):
        pcfs(np.array([[4.0, 2.0], [-1e-300, np.nan]]))
    with pytest.raises(ValueError, match=msg):
        pcfs(mw.ndarray_to_tensor_64(np.array([3.0, -2.0])))
    empty = mw.Pcf64Tensor(mw.Shape([0, 3]))
    assert empty(-1.0).shape == (0, 3)
    assert empty(np.array([-1.0, 2.0])).shape == (0, 3, 2)
    assert pcfs(np.array([-0.0]))[:, 0].tolist() == pcfs(0.0).tolist()


@pytest.mark.parametrize("thr", THRESHOLDS)
@pytest.mark.parametrize("kind", KINDS[:2], ids=[k[0] for k in KINDS[:2]])
def test_nan_times_give_nan(kind, thr, threshold):
    """A NaN time is no time at all: every path gives NaN there, and the times
    around it keep their own values."""
    threshold(thr)
    pcfs, arrays = random_pcfs(kind, (3, 2), seed=4)
    dtype = arrays[0].dtype
    times = np.array([[3.0, np.nan, 0.0], [2.0, np.nan, 9.0]], dtype=dtype)
    expected = reference(arrays, (3, 2), times)
    assert np.isnan(expected[:, :, :, 1]).all() and not np.isnan(expected[:, :, :, 0]).any()
    np.testing.assert_array_equal(pcfs(times), expected)
    tensor_times = (mw.ndarray_to_tensor_32 if dtype == np.float32 else mw.ndarray_to_tensor_64)(times)
    np.testing.assert_array_equal(np.asarray(pcfs(tensor_times)), expected)
    assert np.isnan(pcfs(np.nan)).all() and pcfs(np.nan).shape == (3, 2)
    f = pcfs._get_element([1, 1])
    np.testing.assert_array_equal(f(times), expected[1, 1])
    assert np.isnan(f(np.nan)) and np.isnan(f(np.array(np.nan)))


def test_shapes_and_conversions():
    f = mw.Pcf_f64_f64(np.array([[0, 1], [2, 5]], dtype=np.float64))
    pcfs = mw.Pcf64Tensor(mw.Shape([2]), f)
    assert pcfs(1.5).shape == (2,)
    assert pcfs(np.zeros((3, 4))).shape == (2, 3, 4)
    assert pcfs(mw.ndarray_to_tensor_64(np.zeros(3))).shape == mw.Shape([2, 3])
    assert pcfs([0, 1]).tolist() == [[1, 1], [1, 1]] and pcfs([0, 3]).dtype == np.float64
    assert pcfs(np.array(2.0)).shape == (2,)
    zero_d = mw.Pcf64Tensor(mw.Shape([]), f)
    r = zero_d(3.0)
    assert r.shape == () and r == 5
    assert zero_d(np.array([0.0, 3.0])).tolist() == [1, 5]
    ip = mw.Pcf32iTensor(mw.Shape([2]))
    assert ip(3).dtype == np.int32 and mw.Pcf64iTensor(mw.Shape([2]))(3).dtype == np.int64
    # A tensor of another time type is an array-like: it goes through the array row.
    assert isinstance(pcfs(mw.ndarray_to_tensor_32(np.zeros(3, dtype=np.float32))), np.ndarray)


def test_evaluation_of_a_strided_pcf_view():
    pcfs, arrays = random_pcfs(KINDS[1], (4, 6), seed=8)
    view = pcfs[[mw.slice_range(None, None, -1), mw.slice_range(1, None, 2)]]
    times = np.arange(0.0, 100.0, 7.0)
    full = reference(arrays, (4, 6), times)
    np.testing.assert_array_equal(view(times), full[::-1, 1::2])


# ------------------------------------------------ times of other types

def objects(*items):
    """An object array of the items as they are (NumPy would make arrays of sequences)."""
    array = np.empty(len(items), dtype=object)
    for k, item in enumerate(items):
        array[k] = item
    return array


BEFORE_ZERO = "Cannot evaluate PCF before time 0."


def not_finite(text):
    return f"Cannot evaluate PCF at time {text}: integer-time PCFs take finite times."


def too_late(text, dtype):
    return f"Cannot evaluate PCF at time {text}: {np.dtype(dtype).name} times end at {np.iinfo(dtype).max}."


# The PCF under test is 1 on [0, 2), 3 on [2, last) and 5 from last on, last being the
# largest time a float can give the type. A case is (id, time, dtype of the time, the
# value of the PCF there or the exact message).
INT32_LAST = 2**31 - 1
INT64_LAST = int(np.nextafter(2.0**63, 0))  # 9223372036854774784, the largest double below 2^63
COMMON_CASES = [
    ("-0.5", -0.5, np.float64, BEFORE_ZERO),
    ("-1e-300", -1e-300, np.float64, BEFORE_ZERO),
    ("float32 -0.5", np.float32(-0.5), np.float32, BEFORE_ZERO),
    ("float16 -0.5", np.float16(-0.5), np.float16, BEFORE_ZERO),
    ("longdouble -0.5", np.longdouble(-0.5), np.longdouble, BEFORE_ZERO),
    ("big-endian -0.5", -0.5, ">f8", BEFORE_ZERO),
    ("Fraction -1/2", fractions.Fraction(-1, 2), object, BEFORE_ZERO),
    ("Decimal -0.5", decimal.Decimal("-0.5"), object, BEFORE_ZERO),
    ("-2**64", -(2**64), object, BEFORE_ZERO),
    ("-0.0", -0.0, np.float64, 1),
    ("nan", np.nan, np.float64, not_finite("nan")),
    ("float32 nan", np.float32(np.nan), np.float32, not_finite("nan")),
    ("inf", np.inf, np.float64, not_finite("inf")),
    ("-inf", -np.inf, np.float64, not_finite("-inf")),
    ("1.999", 1.999, np.float64, 1),
    ("2.7", 2.7, np.float64, 3),
    ("float32 2.7", np.float32(2.7), np.float32, 3),
    ("float16 2.5", np.float16(2.5), np.float16, 3),
    ("Fraction 5/2", fractions.Fraction(5, 2), object, 3),
    ("bool", True, np.bool_, 1),
    ("uint16", 7, np.uint16, 3),
    # Numbers that are not floats are floored and their sign tested exactly, not through a float.
    ("Fraction just below 2", fractions.Fraction(2) - fractions.Fraction(1, 10**30), object, 1),
    ("Decimal just below 2", decimal.Decimal("1.99999999999999999999"), object, 1),
    ("longdouble just below 2", np.nextafter(np.longdouble(2), 0), np.longdouble, 1),
    ("longdouble object just below 2", np.nextafter(np.longdouble(2), 0), object, 1),
    ("Fraction -1e-400", fractions.Fraction(-1, 10**400), object, BEFORE_ZERO),
    ("Decimal -1e-400", decimal.Decimal("-1e-400"), object, BEFORE_ZERO),
    ("Decimal -0", decimal.Decimal("-0"), object, 1),
    ("Decimal nan", decimal.Decimal("nan"), object, not_finite("nan")),
    ("Decimal sNaN", decimal.Decimal("sNaN"), object, not_finite("sNaN")),
    ("Decimal inf", decimal.Decimal("inf"), object, not_finite("inf")),
    ("Decimal -inf", decimal.Decimal("-inf"), object, not_finite("-inf")),
    ("-10**5000", -(10**5000), object, BEFORE_ZERO),
    ("float16 object 2.5", np.float16(2.5), object, 3),
]

# Times neither type holds, with the text the message gives them: an int in full up to
# 2^128, any larger one rounded to three digits (whatever its size, and whatever limit
# Python sets on writing ints), another number as Python writes it while that is short.
TOO_LATE_FOR_BOTH = [
    ("2**128-1", 2**128 - 1, object, "340282366920938463463374607431768211455"),
    ("2**128", 2**128, object, "about 3.40e+38"),
    ("10**5000", 10**5000, object, "about 1.00e+5000"),
    ("long double 2**70", np.longdouble(2**70), object, "1.1805916207174113e+21"),
    ("Decimal 1e400", decimal.Decimal("1e400"), object, "1E+400"),
    ("Fraction 10**400 + 1/2", fractions.Fraction(2 * 10**400 + 1, 2), object, "about 1.00e+400"),
]
INT_TYPES = {
    "i32": ("Pcf_i32_i32", "Pcf32iTensor", np.int32, INT32_LAST, COMMON_CASES + [
        ("3e9", 3e9, np.float64, too_late("3000000000.0", np.int32)),
        ("float32 3e9", np.float32(3e9), np.float32, too_late("3000000000.0", np.int32)),
        ("2**31 float", 2.0**31, np.float64, too_late("2147483648.0", np.int32)),
        ("3000000000", 3000000000, np.int64, too_late("3000000000", np.int32)),
        ("uint32 2**31", np.uint32(2**31), np.uint32, too_late("2147483648", np.int32)),
        ("uint64 2**63", 2**63, np.uint64, too_late("9223372036854775808", np.int32)),
        ("2**64", 2**64, object, too_late("18446744073709551616", np.int32)),
        ("-3000000000", -3000000000, np.int64, BEFORE_ZERO),
        ("int64 max", 2**31 - 1, np.int64, 5),
        ("2147483646.5", 2147483646.5, np.float64, 3),
        ("2147483647.9", 2147483647.9, np.float64, 5),
        ("largest float below 2**31", float(np.nextafter(2.0**31, 0)), np.float64, 5),
        ("Fraction 6000000001/2", fractions.Fraction(6000000001, 2), object, too_late("6000000001/2", np.int32)),
        ("Fraction with a long text", fractions.Fraction(3 * 10**50 + 1, 10**40), object,
         too_late("about 3.00e+10", np.int32)),
    ] + [(case_id, t, dt, too_late(text, np.int32)) for case_id, t, dt, text in TOO_LATE_FOR_BOTH]),
    "i64": ("Pcf_i64_i64", "Pcf64iTensor", np.int64, INT64_LAST, COMMON_CASES + [
        ("1e19", 1e19, np.float64, too_late("1e+19", np.int64)),
        ("2**63 float", 2.0**63, np.float64, too_late("9.223372036854776e+18", np.int64)),
        ("uint64 2**63", 2**63, np.uint64, too_late("9223372036854775808", np.int64)),
        ("2**64", 2**64, object, too_late("18446744073709551616", np.int64)),
        ("3e9", 3e9, np.float64, 3),
        ("largest float below 2**63", float(INT64_LAST), np.float64, 5),
        ("the float before it", float(INT64_LAST) - 1024.0, np.float64, 3),
        ("Fraction 6000000001/2", fractions.Fraction(6000000001, 2), object, 3),
        ("Fraction with a long text", fractions.Fraction(3 * 10**50 + 1, 10**40), object, 3),
    ] + [(case_id, t, dt, too_late(text, np.int64)) for case_id, t, dt, text in TOO_LATE_FOR_BOTH]),
}


def signalling(text):
    return f"Cannot evaluate PCF at time {text}: float-time PCFs take quiet NaNs, not signalling ones."


# Float PCFs round every time to their time type first (-1e-50 is 0 in float32, and
# 1.9999999999 is 2): a time beyond its range is inf there and gives the last value, one
# below its negative is before time 0, and a signalling NaN is refused by name. The PCF
# under test is 1 on [0, 2), 3 on [2, last) and 5 from last on, last being 3e38 in
# float32 and 1e308 in float64. A case is (id, time, dtype of the time, the value there or
# the exact message in float32, and in float64).
FLOAT_CASES = [
    ("1e300", 1e300, np.float64, 5, 3),
    ("float64 1e300", np.float64(1e300), np.float64, 5, 3),
    ("1e39", 1e39, np.float64, 5, 3),
    ("-1e300", -1e300, np.float64, BEFORE_ZERO, BEFORE_ZERO),
    ("inf", np.inf, np.float64, 5, 5),
    ("longdouble 1e300", np.longdouble("1e300"), np.longdouble, 5, 3),
    ("longdouble 1e4000", np.longdouble("1e4000"), np.longdouble, 5, 5),
    ("longdouble -1e4000", np.longdouble("-1e4000"), np.longdouble, BEFORE_ZERO, BEFORE_ZERO),
    ("longdouble object 1e4000", np.longdouble("1e4000"), object, 5, 5),
    ("2**1000", 2**1000, object, 5, 3),
    ("2**1024", 2**1024, object, 5, 5),
    ("10**400", 10**400, object, 5, 5),
    ("-10**400", -(10**400), object, BEFORE_ZERO, BEFORE_ZERO),
    ("Fraction 10**400/3", fractions.Fraction(10**400, 3), object, 5, 5),
    ("Fraction -10**400/3", fractions.Fraction(-(10**400), 3), object, BEFORE_ZERO, BEFORE_ZERO),
    ("Decimal 1e400", decimal.Decimal("1e400"), object, 5, 5),
    ("Decimal -1e400", decimal.Decimal("-1e400"), object, BEFORE_ZERO, BEFORE_ZERO),
    ("Decimal sNaN", decimal.Decimal("sNaN"), object, signalling("sNaN"), signalling("sNaN")),
    ("Decimal -sNaN", decimal.Decimal("-sNaN"), object, signalling("-sNaN"), signalling("-sNaN")),
    ("Decimal sNaN with a payload", decimal.Decimal("sNaN12"), object, signalling("sNaN12"), signalling("sNaN12")),
    # Left as it is: the time rounded to the time type is the one looked up.
    ("-1e-50", -1e-50, np.float64, 1, BEFORE_ZERO),
    ("1.9999999999", 1.9999999999, np.float64, 3, 1),
    ("longdouble just below 2", np.nextafter(np.longdouble(2), 0), np.longdouble, 3, 3),
]
TIME_TYPES = {
    **INT_TYPES,
    "f32": ("Pcf_f32_f32", "Pcf32Tensor", np.float32, 3e38, [case[:4] for case in FLOAT_CASES]),
    "f64": ("Pcf_f64_f64", "Pcf64Tensor", np.float64, 1e308, [case[:3] + case[4:] for case in FLOAT_CASES]),
}
TENSOR_OF = {np.dtype(np.float32): mw.ndarray_to_tensor_32, np.dtype(np.float64): mw.ndarray_to_tensor_64,
             np.dtype(np.int64): mw.ndarray_to_tensor_i64, np.dtype(np.uint32): mw.ndarray_to_tensor_u32,
             np.dtype(np.uint64): mw.ndarray_to_tensor_u64}

# The forms of a time t of dtype dt: alone, in a strided array of dt, in a list (of t
# alone: NumPy makes [2**63, 1] an array of floats), in a strided object array, in a tensor of times of dt (read as an array through the buffer
# protocol where it is not of the PCFs' time class, as a Float64Tensor for a
# Pcf32iTensor), each with the values it gives where f(t) is v.
TIME_FORMS = {
    "scalar": (lambda t, dt: t, lambda v: v),
    "strided array": (lambda t, dt: np.array([t, 0, 1, 0, t], dtype=dt)[::2], lambda v: [v, 1, v]),
    "list": (lambda t, dt: [t, t], lambda v: [v, v]),
    "strided object array": (lambda t, dt: objects(t, 0, 1, 0, t)[::2], lambda v: [v, 1, v]),
    "tensor of times": (lambda t, dt: TENSOR_OF[np.dtype(dt)](np.array([t, 1], dtype=dt)), lambda v: [v, 1]),
}


def time_params():
    for key, (_, _, _, _, cases) in TIME_TYPES.items():
        for case_id, t, dt, expected in cases:
            for on in ("pcf", "tensor"):
                for form in TIME_FORMS:
                    if form != "tensor of times" or np.dtype(dt) in TENSOR_OF:
                        yield pytest.param(key, on, form, t, dt, expected, id=f"{key}-{on} {form}-{case_id}")


@pytest.mark.parametrize("key,on,form,t,dt,expected", list(time_params()))
def test_pcfs_take_times_of_other_types(key, on, form, t, dt, expected):
    """A PCF f, or a tensor of two copies of it, evaluated at a time given in each form. An
    integer PCF evaluates a float at the step it falls in and refuses a negative one as before
    time 0 like any negative time, and what its time type cannot hold by name; a float PCF
    rounds a time to its time type, so that one beyond its range gives the last value. NumPy
    warns of nothing: not when warnings are errors, nor when they are recorded."""
    pcls, tcls, dtype, last, _ = TIME_TYPES[key]
    f = getattr(mw, pcls)(np.array([[0, 1], [2, 3], [last, 5]], dtype=dtype))
    evaluate = f if on == "pcf" else getattr(mw, tcls)(mw.Shape([2]), f)
    given, values = TIME_FORMS[form]
    times = given(t, dt)
    for action in ("error", "always"):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter(action)
            if isinstance(expected, str):
                with pytest.raises(ValueError, match="^" + re.escape(expected) + "$"):
                    evaluate(times)
                result = None
            else:
                result = evaluate(times)
        assert [str(w.message) for w in caught] == []
        if result is None:
            continue
        # The scalar form of a PCF returns a Python number.
        assert isinstance(result, (int, float)) or np.asarray(result).dtype == dtype
        assert np.asarray(result).tolist() == (values(expected) if on == "pcf" else [values(expected)] * 2)


@pytest.mark.parametrize("key", INT_TYPES)
def test_a_negative_float_time_fails_only_where_something_is_evaluated(key):
    """As at a negative integer time, a tensor of no PCFs evaluates nothing at -0.5; a time
    the type cannot hold is refused all the same."""
    empty = getattr(mw, INT_TYPES[key][1])(mw.Shape([0]))
    assert empty(-0.5).shape == (0,) and empty(np.array([-0.5, 2.0])).shape == (0, 2)
    with pytest.raises(ValueError, match="^" + re.escape(not_finite("nan")) + "$"):
        empty(np.nan)


@pytest.fixture
def int_digits_limit():
    """Lowers Python's limit on the digits of an int written as text, for one test."""
    saved = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(640)
    yield
    sys.set_int_max_str_digits(saved)


@pytest.mark.parametrize("key", INT_TYPES)
@pytest.mark.parametrize("t,text", [(10**700, "about 1.00e+700"), (-(10**700), None),
                                    (fractions.Fraction(10**700 + 1, 10**680), "about 1.00e+20")],
                         ids=["10**700", "-10**700", "Fraction of 700 digits"])
def test_messages_of_huge_times_do_not_depend_on_pythons_limit_on_digits(key, t, text, int_digits_limit):
    pcls, _, dtype, _, _ = INT_TYPES[key]
    f = getattr(mw, pcls)(np.array([[0, 1]], dtype=dtype))
    expected = BEFORE_ZERO if text is None else too_late(text, dtype)
    for times in (t, objects(t)):
        with pytest.raises(ValueError, match="^" + re.escape(expected) + "$"):
            f(times)


# ------------------------------------------------ times that are not real numbers

def not_real(what):
    return f"Cannot evaluate PCF at {what}: times are real numbers."


# A case is (id, the time, the type the message names for it alone or in an object
# array, the dtype of the NumPy array of it or None where NumPy makes an object array).
NOT_REAL = [
    ("complex", -0.7 + 0j, "complex", np.complex128),
    ("complex 3e9", 3e9 + 0j, "complex", np.complex128),
    ("complex nan", complex(np.nan, 0), "complex", np.complex128),
    ("complex64", np.complex64(2), "numpy.complex64", np.complex64),
    ("clongdouble", np.clongdouble(2), "numpy.clongdouble", np.clongdouble),
    ("timedelta64 beyond 32 bits", np.timedelta64(2**32 + 3, "s"), "numpy.timedelta64", "m8[s]"),
    ("NaT", np.timedelta64("NaT", "s"), "numpy.timedelta64", "m8[s]"),
    ("datetime64", np.datetime64("2020-01-01"), "numpy.datetime64", "M8[D]"),
    ("str", "2", "str", "U1"),
    ("bytes", b"2", "bytes", "S1"),
    ("None", None, "NoneType", None),
    ("datetime.timedelta", datetime.timedelta(seconds=2), "datetime.timedelta", None),
]
# The forms of a time: the object alone, a strided array of its dtype (or a list of it
# where NumPy has no dtype for it) and a strided object array, each with the words the
# message names it by.
NOT_REAL_FORMS = {
    "alone": lambda t, name, dt: (t, f"a time of type {name}"),
    "array": lambda t, name, dt: ((np.array([t, t, t], dtype=dt)[::2], f"times of dtype {np.dtype(dt)}") if dt
                                  else ([1, t], f"a time of type {name}")),
    "object array": lambda t, name, dt: (objects(2, t, 1, t)[1::2], f"a time of type {name}"),
}
EVALUATORS = {
    "Pcf_f32_f32": lambda: mw.Pcf_f32_f32(np.array([[0, 1], [2, 3]], dtype=np.float32)),
    "Pcf_f64_f64": lambda: mw.Pcf_f64_f64(np.array([[0, 1], [2, 3]], dtype=np.float64)),
    "Pcf_i32_i32": lambda: mw.Pcf_i32_i32(np.array([[0, 1], [2, 3], [5, 0]], dtype=np.int32)),
    "Pcf_i64_i64": lambda: mw.Pcf_i64_i64(np.array([[0, 1], [2, 3], [5, 0]], dtype=np.int64)),
    "Pcf32Tensor": lambda: mw.Pcf32Tensor(mw.Shape([2]), EVALUATORS["Pcf_f32_f32"]()),
    "Pcf64Tensor": lambda: mw.Pcf64Tensor(mw.Shape([2]), EVALUATORS["Pcf_f64_f64"]()),
    "Pcf32iTensor": lambda: mw.Pcf32iTensor(mw.Shape([2]), EVALUATORS["Pcf_i32_i32"]()),
    "Pcf64iTensor": lambda: mw.Pcf64iTensor(mw.Shape([2]), EVALUATORS["Pcf_i64_i64"]()),
}


@pytest.mark.parametrize("evaluator", EVALUATORS)
@pytest.mark.parametrize("form", NOT_REAL_FORMS)
@pytest.mark.parametrize("t,name,dt", [case[1:] for case in NOT_REAL], ids=[case[0] for case in NOT_REAL])
def test_times_that_are_not_real_numbers_are_refused(evaluator, form, t, name, dt):
    """A time is a real number: NumPy's casts would take the real part of a complex time, the
    count of units of a timedelta64 or datetime64 (wrapping it to the time type) and the number
    a string spells. Every PCF class refuses such times by name, and NumPy warns of nothing
    (warnings are errors here)."""
    times, what = NOT_REAL_FORMS[form](t, name, dt)
    evaluate = EVALUATORS[evaluator]()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match="^" + re.escape(not_real(what)) + "$"):
            evaluate(times)


class FloorFails:
    """A real number whose own floor raises exc."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        return 2.5

    def __floor__(self):
        raise self.exc


class IndexFails:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


class FloatFails:
    """A real number whose own float raises exc."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


def failing_conversions():
    """The conversions of a time that is not a float, for each time type: an integer PCF
    floors a real number, a float PCF takes its float, and both take an integer's index."""
    for key in TIME_TYPES:
        for number in (FloorFails, IndexFails) if key in INT_TYPES else (FloatFails, IndexFails):
            yield pytest.param(key, number, id=f"{key}-{number.__name__}")


@pytest.mark.parametrize("key,number", list(failing_conversions()))
def test_the_failing_conversion_of_a_time_is_the_cause_of_its_refusal(key, number):
    """For a float PCF, a ValueError from a float is not taken for a signalling NaN's."""
    pcls, tcls, dtype, _, _ = TIME_TYPES[key]
    cause = ValueError if number is FloatFails else RuntimeError
    t = number(cause("no number"))
    what = not_real(f"a time of type {number.__name__}")
    for evaluate in (getattr(mw, pcls)(np.array([[0, 1]], dtype=dtype)), getattr(mw, tcls)(mw.Shape([2]))):
        for times in (t, objects(t)):
            with pytest.raises(TypeError, match="^" + re.escape(what) + "$") as e:
                evaluate(times)
            assert isinstance(e.value.__cause__, cause)


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("key,number", list(failing_conversions()))
def test_an_interrupt_in_a_numbers_own_conversion_passes_through(key, number, exc):
    pcls, tcls, dtype, _, _ = TIME_TYPES[key]
    t = number(exc())
    for evaluate in (getattr(mw, pcls)(np.array([[0, 1]], dtype=dtype)), getattr(mw, tcls)(mw.Shape([2]))):
        for times in (t, objects(t)):
            with pytest.raises(exc):
                evaluate(times)


# Float classes take the real times they took before, at the float nearest to them
# (a Fraction just below 2 is at 2.0), whatever form they come in.
FLOAT_REAL_TIMES = [
    ("float", 2.5), ("int", 3), ("bool", True), ("float32", np.float32(2.5)), ("int8", np.int8(3)),
    ("uint64", np.uint64(7)), ("longdouble just below 2", np.nextafter(np.longdouble(2), 0)),
    ("Fraction just below 2", fractions.Fraction(2) - fractions.Fraction(1, 10**30)),
    ("Decimal just below 2", decimal.Decimal("1.99999999999999999999")), ("Decimal nan", decimal.Decimal("nan")),
    ("Fraction -1/2", fractions.Fraction(-1, 2)), ("2**70", 2**70),
]


@pytest.mark.parametrize("evaluator", ["Pcf_f32_f32", "Pcf_f64_f64", "Pcf32Tensor", "Pcf64Tensor"])
@pytest.mark.parametrize("t", [case[1] for case in FLOAT_REAL_TIMES], ids=[case[0] for case in FLOAT_REAL_TIMES])
def test_float_classes_take_real_times_of_every_kind(evaluator, t):
    evaluate = EVALUATORS[evaluator]()
    x = float(t)
    expected = np.nan if np.isnan(x) else 1.0 if x < 2 else 3.0
    forms = [t, np.array([t]), objects(t), [t]]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for times in forms:
            if x < 0:
                with pytest.raises(ValueError, match="^" + re.escape(BEFORE_ZERO) + "$"):
                    evaluate(times)
                continue
            values = np.asarray(evaluate(times), dtype=np.float64).ravel()
            np.testing.assert_array_equal(values, np.full(values.size, expected))


class RaisesWhenConverted:
    def __init__(self, exc):
        self.exc = exc

    def __array__(self, dtype=None, copy=None):
        raise self.exc

    def __float__(self):
        raise self.exc


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("kind", KINDS, ids=[k[0] for k in KINDS])
def test_an_interrupt_while_times_are_converted_passes_through(kind, exc):
    """Ctrl-C or sys.exit() in the conversion of the times (an __array__ method, or float()
    of an object in an object array) ends the call as itself, not as a TypeError."""
    tcls, pcls, _, _, _ = kind
    held = np.empty(1, dtype=object)
    held[0] = RaisesWhenConverted(exc)
    for evaluate in (getattr(mw, pcls)(), getattr(mw, tcls)(mw.Shape([2]))):
        for times in (RaisesWhenConverted(exc), held):
            with pytest.raises(exc):
                evaluate(times)
