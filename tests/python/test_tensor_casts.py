"""The 28 cast functions, against NumPy's astype wherever NumPy defines the result."""

import numpy as np
import pytest

import _mw_cpu as mw
from tensor_kinds import KINDS, tensor

CODES = {code: kind for code, kind in KINDS.items() if code != "bool"}
NUMERIC_CASTS = [
    ("f32", "f64"), ("f64", "f32"), ("i32", "i64"), ("i64", "i32"), ("u32", "u64"), ("u64", "u32"),
    ("f64", "i32"), ("f64", "i64"), ("f32", "i32"), ("f32", "i64"), ("i32", "f32"), ("i32", "f64"),
    ("i64", "f32"), ("i64", "f64"), ("i32", "u32"), ("i32", "u64"), ("i64", "u32"), ("i64", "u64"),
    ("u32", "i32"), ("u32", "i64"), ("u64", "i32"), ("u64", "i64"),
]
OBJECT_CASTS = [
    ("pcf32", "pcf64", mw.Pcf32Tensor, mw.Pcf64Tensor), ("pcf64", "pcf32", mw.Pcf64Tensor, mw.Pcf32Tensor),
    ("pcf32i", "pcf64i", mw.Pcf32iTensor, mw.Pcf64iTensor), ("pcf64i", "pcf32i", mw.Pcf64iTensor, mw.Pcf32iTensor),
    ("pcloud32", "pcloud64", mw.PointCloud32Tensor, mw.PointCloud64Tensor),
    ("pcloud64", "pcloud32", mw.PointCloud64Tensor, mw.PointCloud32Tensor),
]


def cast_fn(src, dst):
    return getattr(mw, f"cast_{src}_{dst}")


def source_values(src, dst, seed):
    """Values of the source type whose conversion NumPy defines: every integer, and floats whose
    truncation fits the target (plus NaN and infinities when the target is floating point)."""
    dtype = CODES[src][1]
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "f":
        if np.dtype(CODES[dst][1]).kind == "f":
            special = [0.0, -0.0, np.nan, np.inf, -np.inf, 0.1, 1e300, -1e300, 1e-300, 3.4028235e38, 1e-45]
            body = rng.standard_normal(300) * rng.choice([1.0, 1e10, 1e-10, 1e38, 1e-38], 300)
        else:
            info = np.iinfo(CODES[dst][1])
            special = [0.0, -0.0, 0.5, -0.5, 7.999, -7.999, 2.9, -2.9, -1.7, 1.7]
            body = rng.uniform(info.min / 2, info.max / 2, 300)
        with np.errstate(over="ignore"):
            return np.concatenate([special, body]).astype(dtype)
    info = np.iinfo(dtype)
    special = [info.min, info.max, 0, 1, info.max - 1, 2**24 + 1, 2**31 - 1, 2**31, 2**32 - 1, 2**32 + 1,
               2**53 + 1, 2**63 - 1, 2**60 + 2**36 + 1]
    special = [v for v in special if info.min <= v <= info.max] + ([-1, -(2**31)] if info.min < 0 else [])
    body = rng.integers(info.min, info.max, 300, dtype=dtype, endpoint=True)
    return np.concatenate([np.array(special, dtype=dtype), body])


@pytest.mark.parametrize("src,dst", NUMERIC_CASTS)
def test_numeric_casts_match_astype(src, dst):
    a = source_values(src, dst, 1)
    t = tensor(a, src)
    r = cast_fn(src, dst)(t)
    assert isinstance(r, CODES[dst][0])
    with np.errstate(all="ignore"):
        expected = a.astype(CODES[dst][1])
    got = np.asarray(r)
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)
    if got.dtype.kind == "f":
        numbers = ~np.isnan(got)
        np.testing.assert_array_equal(np.signbit(got[numbers]), np.signbit(expected[numbers]))
    np.testing.assert_array_equal(np.asarray(t), a)  # source unchanged


@pytest.mark.parametrize(
    "name,a,expected",
    [
        ("cast_f64_i32", [-1.7, 1.7, -0.5, 7.999], [-1, 1, 0, 7]),
        ("cast_i32_u32", [-1], [2**32 - 1]),
        ("cast_i32_u64", [-1], [2**64 - 1]),
        ("cast_u64_i32", [2**32], [0]),
        ("cast_i64_i32", [2**31, 2**32 + 1], [-(2**31), 1]),
        ("cast_i64_u32", [-1], [2**32 - 1]),
        ("cast_u32_i32", [2**32 - 1], [-1]),
        ("cast_u64_i64", [2**63], [-(2**63)]),
        ("cast_i64_f32", [2**24 + 1], [2**24]),
        ("cast_i64_f64", [2**53 + 1], [2**53]),
        # Rounded once: through double the value would become the midpoint and round to even.
        ("cast_i64_f32", [2**60 + 2**36 + 1], [2**60 + 2**37]),
        ("cast_f64_f32", [1e300, -1e300], [np.inf, -np.inf]),
    ],
)
def test_cast_cases(name, a, expected):
    src, dst = name.split("_")[1:]
    r = getattr(mw, name)(tensor(a, src))
    np.testing.assert_array_equal(np.asarray(r), np.array(expected, dtype=CODES[dst][1]))


