"""Per-PCF norms through the task interface (Norms classes)."""

import math
import re

import numpy as np
import pytest

import _mw_cpu as mw

CLASSES = {
    np.float32: (mw.Norms_f32_f32, mw.Pcf32Tensor, mw.Pcf_f32_f32, 1e-5),
    np.float64: (mw.Norms_f64_f64, mw.Pcf64Tensor, mw.Pcf_f64_f64, 1e-12),
}


def reference_norm(points, p):
    widths = np.diff(points[:, 0].astype(np.float64))
    values = np.abs(points[:-1, 1].astype(np.float64))
    return float(np.sum(widths * values**p) ** (1.0 / p))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("p", [1.0, 1.5, 3.0])
def test_norms_match_numpy_reference(dtype, p):
    cls, tensor_cls, pcf, tol = CLASSES[dtype]
    rng = np.random.default_rng(int(p * 10))
    tensor = tensor_cls(mw.Shape([2, 3]))
    arrays = []
    for k in range(6):
        n = k + 1
        times = np.concatenate([[0.0], np.cumsum(rng.uniform(0.1, 1.0, n - 1))])
        values = np.append(rng.uniform(-3, 3, n - 1), 0.0)
        arrays.append(np.column_stack([times, values]).astype(dtype))
        tensor._set_element([k // 3, k % 3], pcf(arrays[-1]))
    task, norms = cls.lpnorm_l1(tensor) if p == 1.0 else cls.lpnorm_lp(tensor, p)
    # Computed during the call: the values are there before any wait.
    values = np.asarray(norms).copy()
    assert norms.shape == [2, 3]
    expected = np.array([reference_norm(a, p) for a in arrays]).reshape(2, 3)
    np.testing.assert_allclose(values, expected, rtol=tol * 10, atol=tol)
    assert task.wait_for(0)
    assert (task.work_total(), task.work_completed(), task.work_step()) == (0, 0, 0)
    assert task.work_step_desc() == "" and task.work_step_unit() == ""


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_zero_dimensional_and_empty_inputs(dtype):
    cls, tensor_cls, pcf, _ = CLASSES[dtype]
    single = tensor_cls(mw.Shape([]), pcf(np.array([[0, -2], [3, 0]], dtype=dtype)))
    task, norms = cls.lpnorm_l1(single)
    assert task.wait_for(0)
    assert norms.shape == [] and np.asarray(norms).item() == 6.0
    task, norms = cls.lpnorm_lp(single, 2.0)
    assert np.asarray(norms).item() == pytest.approx(np.sqrt(12.0))
    task, norms = cls.lpnorm_lp(tensor_cls(mw.Shape([0, 4])), 2.0)
    assert task.wait_for(0) and norms.shape == [0, 4]


def test_lp_with_p_one_equals_l1():
    tensor = mw.Pcf64Tensor(mw.Shape([1]), mw.Pcf_f64_f64(np.array([[0, 1.5], [0.5, -1], [2, 0]])))
    _, l1 = mw.Norms_f64_f64.lpnorm_l1(tensor)
    _, lp = mw.Norms_f64_f64.lpnorm_lp(tensor, 1.0)
    assert np.asarray(l1)[0] == np.asarray(lp)[0] == 0.75 + 1.5


def test_result_does_not_share_the_input():
    tensor = mw.Pcf32Tensor(mw.Shape([2]), mw.Pcf_f32_f32(np.array([[0, 1], [1, 0]], dtype=np.float32)))
    _, norms = mw.Norms_f32_f32.lpnorm_l1(tensor)
    tensor._set_element([0], mw.Pcf_f32_f32(np.array([[0, 5], [1, 0]], dtype=np.float32)))
    assert list(np.asarray(norms)) == [1.0, 1.0]


def test_no_constructor_and_no_keywords():
    with pytest.raises(TypeError, match="No constructor defined!$"):
        mw.Norms_f32_f32()
    with pytest.raises(TypeError):
        mw.Norms_f32_f32.lpnorm_lp(mw.Pcf32Tensor(mw.Shape([1])), p=2.0)


# Pieces of widths 1/4, 1/2, 1/4 with different magnitudes, one negative: the Lp norm
# moves with p (as p nears 0 it nears the weighted geometric mean of |value|), so an
# exponent that is dropped, rounded or misread shows. Every value is exact in float32.
LP_ROWS = [[0, 3], [0.25, -0.5], [0.75, 2], [1, 0]]
# Integer times: widths 1, 2, 1; the L1 norm is 3 + 2 + 2 = 7.
LP_INT_ROWS = [[0, 3], [1, -1], [3, 2], [4, 0]]


def lp_entry_points():
    """Every way to ask for an Lp norm or distance, as (name, call with p, read, multiples):
    read(result) gives the call's values as a float64 array, which equal multiples times
    the Lp norm of the rows the PCFs are built from. The tensors hold [f, zero, 2f], so each
    distance is a nonzero multiple of that norm."""
    for dtype, suffix, tensor_cls in ((np.float32, "_f32_f32", mw.Pcf32Tensor), (np.float64, "_f64_f64", mw.Pcf64Tensor)):
        pcf = getattr(mw, "Pcf" + suffix)
        f = pcf(np.array(LP_ROWS, dtype=dtype))
        t = tensor_cls(mw.Shape([3]))
        for k, element in enumerate([f, pcf(), f * 2]):
            t._set_element([k], element)
        dist = getattr(mw, "Distance" + suffix)
        between = np.array([[0, 1, 1], [1, 0, 2], [1, 2, 0]])
        yield ("single_lp_norm" + suffix, lambda p, f=f, s=suffix: getattr(mw, "Backend" + s).single_lp_norm(f, p),
               read_number, np.array(1))
        yield ("lpnorm_lp" + suffix, lambda p, t=t, s=suffix: getattr(mw, "Norms" + s).lpnorm_lp(t, p),
               read_task_tensor, np.array([1, 0, 2]))
        yield "pdist_lp" + suffix, lambda p, t=t, d=dist: d.pdist_lp(t, p), read_task_matrix, between
        yield "cdist_lp" + suffix, lambda p, t=t, d=dist: d.cdist_lp(t, t, p), read_task_tensor, between
        # f and 3f: their distance is the norm of 2f, which neither PCF's own norm equals.
        yield ("lp_distance_lp" + suffix, lambda p, f=f, d=dist: d.lp_distance_lp(f, f * 3, p),
               read_number, np.array(2))
    for dtype, suffix in ((np.int32, "_i32_i32"), (np.int64, "_i64_i64")):
        f = getattr(mw, "Pcf" + suffix)(np.array(LP_INT_ROWS, dtype=dtype))
        yield ("single_lp_norm" + suffix, lambda p, f=f, s=suffix: getattr(mw, "Backend" + s).single_lp_norm(f, p),
               read_number, np.array(1))


def read_number(result):
    return np.array(float(result))


def read_task_tensor(result):
    task, out = result
    assert task.wait_for(60000)
    return np.asarray(out).astype(np.float64)


def read_task_matrix(result):
    task, matrix = result
    assert task.wait_for(60000)
    return matrix.to_dense().astype(np.float64)


LP_ENTRY_POINTS = {name: call for name, call, _, _ in lp_entry_points()}
LP_READS = {name: (read, multiples) for name, _, read, multiples in lp_entry_points()}


@pytest.mark.parametrize("name", LP_ENTRY_POINTS)
@pytest.mark.parametrize("p", [math.inf, -math.inf, math.nan, 0.0, -0.0, -1.0, -2.5])
def test_lp_needs_a_finite_positive_exponent(name, p):
    # The value is written as Python writes the float: inf, nan, 0.0, -1.0.
    with pytest.raises(ValueError, match=re.escape(f"p must be a finite positive number (got {p!r})") + "$"):
        LP_ENTRY_POINTS[name](p)


@pytest.mark.parametrize("name,p,shown", [
    ("single_lp_norm_f32_f32", 1e-50, "0.0"),  # no float32 holds it
    ("lpnorm_lp_f32_f32", 1e39, "inf"),
    ("pdist_lp_f32_f32", 1e-46, "0.0"),
    ("single_lp_norm_i32_i32", 0.5, "0.0"),  # integer PCFs truncate p
    ("single_lp_norm_i64_i64", 0.99, "0.0"),
])
def test_lp_exponent_is_checked_as_the_type_holds_it(name, p, shown):
    with pytest.raises(ValueError, match=re.escape(f"p must be a finite positive number (got {shown})") + "$"):
        LP_ENTRY_POINTS[name](p)


FLOAT_ENTRY_POINTS = [name for name in LP_ENTRY_POINTS if "_f" in name]
INT_ENTRY_POINTS = [name for name in LP_ENTRY_POINTS if "_i" in name]


@pytest.mark.parametrize("name", FLOAT_ENTRY_POINTS)
@pytest.mark.parametrize("p", [1e-3, 0.3, 1.0, 2.5])
def test_positive_exponents_down_to_small_ones_give_the_lp_norm(name, p):
    read, multiples = LP_READS[name]
    got = read(LP_ENTRY_POINTS[name](p))
    norm = reference_norm(np.array(LP_ROWS), p)
    # The p-th root multiplies the rounding of the integral by 1/p.
    eps = np.finfo(np.float32 if "_f32" in name else np.float64).eps
    np.testing.assert_allclose(got, multiples * norm, rtol=16 * eps / min(p, 1.0), atol=0)


@pytest.mark.parametrize("name", INT_ENTRY_POINTS)
@pytest.mark.parametrize("p", [1.0, 1.5, 1.99])
def test_integer_pcfs_truncate_the_exponent(name, p):
    read, multiples = LP_READS[name]
    got = read(LP_ENTRY_POINTS[name](p))
    assert reference_norm(np.array(LP_INT_ROWS), 1.0) == 7.0
    np.testing.assert_array_equal(got, multiples * 7)
