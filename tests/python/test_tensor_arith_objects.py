"""Arithmetic and comparisons of tensors of PCFs, point clouds, matrices and barcodes.

The element operations of PCFs are those of the PCF classes (tested in test_pcf.py), so a
tensor's result is checked against the PCF class applied element by element."""

import operator
import warnings

import numpy as np
import pytest

import _mw_cpu as mw

PCF_KINDS = [
    # (tensor class, PCF class, dtype)
    (mw.Pcf32Tensor, mw.Pcf_f32_f32, np.float32),
    (mw.Pcf64Tensor, mw.Pcf_f64_f64, np.float64),
    (mw.Pcf32iTensor, mw.Pcf_i32_i32, np.int32),
    (mw.Pcf64iTensor, mw.Pcf_i64_i64, np.int64),
]
FLOAT_PCF_KINDS = PCF_KINDS[:2]
OPS = [operator.add, operator.sub, operator.mul, operator.truediv]
IOPS = {operator.add: operator.iadd, operator.sub: operator.isub, operator.mul: operator.imul,
        operator.truediv: operator.itruediv}


def rows(f):
    return np.asarray(f).tolist()


def random_pcf(pcf_cls, dtype, rng):
    n = int(rng.integers(1, 5))
    times = np.concatenate([[0], np.sort(rng.integers(1, 10, n - 1))]).astype(dtype)
    vals = rng.integers(-4, 5, n).astype(dtype)
    return pcf_cls(np.stack([times, vals], axis=1))


def pcf_tensor(kind, shape, seed):
    tensor_cls, pcf_cls, dtype = kind
    rng = np.random.default_rng(seed)
    t = tensor_cls(mw.Shape(list(shape)))
    for idx in np.ndindex(*shape):
        t._set_element(list(idx), random_pcf(pcf_cls, dtype, rng))
    return t


def elements(t):
    shape = tuple(t.shape)
    return {idx: rows(t._get_element(list(idx))) for idx in np.ndindex(*shape)}


def element(t, idx):
    return t._get_element(list(idx))


# ------------------------------------------------------------------------------ PCFs


@pytest.mark.parametrize("kind", PCF_KINDS, ids=lambda k: k[0].__name__)
@pytest.mark.parametrize("lhs,rhs", [((3,), (3,)), ((2, 1), (3,)), ((), (2,)), ((0,), (1,))])
def test_pcf_tensor_ops_are_the_element_ops(kind, lhs, rhs):
    a, b = pcf_tensor(kind, lhs, 1), pcf_tensor(kind, rhs, 2)
    a_before, b_before = elements(a), elements(b)
    shape = np.broadcast_shapes(lhs, rhs)
    for op in OPS:
        r = op(a, b)
        assert tuple(r.shape) == shape
        for idx in np.ndindex(*shape):
            ia = tuple(i if e > 1 else 0 for i, e in zip(idx[len(shape) - len(lhs):], lhs))
            ib = tuple(i if e > 1 else 0 for i, e in zip(idx[len(shape) - len(rhs):], rhs))
            assert rows(element(r, idx)) == rows(op(element(a, ia), element(b, ib)))
        assert elements(a) == a_before and elements(b) == b_before
        if shape == tuple(lhs):
            t = a.copy()
            assert IOPS[op](t, b) is t
            assert elements(t) == elements(r)


@pytest.mark.parametrize("kind", PCF_KINDS, ids=lambda k: k[0].__name__)
def test_pcf_tensor_with_numbers_and_elements(kind):
    tensor_cls, pcf_cls, dtype = kind
    t = pcf_tensor(kind, (2, 2), 3)
    before = elements(t)
    f = random_pcf(pcf_cls, dtype, np.random.default_rng(4))
    for s in [2, -3, 0]:
        cases = [
            (t * s, lambda x: x * s), (s * t, lambda x: x * s), (t + s, lambda x: x + s), (s + t, lambda x: x + s),
            (t - s, lambda x: x - s), (s - t, lambda x: s - x), (t / s, lambda x: x / s), (s / t, lambda x: s / x),
        ]
        for result, fn in cases:
            for idx in np.ndindex(2, 2):
                got, want = rows(element(result, idx)), rows(fn(element(t, idx)))
                assert np.array_equal(np.array(got), np.array(want), equal_nan=True)
                assert [p[0] for p in got] == [p[0] for p in before[idx]]  # times unchanged
    for result, fn in [(t + f, lambda x: x + f), (t - f, lambda x: x - f), (t.__radd__(f), lambda x: f + x),
                       (t.__rsub__(f), lambda x: f - x), (-t, lambda x: -x)]:
        for idx in np.ndindex(2, 2):
            assert rows(element(result, idx)) == rows(fn(element(t, idx)))
    assert elements(t) == before
    u = t.copy()
    u += f
    assert elements(u) == elements(t + f)
    u = t.copy()
    u *= 3
    assert elements(u) == elements(t * 3)
    with pytest.raises(TypeError):
        f + t  # the PCF class has no row for a tensor, and no NotImplemented to fall back on


