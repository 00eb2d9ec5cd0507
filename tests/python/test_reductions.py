"""Reductions of PCF tensors along one dimension: mean and max_time."""

import os

import numpy as np
import pytest

import _mw_cpu as mw

KINDS = [("_f32_f32", mw.Pcf32Tensor, mw.Pcf_f32_f32, np.float32),
         ("_f64_f64", mw.Pcf64Tensor, mw.Pcf_f64_f64, np.float64)]


def build(kind, shape, seed):
    _, tcls, pcls, dtype = kind
    rng = np.random.default_rng(seed)
    t = tcls(mw.Shape(list(shape)))
    arrays = {}
    for idx in np.ndindex(*shape):
        k = int(rng.integers(1, 6))
        times = np.concatenate([[0], np.sort(rng.choice(np.arange(1, 30), k - 1, replace=False))]).astype(dtype)
        data = np.stack([times, rng.integers(-8, 8, k).astype(dtype)], axis=1)
        t._set_element(list(idx), pcls(data))
        arrays[idx] = data
    return t, arrays


def values(data, ts):
    pos = np.searchsorted(data[:, 0], ts, side="right") - 1
    return data[pos, 1].astype(np.float64)


def tensor_to_list(t):
    return [t._get_element(list(i)) for i in np.ndindex(*[t.shape[k] for k in range(len(t.shape))])]


@pytest.mark.parametrize("kind", KINDS, ids=[k[0] for k in KINDS])
@pytest.mark.parametrize("shape,dim,out_shape", [((2, 3), 0, [3]), ((2, 3), 1, [2]), ((4,), 0, [1]), ((2, 3, 4), 1, [2, 4]), ((0, 4), 1, [0])])
def test_mean_and_max_time_match_reference(kind, shape, dim, out_shape):
    suffix = kind[0]
    R = getattr(mw, "Reductions" + suffix)
    t, arrays = build(kind, shape, seed=sum(shape) + dim)
    mean, mt = R.mean(t, dim), R.max_time(t, dim)
    assert mean.shape == mw.Shape(out_shape) and mt.shape == mw.Shape(out_shape)
    assert type(mean) is kind[1] and type(mt).__name__ == ("Float32Tensor" if suffix == "_f32_f32" else "Float64Tensor")
    ts = np.arange(0, 32, 0.5)
    other = [s for k, s in enumerate(shape) if k != dim]
    for o in np.ndindex(*other):
        along = [arrays[o[:dim] + (k,) + o[dim:]] for k in range(shape[dim])]
        o_idx = list(o) if other else [0]
        expect = sum(values(a, ts) for a in along) / shape[dim]
        np.testing.assert_allclose(mean._get_element(o_idx)(ts.astype(kind[3])), expect, rtol=1e-5, atol=1e-5)
        assert mt._get_element(o_idx) == max(a[-1, 0] for a in along)


def test_mean_examples():
    R = mw.Reductions_f32_f32
    t = mw.Pcf32Tensor(mw.Shape([2]))
    t._set_element([0], mw.Pcf_f32_f32(np.array([[0, 1], [2, 3]], dtype=np.float32)))
    t._set_element([1], mw.Pcf_f32_f32(np.array([[0, 3]], dtype=np.float32)))
    assert np.asarray(R.mean(t, 0)._get_element([0])).tolist() == [[0, 2], [2, 3]]
    one = mw.Pcf32Tensor(mw.Shape([1]), mw.Pcf_f32_f32(np.array([[0, 1], [1, 1]], dtype=np.float32)))
    assert np.asarray(R.mean(one, 0)._get_element([0])).tolist() == [[0, 1]]  # the repeated value merges
    m = mw.Pcf64Tensor(mw.Shape([2]))
    m._set_element([0], mw.Pcf_f64_f64(np.array([[0, 1], [5, 2]], dtype=np.float64)))
    m._set_element([1], mw.Pcf_f64_f64(np.array([[0, 3], [2, 0], [7, 1]], dtype=np.float64)))
    assert mw.Reductions_f64_f64.max_time(m, 0)._get_element([0]) == 7


@pytest.mark.parametrize("kind", KINDS, ids=[k[0] for k in KINDS])
def test_mean_over_an_empty_dimension_is_nan(kind):
    R = getattr(mw, "Reductions" + kind[0])
    r = R.mean(kind[1](mw.Shape([4, 0])), 1)
    assert r.shape == mw.Shape([4])
    for k in range(4):
        a = np.asarray(r._get_element([k]))
        assert a.shape == (1, 2) and a[0, 0] == 0 and np.isnan(a[0, 1])


ERRORS = [
    ((2, 3), 2, IndexError, "Reduction dimension 2 is out of range for tensor of dimension 2"),
    ((), 0, IndexError, "Reduction dimension 0 is out of range for tensor of dimension 0"),
    ((4,), 7, IndexError, "Reduction dimension 7 is out of range for tensor of dimension 1"),
]


@pytest.mark.parametrize("name", ["mean", "max_time"])
@pytest.mark.parametrize("shape,dim,exc,msg", ERRORS)
def test_dimension_errors(name, shape, dim, exc, msg):
    with pytest.raises(exc) as info:
        getattr(mw.Reductions_f64_f64, name)(mw.Pcf64Tensor(mw.Shape(list(shape))), dim)
    assert str(info.value) == msg


def test_max_time_of_empty_dimension_and_bad_arguments():
    with pytest.raises(ValueError) as info:
        mw.Reductions_f32_f32.max_time(mw.Pcf32Tensor(mw.Shape([4, 0])), 1)
    assert str(info.value) == "Cannot reduce an empty dimension: dimension 1 has size 0"
    for bad in (-1, 0.5):
        with pytest.raises(TypeError):
            mw.Reductions_f32_f32.mean(mw.Pcf32Tensor(mw.Shape([2])), bad)
    with pytest.raises(TypeError):
        mw.Reductions_f32_f32.mean(mw.Pcf64Tensor(mw.Shape([2])), 0)
    with pytest.raises(TypeError):
        mw.Reductions_f32_f32()


def test_reversed_view_and_worker_count_do_not_change_results():
    t, _ = build(KINDS[1], (5, 6), seed=21)
    view = t[[mw.slice_all(), mw.slice_range(None, None, -1)]]
    R = mw.Reductions_f64_f64
    ts = np.linspace(0, 31, 200)
    fwd = R.mean(t, 1)
    rev = R.mean(view, 1)
    for k in range(5):
        np.testing.assert_allclose(rev._get_element([k])(ts), fwd._get_element([k])(ts))
    ref = [np.asarray(p).tolist() for p in tensor_to_list(R.mean(t, 0))]
    try:
        mw.limit_cpus(1)
        one = [np.asarray(p).tolist() for p in tensor_to_list(R.mean(t, 0))]
    finally:
        mw.limit_cpus(os.cpu_count())
    assert one == ref