@pytest.mark.parametrize("name", ["cast_f64_i32", "cast_f32_i32", "cast_f64_i64", "cast_f32_i64"])
def test_float_to_integer_outside_the_range_saturates(name):
    """NumPy leaves these undefined; here NaN gives 0 and everything else the nearest end of the range."""
    src, dst = name.split("_")[1:]
    info = np.iinfo(CODES[dst][1])
    top = 2.0 ** (info.bits - 1)
    a = [np.nan, np.inf, -np.inf, top, -top, 1e30, -1e30, -top * 1.5]
    expected = [0, info.max, info.min, info.max, info.min, info.max, info.min, info.min]
    r = getattr(mw, name)(tensor(a, src))
    np.testing.assert_array_equal(np.asarray(r), np.array(expected, dtype=CODES[dst][1]))
    # The largest double below 2^63 converts exactly; 2^63 itself is beyond the range.
    if name == "cast_f64_i64":
        below = np.nextafter(2.0**63, 0)
        assert np.asarray(mw.cast_f64_i64(tensor([below, 2.0**63], "f64"))).tolist() == [int(below), 2**63 - 1]


def test_only_the_listed_casts_exist():
    names = {n for n in dir(mw) if n.startswith("cast_")}
    expected = {f"cast_{s}_{d}" for s, d in NUMERIC_CASTS} | {f"cast_{s}_{d}" for s, d, _, _ in OBJECT_CASTS}
    assert names == expected
    assert len(names) == 28


@pytest.mark.parametrize("src,dst", NUMERIC_CASTS[:4])
def test_casts_take_only_their_source_class(src, dst):
    other = "i32" if src != "i32" else "f64"
    with pytest.raises(TypeError):
        cast_fn(src, dst)(tensor([1], other))
    with pytest.raises(TypeError):
        cast_fn(src, dst)(np.array([1], dtype=CODES[src][1]))


def test_casts_of_views_are_contiguous_in_view_order():
    a = np.arange(12, dtype=np.int32).reshape(3, 4)
    t = tensor(a, "i32")
    view = t[[mw.slice_range(None, None, -1), mw.slice_range(1, None, 2)]]
    r = mw.cast_i32_f64(view)
    assert r.is_contiguous() and r.offset == 0
    np.testing.assert_array_equal(np.asarray(r), a[::-1, 1::2].astype(np.float64))
    assert tuple(mw.cast_i32_i64(tensor(np.zeros((0, 3)), "i32")).shape) == (0, 3)
    scalar = mw.cast_i32_i64(t[[mw.slice_index(1), mw.slice_index(2)]])
    assert tuple(scalar.shape) == () and scalar._get_element([]) == 6


def test_pcf_casts_keep_every_breakpoint():
    f = mw.Pcf_f64_f64(np.array([[0, 0.1], [1, 2.5], [1 + 1e-12, 3.0]]))
    t = mw.Pcf64Tensor(mw.Shape([2]), f)
    r = mw.cast_pcf64_pcf32(t)
    assert isinstance(r, mw.Pcf32Tensor)
    got = np.asarray(r._get_element([1]))
    np.testing.assert_array_equal(got, np.array([[0, 0.1], [1, 2.5], [1, 3.0]], dtype=np.float32))
    back = mw.cast_pcf32_pcf64(r)
    np.testing.assert_array_equal(np.asarray(back._get_element([0])), got.astype(np.float64))
    # Values keep their low 32 bits; times that fit are exact.
    g = mw.Pcf_i64_i64(np.array([[0, -1], [2**31 - 1, 2**40 + 7]], dtype=np.int64))
    ti = mw.Pcf64iTensor(mw.Shape([1]), g)
    narrow = mw.cast_pcf64i_pcf32i(ti)
    assert np.asarray(narrow._get_element([0])).tolist() == [[0, -1], [2**31 - 1, 7]]
    wide = mw.cast_pcf32i_pcf64i(narrow)
    assert np.asarray(wide._get_element([0])).tolist() == [[0, -1], [2**31 - 1, 7]]
    assert np.asarray(ti._get_element([0])).tolist() == [[0, -1], [2**31 - 1, 2**40 + 7]]