def test_pcf_tensor_worked_example():
    t = mw.Pcf32Tensor(mw.Shape([1]), mw.Pcf_f32_f32(np.array([[0, 2], [1, 4]], dtype=np.float32)))
    assert rows(element(10.0 - t, [0])) == [[0, 8], [1, 6]]
    assert rows(element(8.0 / t, [0])) == [[0, 4], [1, 2]]
    assert rows(element(t * 0.5, [0])) == [[0, 1], [1, 2]]
    assert rows(element(t * 2.0, [0])) == [[0, 4], [1, 8]]
    assert rows(element(2.0 - t, [0])) == [[0, 0], [1, -2]]
    assert rows(element(t ** 2, [0])) == [[0, 4], [1, 16]]


@pytest.mark.parametrize("kind", PCF_KINDS[2:], ids=lambda k: k[0].__name__)
def test_integer_pcf_division_by_zero_gives_zero(kind):
    tensor_cls, pcf_cls, dtype = kind
    info = np.iinfo(dtype)
    f = pcf_cls(np.array([[0, 7], [1, 0], [2, info.min]], dtype=dtype))
    t = tensor_cls(mw.Shape([1]), f)
    assert rows(element(t / 0, [0])) == [[0, 0], [1, 0], [2, 0]]
    assert rows(element(5 / t, [0])) == [[0, 0], [1, 0], [2, 0]]
    assert rows(element(t / -1, [0])) == [[0, -7], [1, 0], [2, info.min]]
    zero = tensor_cls(mw.Shape([1]))
    assert rows(element(t / zero, [0])) == [[0, 0]]


def test_pcf_tensor_inplace_with_an_aliased_operand():
    a = pcf_tensor(PCF_KINDS[1], (3,), 5)
    first = element(a, [0])
    expected = [rows(element(a, [i]) + first) for i in range(3)]
    a += a[[mw.slice_index(0)]]
    assert [rows(element(a, [i])) for i in range(3)] == expected


@pytest.mark.parametrize("kind", PCF_KINDS, ids=lambda k: k[0].__name__)
def test_pcf_tensor_powers(kind):
    tensor_cls, pcf_cls, dtype = kind
    f = pcf_cls(np.array([[0, 3], [2, -2], [5, 0]], dtype=dtype))
    t = tensor_cls(mw.Shape([2]), f)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        sq = t ** 2
        u = t.copy()
        u **= 0.5 if dtype in (np.float32, np.float64) else -1
    assert caught == []
    assert rows(element(sq, [1])) == [[0, 9], [2, 4], [5, 0]]
    assert rows(element(t, [1])) == [[0, 3], [2, -2], [5, 0]]
    if dtype in (np.float32, np.float64):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            r = t ** 0.5
        assert len(caught) == 1 and caught[0].category is RuntimeWarning
        assert str(caught[0].message) == "invalid or infinite value encountered in pow"
        assert np.isnan(rows(element(r, [0]))[1][1])
        assert rows(element(u, [0]))[0] == pytest.approx([0, np.sqrt(3)])
    else:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            r = t ** -1
        assert caught == []
        assert rows(element(r, [0])) == [[0, 0], [2, 0], [5, np.iinfo(dtype).max]]
        assert elements(u) == elements(r)


def test_pcf_tensor_comparisons():
    g = mw.Pcf_f64_f64(np.array([[0, 1]], dtype=np.float64))
    same_function = mw.Pcf_f64_f64(np.array([[0, 1], [1, 1]], dtype=np.float64))
    t = mw.Pcf64Tensor(mw.Shape([2]), g)
    t._set_element([1], same_function)
    u = mw.Pcf64Tensor(mw.Shape([1]), g)
    assert np.asarray(t == u).tolist() == [True, False]
    assert np.asarray(t != u).tolist() == [False, True]
    assert not t.array_equal(u)
    assert t.array_equal(t.copy())
    for name in ["__lt__", "__le__", "__gt__", "__ge__"]:
        assert name not in vars(mw.Pcf64Tensor)
    with pytest.raises(TypeError):
        t < u  # noqa: B015
    with pytest.raises(TypeError):
        t == g  # noqa: B015


