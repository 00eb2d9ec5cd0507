"""The condensed matrix classes and the tensor classes whose elements are matrices."""

import re

import numpy as np
import pytest

import _mw_cpu as mw

SYM = [(mw.SymmetricMatrix_f32, np.float32, "_f32"), (mw.SymmetricMatrix_f64, np.float64, "_f64")]
DIST = [(mw.DistanceMatrix_f32, np.float32, "_f32"), (mw.DistanceMatrix_f64, np.float64, "_f64")]
BOTH = SYM + DIST


def exact(text):
    return "^" + re.escape(text) + "$"


@pytest.mark.parametrize("cls,dtype,suffix", SYM)
def test_symmetric_entries_buffer_and_repr(cls, dtype, suffix):
    m = cls(3)
    assert (m.size, m.storage_count) == (3, 6)
    m[2, 0] = 1.5
    assert m[0, 2] == 1.5
    assert list(memoryview(m)) == [0, 0, 0, 1.5, 0, 0]
    m[1, 1] = -4.0  # no check on values
    assert m[1, 1] == -4.0
    assert repr(m) == "SymmetricMatrix" + suffix + "(size=3)"
    assert repr(cls(0)) == "SymmetricMatrix" + suffix + "(size=0)"
    with pytest.raises(IndexError, match=exact("SymmetricMatrix index (3, 0) out of range for matrix of size 3")):
        m[3, 0]
    with pytest.raises(IndexError, match=exact("SymmetricMatrix index (1, 7) out of range for matrix of size 3")):
        m[1, 7] = 1.0
    for bad_key in [(-1, 0), 1, (0, 1, 2)]:
        with pytest.raises(TypeError):
            m[bad_key]


def test_symmetric_initial_value_and_precision():
    dense = mw.SymmetricMatrix_f64(2, 7.0).to_dense()
    assert dense.dtype == np.float64 and dense.shape == (2, 2) and (dense == 7.0).all()
    assert mw.SymmetricMatrix_f32(n=1, init=0.1)[0, 0] == float(np.float32(0.1))


def test_symmetric_buffer_is_live_and_read_only():
    m = mw.SymmetricMatrix_f64(2)
    view = memoryview(m)
    assert (view.format, view.ndim, view.shape, view.itemsize, view.readonly) == ("d", 1, (3,), 8, True)
    arr = np.asarray(m)
    assert arr.dtype == np.float64
    m[1, 0] = 2.5
    assert arr[1] == 2.5
    with pytest.raises(ValueError):
        arr[0] = 1.0
    assert memoryview(mw.SymmetricMatrix_f32(0)).shape == (0,)


@pytest.mark.parametrize("cls,dtype,suffix", DIST)
def test_distance_entry_rules(cls, dtype, suffix):
    m = cls(3)
    assert m.storage_count == 3 and m[1, 1] == 0.0
    m[1, 1] = 0.0
    m[1, 1] = -0.0
    with pytest.raises(ValueError, match=exact("Diagonal entries of a distance matrix must be zero")):
        m[1, 1] = 2.0
    with pytest.raises(ValueError, match=exact("Diagonal entries of a distance matrix must be zero")):
        m[0, 0] = float("nan")
    for key in [(0, 1), (1, 1)]:
        with pytest.raises(ValueError, match=exact("Distance matrix entries must be nonnegative")):
            m[key] = -1.0
    with pytest.raises(IndexError, match=exact("DistanceMatrix index (5, 5) out of range for matrix of size 3")):
        m[5, 5] = -1.0
    m[0, 2] = 4
    assert m[2, 0] == 4.0
    m[0, 1] = float("nan")
    assert np.isnan(m[1, 0])
    m[2, 1] = float("inf")
    assert m[1, 2] == np.inf
    assert repr(cls(5)) == "DistanceMatrix" + suffix + "(size=5)"
    with pytest.raises(TypeError):
        memoryview(m)
    with pytest.raises(TypeError):
        cls(3, 1.0)  # no initial-value constructor


