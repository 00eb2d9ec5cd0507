"""L2 kernel matrices of PCFs (InnerProduct classes)."""

import numpy as np
import pytest

import _mw_cpu as mw
from pcf_reference import random_pcf_arrays, reference_value, tensor_of

CLASSES = {
    np.float32: (mw.InnerProduct_f32_f32, mw.Pcf32Tensor, mw.make_from_serial_content_32, mw.Pcf_f32_f32, 1e-5),
    np.float64: (mw.InnerProduct_f64_f64, mw.Pcf64Tensor, mw.make_from_serial_content_64, mw.Pcf_f64_f64, 1e-12),
}


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_kernel_matches_numpy_reference(dtype):
    cls, _, _, _, tol = CLASSES[dtype]
    arrays = random_pcf_arrays(np.random.default_rng(11), 30, dtype=dtype)
    task, kernel = cls.l2(tensor_of(arrays, dtype))
    assert task.work_total() == 30 * 31 // 2
    assert task.work_step_desc() == "Computing kernel matrix."
    assert task.work_step_unit() == "integral"
    assert task.wait_for(60000)
    assert task.work_completed() == task.work_total()
    assert repr(kernel) == ("SymmetricMatrix_f32(size=30)" if dtype == np.float32 else "SymmetricMatrix_f64(size=30)")
    expected = np.array([[reference_value(a, b, np.multiply) for b in arrays] for a in arrays])
    np.testing.assert_allclose(kernel.to_dense(), expected, rtol=tol * 10, atol=tol * 10)
    # The buffer holds the lower triangle row by row, diagonal included.
    rows, cols = np.tril_indices(30)
    np.testing.assert_array_equal(np.asarray(kernel), kernel.to_dense()[rows, cols])


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_single_function_and_empty_input(dtype, capfd):
    cls, tensor_cls, _, pcf, _ = CLASSES[dtype]
    one = tensor_cls(mw.Shape([1]), pcf(np.array([[0, 2], [3, 0]], dtype=dtype)))
    task, kernel = cls.l2(one)
    assert task.wait_for(60000)
    assert task.work_total() == 1
    assert kernel.size == 1 and kernel[0, 0] == 12.0
    try:
        mw.set_device_verbose(True)
        task, kernel = cls.l2(tensor_cls(mw.Shape([0])))
        assert task.wait_for(0) and task.work_total() == 0 and kernel.size == 0
        assert capfd.readouterr().out == ""
        mw.set_cuda_threshold(0)
        task, _ = cls.l2(one)
        assert task.wait_for(60000)
        assert capfd.readouterr().out == "Kernel computation on CPU(s)\n"
    finally:
        mw.set_device_verbose(False)
        mw.set_cuda_threshold(500)


def test_kernel_of_constant_functions_runs_to_largest_time():
    ones = mw.Pcf32Tensor(mw.Shape([2]), mw.Pcf_f32_f32(np.array([[0, 1]], dtype=np.float32)))
    task, kernel = mw.InnerProduct_f32_f32.l2(ones)
    assert task.wait_for(60000)
    assert kernel[1, 0] == np.finfo(np.float32).max
    twos = mw.Pcf32Tensor(mw.Shape([1]), mw.Pcf_f32_f32(np.array([[0, 2]], dtype=np.float32)))
    task, kernel = mw.InnerProduct_f32_f32.l2(twos)
    assert task.wait_for(60000)
    assert kernel[0, 0] == np.inf


@pytest.mark.parametrize("shape", [[2, 2], []])
def test_kernel_needs_one_axis(shape):
    text = "(" + ", ".join(map(str, shape)) + ")"
    with pytest.raises(ValueError) as info:
        mw.InnerProduct_f64_f64.l2(mw.Pcf64Tensor(mw.Shape(shape)))
    assert str(info.value) == "l2: expected a one-dimensional tensor of PCFs, got shape " + text


def test_stop_leaves_whole_rows():
    rng = np.random.default_rng(12)
    n = 1500
    arrays = [np.column_stack([np.concatenate([[0.0], np.cumsum(rng.uniform(0.1, 1, 59))]),
                               np.append(rng.uniform(0.5, 3, 59), 0.0)]) for _ in range(n)]
    tensor = tensor_of(arrays, np.float64)
    task, kernel = mw.InnerProduct_f64_f64.l2(tensor)
    task.request_stop()
    assert task.wait_for(60000)
    dense = kernel.to_dense()
    pairs = 0
    for r in range(n):
        row = dense[r, : r + 1]
        if row.any():
            assert row.all()  # every value is positive, so a complete row has no zero
            pairs += r + 1
    assert pairs == task.work_completed() < task.work_total()


def test_no_constructor_and_no_keywords():
    with pytest.raises(TypeError, match="No constructor defined!$"):
        mw.InnerProduct_f64_f64()
    with pytest.raises(TypeError):
        mw.InnerProduct_f64_f64.l2(pcfs=mw.Pcf64Tensor(mw.Shape([1])))