# ----------------------------------------------------------------------- point clouds


def f32(a):
    return mw.ndarray_to_tensor_32(np.asarray(a, dtype=np.float32))


def clouds(*arrays):
    p = mw.PointCloud32Tensor(mw.Shape([len(arrays)]))
    for i, a in enumerate(arrays):
        p._set_element([i], f32(a))
    return p


def coords(p, i):
    return np.asarray(p._get_element([i])).copy()


def test_point_cloud_results_leave_the_operand_and_its_clouds():
    a, b = np.arange(15.0).reshape(5, 3), np.arange(12.0).reshape(4, 3)
    p = clouds(a, b)
    kept = p.copy()  # shares the clouds' storage
    e = f32([[1.0, 2.0, 3.0]])
    with np.errstate(all="ignore"):
        cases = [(p + 1.0, a + 1), (1.0 - p, 1 - a), (p * 2.0, a * 2), (p / 4.0, a / 4), (4.0 / p, 4 / a),
                 (-p, -a), (p + e, a + [[1, 2, 3]]), (p - e, a - [[1, 2, 3]]),
                 (p.__radd__(e), a + [[1, 2, 3]]), (p.__rsub__(e), [[1, 2, 3]] - a),
                 (p * clouds([[2.0, 2.0, 2.0]]), a * 2)]
    for result, fa in cases:
        np.testing.assert_array_equal(coords(result, 0), np.asarray(fa, dtype=np.float32))
        np.asarray(result._get_element([0]))[...] = -7  # results own their storage
    for q in [p, kept]:
        np.testing.assert_array_equal(coords(q, 0), a)
        np.testing.assert_array_equal(coords(q, 1), b)


def test_point_cloud_element_shapes():
    p = clouds(np.zeros((5, 2)))
    e = f32([1.0, 2.0])
    assert tuple((p + e)._get_element([0]).shape) == (5, 2)
    big = f32(np.ones((3, 5, 2)))
    assert tuple(p.__radd__(big)._get_element([0]).shape) == (3, 5, 2)
    with pytest.raises(ValueError) as info:
        p + big  # noqa: B018
    assert str(info.value) == "Cannot broadcast in-place: output shape (3, 5, 2) differs from LHS shape (5, 2)"
    with pytest.raises(TypeError):
        big + p  # noqa: B018
    with pytest.raises(ValueError) as info:
        p.__rsub__(f32(np.ones((4, 2))))
    assert str(info.value) == "Shapes are not broadcast-compatible: (4, 2) and (5, 2)"


def test_point_cloud_tensor_with_tensor():
    p = clouds(np.ones((5, 3)), np.ones((4, 3)))
    r = p + clouds(np.ones((1, 3)))
    assert [tuple(r._get_element([i]).shape) for i in range(2)] == [(5, 3), (4, 3)]
    with pytest.raises(ValueError) as info:
        p + clouds(np.ones((2, 3)))  # noqa: B018
    assert str(info.value) == "Shapes are not broadcast-compatible: (5, 3) and (2, 3)"
    # In place, every pair is checked before the first cloud is replaced.
    q = clouds(np.ones((4, 3)), np.ones((5, 3)))
    first = q._get_element([0])
    with pytest.raises(ValueError) as info:
        q *= clouds(np.full((4, 3), 2.0), np.ones((2, 3)))
    assert str(info.value) == "Shapes are not broadcast-compatible: (5, 3) and (2, 3)"
    np.testing.assert_array_equal(coords(q, 0), np.ones((4, 3)))
    # In place with a tensor, clouds are replaced: the old ones keep their coordinates.
    q *= clouds(np.full((1, 3), 3.0))
    np.testing.assert_array_equal(coords(q, 0), np.full((4, 3), 3.0))
    np.testing.assert_array_equal(np.asarray(first), np.ones((4, 3)))


def test_failed_inplace_on_a_view_repeating_one_cloud_changes_nothing():
    p = clouds(np.ones((1, 3)))
    view = p.broadcast_to([2])  # both positions hold p's one cloud
    with pytest.raises(ValueError) as info:
        view += clouds(np.ones((5, 3)), np.ones((4, 3)))  # the first visit grows the cloud to (5, 3)
    assert str(info.value) == "Shapes are not broadcast-compatible: (5, 3) and (4, 3)"
    assert tuple(p._get_element([0]).shape) == (1, 3)
    view += clouds(np.full((5, 3), 2.0), np.full((1, 3), 3.0))
    np.testing.assert_array_equal(coords(p, 0), np.full((5, 3), 6.0))