@pytest.mark.parametrize("cls,dtype,suffix", DIST)
def test_distance_small_sizes(cls, dtype, suffix):
    for n in (0, 1):
        m = cls(n)
        assert m.storage_count == 0
        dense = m.to_dense()
        assert dense.shape == (n, n) and dense.dtype == dtype and not dense.any()
    with pytest.raises(IndexError, match=exact("DistanceMatrix index (0, 0) out of range for matrix of size 0")):
        cls(0)[0, 0]


@pytest.mark.parametrize("cls,dtype,suffix", BOTH)
def test_dense_round_trip_against_numpy(cls, dtype, suffix):
    rng = np.random.default_rng(1)
    a = rng.uniform(0, 5, (6, 6)).astype(dtype)
    a = a + a.T
    if cls in (mw.DistanceMatrix_f32, mw.DistanceMatrix_f64):
        np.fill_diagonal(a, 0)
    m = cls.from_dense(a)
    assert m.size == 6
    np.testing.assert_array_equal(m.to_dense(), a)
    assert cls.from_dense(m.to_dense()).allclose(m, atol=0, rtol=0)
    # Strided input is read through its strides.
    big = np.zeros((12, 12), dtype=dtype)
    big[::2, ::2] = a
    np.testing.assert_array_equal(cls.from_dense(big[::2, ::2]).to_dense(), a)
    assert cls.from_dense(np.zeros((0, 0))).size == 0


def test_symmetric_from_dense_checks():
    m = mw.SymmetricMatrix_f64.from_dense([[1, 2], [2, 3]])
    assert (m[0, 0], m[1, 0], m[1, 1]) == (1.0, 2.0, 3.0)
    cases = [
        ([[1, 2], [2.5, 3]], "Matrix must be symmetric"),
        (np.zeros((2, 3)), "Expected a square array"),
        (np.zeros(4), "Expected a 2-D array"),
        (np.zeros((2, 2, 2)), "Expected a 2-D array"),
        # a NaN off the diagonal is named as such, not reported as asymmetry
        ([[0, float("nan")], [float("nan"), 0]], "Matrix contains NaN"),
        ([[0, 1], [float("nan"), 0]], "Matrix contains NaN"),
        ([[0, float("nan")], [1, 0]], "Matrix contains NaN"),
        ([[1, 2, 3], [2, 1, 4], [3, 5, float("nan")]], "Matrix must be symmetric"),
    ]
    for array, message in cases:
        with pytest.raises(ValueError, match=exact(message)):
            mw.SymmetricMatrix_f64.from_dense(array)
    assert np.isnan(mw.SymmetricMatrix_f32.from_dense([[float("nan")]])[0, 0])


@pytest.mark.parametrize("rows,message", [
    ([[1, 0], [0, 0]], "Diagonal entries must be zero"),
    ([[0, -1], [-1, 0]], "Entries must be nonnegative"),
    ([[0, -1], [1, 0]], "Entries must be nonnegative"),
    ([[0, 1], [-1, 0]], "Matrix must be symmetric"),
    ([[0, 1], [2, 0]], "Matrix must be symmetric"),
    ([[2, -1], [-1, 0]], "Diagonal entries must be zero"),
    ([[float("nan"), 0], [0, 0]], "Diagonal entries must be zero"),
    # a NaN off the diagonal is named as such, not reported as asymmetry
    ([[0, float("nan")], [float("nan"), 0]], "Matrix contains NaN"),
    ([[0, 1], [float("nan"), 0]], "Matrix contains NaN"),
    ([[0, float("nan"), 1], [float("nan"), 0, -1], [1, -1, 0]], "Matrix contains NaN"),
    ([[0, 2, float("nan")], [1, 0, 1], [float("nan"), 1, 0]], "Matrix must be symmetric"),
])
def test_distance_from_dense_checks(rows, message):
    for cls in (mw.DistanceMatrix_f32, mw.DistanceMatrix_f64):
        with pytest.raises(ValueError, match=exact(message)):
            cls.from_dense(rows)


