"""Evaluation of tensors of PCFs: at one time, at NumPy arrays and at tensors of times,
serially and on the pool."""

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