def test_point_cloud_inplace_with_numbers_and_elements_writes_their_storage():
    pc = f32(np.arange(4.0).reshape(2, 2))
    p = mw.PointCloud32Tensor(mw.Shape([3]), pc)  # three elements sharing pc's storage
    r = p + 1.0
    np.testing.assert_array_equal(np.asarray(pc), np.arange(4.0).reshape(2, 2))
    for i in range(3):
        np.testing.assert_array_equal(coords(r, i), np.arange(4.0).reshape(2, 2) + 1)
    p += 1.0
    np.testing.assert_array_equal(np.asarray(pc), np.arange(4.0).reshape(2, 2) + 3)
    p -= f32([1.0, 0.0])
    np.testing.assert_array_equal(np.asarray(pc), np.arange(4.0).reshape(2, 2) + 3 - [3, 0])
    with pytest.raises(ValueError) as info:
        p += f32(np.ones((3, 2)))
    assert str(info.value) == "Shapes are not broadcast-compatible: (2, 2) and (3, 2)"


def test_point_cloud_inplace_with_one_of_its_own_clouds():
    q = clouds([1.0, 2.0], [10.0, 20.0])
    e = q._get_element([0])
    q += e
    np.testing.assert_array_equal(coords(q, 0), [2.0, 4.0])
    np.testing.assert_array_equal(coords(q, 1), [11.0, 22.0])
    r = clouds(np.ones((2, 2)), np.ones((3, 2)))
    with pytest.raises(ValueError):
        r -= f32(np.ones((3, 2)))
    np.testing.assert_array_equal(coords(r, 0), np.ones((2, 2)))


def test_point_cloud_comparisons_and_missing_rows():
    p = clouds(np.ones((4, 3)), np.ones((3, 4)))
    u = clouds(np.ones((4, 3)), np.ones((4, 3)))
    assert np.asarray(p == u).tolist() == [True, False]
    assert np.asarray(p != u).tolist() == [False, True]
    n = clouds([np.nan])
    assert np.asarray(n == n).tolist() == [False]
    assert not n.array_equal(n)
    for name in ["__lt__", "__pow__", "__ipow__", "allclose"]:
        assert name not in vars(mw.PointCloud32Tensor)
    with pytest.raises(TypeError):
        p ** 2  # noqa: B018


def test_point_cloud64_arithmetic():
    p = mw.PointCloud64Tensor(mw.Shape([1]), mw.ndarray_to_tensor_64(np.array([[0.1, 0.2]])))
    np.testing.assert_array_equal(np.asarray((p * 3.0)._get_element([0])), np.array([[0.1, 0.2]]) * 3.0)


# ---------------------------------------------------------------- matrices and barcodes


def test_matrix_and_barcode_tensors_compare_but_have_no_arithmetic():
    d = mw.DistanceMatrix_f64(3)
    d[0, 1] = 2.0
    t = mw.DistanceMatrix64Tensor(mw.Shape([2]), d)
    other = mw.DistanceMatrix64Tensor(mw.Shape([1]), mw.DistanceMatrix_f64(3))
    assert np.asarray(t == other).tolist() == [False, False]
    assert np.asarray(t == t.copy()).tolist() == [True, True]
    assert np.asarray(t != t).tolist() == [False, False]
    assert t.array_equal(t.copy())
    bars = mw.persistence.Barcode32(np.array([[0, 1], [2, 3]], dtype=np.float32))
    swapped = mw.persistence.Barcode32(np.array([[2, 3], [0, 1]], dtype=np.float32))
    b = mw.persistence.Barcode32Tensor(mw.Shape([1]), bars)
    assert not b.array_equal(mw.persistence.Barcode32Tensor(mw.Shape([1]), swapped))
    assert np.asarray(b == mw.persistence.Barcode32Tensor(mw.Shape([1]), bars)).tolist() == [True]
    s = mw.SymmetricMatrix32Tensor(mw.Shape([2]))
    assert np.asarray(s == s).tolist() == [True, True]
    for cls in [mw.DistanceMatrix64Tensor, mw.SymmetricMatrix32Tensor, mw.persistence.Barcode32Tensor]:
        for name in ["__add__", "__neg__", "__lt__", "__pow__", "__iadd__"]:
            assert name not in vars(cls)
    with pytest.raises(TypeError):
        t + t  # noqa: B018
    with pytest.raises(TypeError):
        hash(t)