def test_allclose():
    a = mw.SymmetricMatrix_f64(2, 1.0)
    b = mw.SymmetricMatrix_f64(2, 1.0 + 1e-9)
    assert a.allclose(b) and not a.allclose(b, atol=0, rtol=0)
    assert not a.allclose(mw.SymmetricMatrix_f64(3, 1.0))
    assert not mw.DistanceMatrix_f64(0).allclose(mw.DistanceMatrix_f64(1))
    with pytest.raises(TypeError):
        mw.SymmetricMatrix_f32(2).allclose(mw.SymmetricMatrix_f64(2))
    # NaN is close only to NaN in the same place; equal infinities are close,
    # an infinity is not close to a number.
    nan, inf = float("nan"), float("inf")
    x, y = mw.DistanceMatrix_f64(2), mw.DistanceMatrix_f64(2)
    x[1, 0] = nan
    y[0, 1] = nan
    assert x.allclose(y)
    assert not x.allclose(mw.DistanceMatrix_f64(2))
    assert not mw.DistanceMatrix_f64(2).allclose(x)
    all_nan = mw.SymmetricMatrix_f32(3, nan)
    assert not all_nan.allclose(mw.SymmetricMatrix_f32(3, 5.0))
    assert mw.SymmetricMatrix_f32(2, inf).allclose(mw.SymmetricMatrix_f32(2, inf), atol=0, rtol=0)
    assert not mw.SymmetricMatrix_f32(2, 1.0).allclose(mw.SymmetricMatrix_f32(2, inf))
    assert not mw.SymmetricMatrix_f32(2, inf).allclose(mw.SymmetricMatrix_f32(2, -inf))
    # The tolerance scales with the other matrix.
    big, small = mw.SymmetricMatrix_f64(1, 100.0), mw.SymmetricMatrix_f64(1, 99.0)
    assert small.allclose(big, atol=0, rtol=0.01) and not big.allclose(small, atol=0, rtol=0.01)


@pytest.mark.parametrize("cls", [c for c, _, _ in BOTH])
@pytest.mark.parametrize("n", [2**40, 2**64 - 1])
def test_overflowing_sizes_are_refused(cls, n):
    with pytest.raises(ValueError, match="is too large: its storage count overflows$"):
        cls(n)
    with pytest.raises(TypeError):
        cls(-1)


def test_matrix_tensor_classes_share_and_copy_as_documented():
    assert mw.SymmetricMatrix32Tensor(mw.Shape([2]))._get_element([1]).size == 0
    value = mw.SymmetricMatrix_f32(2)
    t = mw.SymmetricMatrix32Tensor(mw.Shape([3]), value)
    value[0, 0] = 5.0
    assert all(t._get_element([k])[0, 0] == 5.0 for k in range(3))

    d = mw.DistanceMatrix64Tensor(mw.Shape([2]))
    stored = mw.DistanceMatrix_f64(3)
    d._set_element([0], stored)
    stored[1, 0] = 9.0
    assert d._get_element([0])[1, 0] == 0.0
    d._get_element([0])[1, 0] = 2.0
    assert d._get_element([0])[1, 0] == 2.0

    s = mw.SymmetricMatrix64Tensor(mw.Shape([1]), mw.SymmetricMatrix_f64(1))
    c = s.copy()
    c._get_element([0])[0, 0] = 3.0
    assert s._get_element([0])[0, 0] == 3.0
    c._set_element([0], mw.SymmetricMatrix_f64(1, 8.0))
    assert s._get_element([0])[0, 0] == 3.0


def test_matrix_tensor_classes_are_plain_containers():
    t = mw.SymmetricMatrix32Tensor(mw.Shape([2]))
    for op in (lambda: -t, lambda: t + t, lambda: t < t, lambda: t ** 2, lambda: t()):
        with pytest.raises(TypeError):
            op()
    assert not hasattr(t, "allclose")
    with pytest.raises(TypeError):
        memoryview(t)
    with pytest.raises(TypeError):
        mw.DistanceMatrix32Tensor(mw.Shape([1]), mw.DistanceMatrix_f64(1))


def test_masked_fill_shares_the_value_storage():
    t = mw.DistanceMatrix32Tensor(mw.Shape([3]))
    value = mw.DistanceMatrix_f32(2)
    t.masked_fill(mw.ndarray_to_bool_tensor(np.array([True, False, True])), value)
    value[1, 0] = 3.0
    assert t._get_element([0])[1, 0] == 3.0 and t._get_element([2])[0, 1] == 3.0
    assert t._get_element([1]).size == 0