def test_pcf_times_that_do_not_fit_int32_are_refused():
    """Wrapped to 32 bits, 2**32 - 1 would become -1 and 2**32 become 0: a PCF whose times
    decrease, which no constructor accepts (its L1 norm would drop from 4294967312 to 15)."""
    rows = np.array([[0, 1], [2**32 - 1, 2], [2**32, 3], [2**32 + 5, 0]], dtype=np.int64)
    f = mw.Pcf_i64_i64(rows)
    assert mw.Backend_i64_i64.single_l1_norm(f) == 4294967312
    t = mw.Pcf64iTensor(mw.Shape([2, 3]))
    t._set_element([1, 0], f)
    t._set_element([1, 2], mw.Pcf_i64_i64(np.array([[0, 1], [2**31, 2]], dtype=np.int64)))
    with pytest.raises(ValueError, match=r"^Cannot cast the PCF at index \(1, 0\): its time 4294967295 does not fit "
                       r"in a 32-bit integer$"):
        mw.cast_pcf64i_pcf32i(t)
    np.testing.assert_array_equal(np.asarray(t._get_element([1, 0])), rows)
    one = mw.Pcf64iTensor(mw.Shape([1]), mw.Pcf_i64_i64(np.array([[0, 1], [2**31, 2]], dtype=np.int64)))
    with pytest.raises(ValueError, match=r"^Cannot cast the PCF at index 0: its time 2147483648 does not fit"):
        mw.cast_pcf64i_pcf32i(one)
    # A view reports the index in the view.
    with pytest.raises(ValueError, match=r"at index \(0, 1\): its time 2147483648 "):
        mw.cast_pcf64i_pcf32i(t[[mw.slice_range(1, None, None), mw.slice_range(1, None, None)]])


PCF_CAST_CASES = [
    # Times that collapse to equal floats, or beyond the float range to infinity, still do not decrease.
    ("pcf64", "pcf32", mw.Pcf_f64_f64, mw.Pcf_f32_f32, np.float64,
     [[0, 1e300], [1, -1e300], [1 + 1e-12, np.nan], [3.4028235e38, 2], [1e300, 0], [np.inf, 5]]),
    ("pcf32", "pcf64", mw.Pcf_f32_f32, mw.Pcf_f64_f64, np.float32,
     [[0, np.inf], [0, 1], [1e-45, -1], [3.4028235e38, 0], [np.inf, 2]]),
    ("pcf32i", "pcf64i", mw.Pcf_i32_i32, mw.Pcf_i64_i64, np.int32, [[0, -2**31], [0, 1], [2**31 - 1, 2**31 - 1]]),
    ("pcf64i", "pcf32i", mw.Pcf_i64_i64, mw.Pcf_i32_i32, np.int64, [[0, 2**63 - 1], [2**31 - 1, -2**63]]),
]


@pytest.mark.parametrize("src,dst,make_src,make_dst,dtype,rows", PCF_CAST_CASES)
def test_every_pcf_cast_gives_pcfs_the_constructor_accepts(src, dst, make_src, make_dst, dtype, rows):
    source_class = next(c for s, d, c, _ in OBJECT_CASTS if (s, d) == (src, dst))
    t = source_class(mw.Shape([2]), make_src(np.array(rows, dtype=dtype)))
    r = cast_fn(src, dst)(t)
    for i in range(2):
        got = np.asarray(r._get_element([i]))
        assert got.shape == (len(rows), 2)
        np.testing.assert_array_equal(np.asarray(make_dst(got)), got)  # the constructor checks the times


def test_point_cloud_casts_get_their_own_storage():
    p = mw.PointCloud64Tensor(mw.Shape([2]))
    p._set_element([0], mw.ndarray_to_tensor_64(np.arange(6.0).reshape(3, 2) + 0.1))
    p._set_element([1], mw.ndarray_to_tensor_64(np.arange(10.0).reshape(5, 2)))
    q = mw.cast_pcloud64_pcloud32(p)
    assert isinstance(q, mw.PointCloud32Tensor)
    assert [tuple(q._get_element([i]).shape) for i in range(2)] == [(3, 2), (5, 2)]
    np.testing.assert_array_equal(np.asarray(q._get_element([0])), (np.arange(6.0).reshape(3, 2) + 0.1).astype(np.float32))
    np.asarray(p._get_element([0]))[...] = 42.0
    assert np.asarray(q._get_element([0]))[0, 0] == np.float32(0.1)
    back = mw.cast_pcloud32_pcloud64(q)
    np.asarray(q._get_element([1]))[...] = -1.0
    np.testing.assert_array_equal(np.asarray(back._get_element([1])), np.arange(10.0).reshape(5, 2))
