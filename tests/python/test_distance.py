"""Distance matrices, cross distances and single-pair distances of PCFs."""

import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import _mw_cpu as mw
from pcf_reference import random_pcf_arrays, reference_value, tensor_of

TYPES = {
    np.float32: (mw.Distance_f32_f32, mw.Pcf_f32_f32, mw.Pcf32Tensor, mw.make_from_serial_content_32, 1e-5),
    np.float64: (mw.Distance_f64_f64, mw.Pcf_f64_f64, mw.Pcf64Tensor, mw.make_from_serial_content_64, 1e-12),
}


def reference_lp(f, g, p):
    if p == 1:
        return reference_value(f, g, lambda a, b: np.abs(a - b))
    return reference_value(f, g, lambda a, b: np.abs(a - b) ** p) ** (1.0 / p)


def finish(task):
    assert task.wait_for(60000)


@pytest.fixture
def default_settings():
    yield
    mw.force_cpu(False)
    mw.set_cuda_threshold(500)
    mw.set_device_verbose(False)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("p", [1.0, 2.0, 0.5, 3.5])
def test_pdist_matches_numpy_reference(dtype, p):
    dist, _, _, _, rtol = TYPES[dtype]
    rng = np.random.default_rng(int(p * 10))
    arrays = random_pcf_arrays(rng, 40, dtype=dtype)
    tensor = tensor_of(arrays, dtype)
    task, matrix = dist.pdist_l1(tensor) if p == 1 else dist.pdist_lp(tensor, p)
    finish(task)
    assert matrix.size == 40 and matrix.storage_count == 780
    expected = np.array([[reference_lp(a, b, p) if i != j else 0.0 for j, b in enumerate(arrays)]
                         for i, a in enumerate(arrays)])
    dense = matrix.to_dense()
    assert dense.dtype == dtype
    np.testing.assert_allclose(dense, expected, rtol=rtol * 10, atol=rtol)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("p", [1.0, 2.5])
def test_cdist_matches_numpy_reference(dtype, p):
    dist, _, _, _, rtol = TYPES[dtype]
    rng = np.random.default_rng(3)
    xs = random_pcf_arrays(rng, 6, dtype=dtype)
    ys = random_pcf_arrays(rng, 4, dtype=dtype)
    flat = tensor_of(xs, dtype)
    x = TYPES[dtype][2](mw.Shape([2, 3]))
    for k in range(6):
        x._set_element([k // 3, k % 3], flat._get_element(k))
    y = tensor_of(ys, dtype)
    task, out = dist.cdist_l1(x, y) if p == 1 else dist.cdist_lp(x, y, p)
    finish(task)
    assert out.shape == [2, 3, 4]
    assert task.work_total() == 24 and task.work_completed() == 24
    expected = np.array([[reference_lp(a, b, p) for b in ys] for a in xs]).reshape(2, 3, 4)
    np.testing.assert_allclose(np.asarray(out), expected, rtol=rtol * 10, atol=rtol)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_single_pair_distances(dtype):
    dist, pcf, _, _, _ = TYPES[dtype]
    f = pcf(np.array([[0, 3], [2, 0]], dtype=dtype))
    g = pcf(np.array([[0, 1], [1, 0]], dtype=dtype))
    assert dist.lp_distance_l1(f, g) == 5.0
    assert dist.lp_distance_lp(f, g, 2) == pytest.approx(np.sqrt(13), rel=1e-6)
    assert dist.lp_distance_lp(f, g, 1.0) == dist.lp_distance_l1(f, g)
    assert dist.lp_distance_l1(f, f) == 0.0
    # The last piece runs to the largest finite time.
    one = pcf(np.array([[0, 1]], dtype=dtype))
    zero = pcf(np.array([[0, 0]], dtype=dtype))
    assert dist.lp_distance_l1(one, zero) == np.finfo(dtype).max


def test_float32_stays_single_precision():
    f = mw.Pcf_f32_f32(np.array([[0, 1 / 3], [0.1, 0.7], [0.3, 0]], dtype=np.float32))
    g = mw.Pcf_f32_f32(np.array([[0, 0]], dtype=np.float32))
    t = np.float32
    expected = t(0) + (t(0.1) - t(0)) * t(1 / 3)
    expected = expected + (t(0.3) - t(0.1)) * t(0.7)
    assert mw.Distance_f32_f32.lp_distance_l1(f, g) == float(expected)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_progress_is_announced_before_return(dtype):
    dist = TYPES[dtype][0]
    tensor = tensor_of(random_pcf_arrays(np.random.default_rng(1), 50, dtype=dtype), dtype)
    for task, total, desc in [
        (dist.pdist_l1(tensor)[0], 1225, "Computing distance matrix."),
        (dist.pdist_lp(tensor, 2.0)[0], 1225, "Computing distance matrix."),
        (dist.cdist_l1(tensor, tensor)[0], 2500, "Computing cross-distances."),
    ]:
        assert task.work_total() == total
        assert task.work_step() == 1
        assert task.work_step_desc() == desc
        assert task.work_step_unit() == "integral"
        finish(task)
        assert task.work_completed() == total


def test_empty_and_single_inputs(default_settings, capfd):
    mw.set_device_verbose(True)
    empty = mw.Pcf32Tensor(mw.Shape([0]))
    task, matrix = mw.Distance_f32_f32.pdist_l1(empty)
    assert task.wait_for(0)
    assert task.work_total() == 0 and task.work_step_desc() == ""
    assert matrix.size == 0 and repr(matrix) == "DistanceMatrix_f32(size=0)"
    task, matrix = mw.Distance_f64_f64.pdist_lp(mw.Pcf64Tensor(mw.Shape([0])), 2.0)
    assert task.wait_for(0) and matrix.size == 0
    assert capfd.readouterr().out == ""

    one = mw.Pcf32Tensor(mw.Shape([1]))
    task, matrix = mw.Distance_f32_f32.pdist_l1(one)
    finish(task)
    assert task.work_total() == 0
    assert matrix.size == 1 and matrix.storage_count == 0 and matrix[0, 0] == 0.0
    assert capfd.readouterr().out == "Integral computation on CPU(s)\n"


def test_cdist_with_empty_inputs():
    y = mw.Pcf32Tensor(mw.Shape([2]))
    task, out = mw.Distance_f32_f32.cdist_l1(mw.Pcf32Tensor(mw.Shape([3, 0])), y)
    assert task.wait_for(0) and task.work_total() == 0
    assert out.shape == [3, 0, 2]
    task, out = mw.Distance_f32_f32.cdist_l1(y, mw.Pcf32Tensor(mw.Shape([0])))
    assert task.wait_for(0) and task.work_total() == 0 and out.shape == [2, 0]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("p", [1.0, 2.0])
def test_cdist_with_a_zero_dimensional_tensor_uses_the_pcf_it_holds(dtype, p):
    """As the norms do: the result has the other tensor's shape and holds that one PCF's
    distances to each of its PCFs."""
    dist, pcf, tensor_cls, _, rtol = TYPES[dtype]
    rng = np.random.default_rng(12)
    held = random_pcf_arrays(rng, 1, dtype=dtype)[0]
    ys = random_pcf_arrays(rng, 6, dtype=dtype)
    zero_d = tensor_cls(mw.Shape([]), pcf(held))
    flat = tensor_of(ys, dtype)
    y = tensor_cls(mw.Shape([2, 3]))
    for k in range(6):
        y._set_element([k // 3, k % 3], flat._get_element(k))
    expected = np.array([reference_lp(held, b, p) for b in ys]).reshape(2, 3)
    cdist = (lambda a, b: dist.cdist_l1(a, b)) if p == 1.0 else (lambda a, b: dist.cdist_lp(a, b, p))
    for a, b in [(zero_d, y), (y, zero_d)]:
        task, out = cdist(a, b)
        finish(task)
        assert out.shape == [2, 3] and task.work_total() == 6
        np.testing.assert_allclose(np.asarray(out), expected, rtol=rtol * 10, atol=rtol)
    task, out = cdist(zero_d, zero_d)
    finish(task)
    assert out.shape == [] and np.asarray(out).item() == 0.0


def test_verbose_lines(default_settings, capfd):
    tensor = tensor_of(random_pcf_arrays(np.random.default_rng(2), 5), np.float64)
    mw.set_device_verbose(True)
    mw.set_cuda_threshold(0)  # without a GPU (or a GPU build) the CPU computes whatever the threshold
    for call, line in [
        (lambda: mw.Distance_f64_f64.pdist_l1(tensor), "Integral computation on CPU(s)\n"),
        (lambda: mw.Distance_f64_f64.pdist_lp(tensor, 3.0), "Integral computation on CPU(s)\n"),
        (lambda: mw.Distance_f64_f64.cdist_l1(tensor, tensor), ""),
        (lambda: mw.Distance_f64_f64.cdist_lp(tensor, tensor, 2.0), ""),
    ]:
        task, _ = call()
        finish(task)
        assert capfd.readouterr().out == line
    mw.set_device_verbose(False)
    finish(mw.Distance_f64_f64.pdist_l1(tensor)[0])
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("shape", [[2, 3], [], [1, 1]])
def test_pdist_needs_one_axis(shape):
    tensor = mw.Pcf32Tensor(mw.Shape(shape))
    text = "(" + ", ".join(map(str, shape)) + ")"
    expected = r"^pdist: expected a one-dimensional tensor of PCFs, got shape " + text.replace("(", r"\(").replace(")", r"\)") + "$"
    with pytest.raises(ValueError, match=expected):
        mw.Distance_f32_f32.pdist_l1(tensor)
    with pytest.raises(ValueError, match=expected):
        mw.Distance_f32_f32.pdist_lp(tensor, 2.0)


@pytest.mark.parametrize("start,stop,step", [(1, None, 2), (None, None, -1), (10, 2, -3)])
def test_strided_view_gives_viewed_functions(start, stop, step):
    arrays = random_pcf_arrays(np.random.default_rng(4), 12)
    tensor = tensor_of(arrays, np.float64)
    view = tensor[[mw.slice_range(start, stop, step)]]
    task, matrix = mw.Distance_f64_f64.pdist_l1(view)
    finish(task)
    chosen = arrays[start:stop:step]
    assert matrix.size == len(chosen)
    expected = np.array([[reference_lp(a, b, 1) for b in chosen] for a in chosen])
    np.testing.assert_allclose(matrix.to_dense(), expected, rtol=1e-12, atol=1e-12)


def test_inputs_may_change_after_the_call():
    rng = np.random.default_rng(5)
    arrays = random_pcf_arrays(rng, 400, max_points=30)
    x = tensor_of(arrays, np.float64)
    task_p, matrix = mw.Distance_f64_f64.pdist_l1(x)
    task_c, out = mw.Distance_f64_f64.cdist_l1(x, x)
    zero = mw.Pcf_f64_f64()
    for k in range(400):
        x._set_element([k], zero)
    del x
    finish(task_p)
    finish(task_c)
    picks = [0, 17, 233, 399]
    dense = matrix.to_dense()
    cross = np.asarray(out)
    for i in picks:
        for j in picks:
            expected = reference_lp(arrays[i], arrays[j], 1)
            assert dense[i, j] == pytest.approx(expected, rel=1e-12, abs=1e-12)
            assert cross[i, j] == pytest.approx(expected, rel=1e-12, abs=1e-12)


def big_tensor(n, points, dtype=np.float64, seed=6):
    return tensor_of(random_pcf_arrays(np.random.default_rng(seed), n, max_points=points, dtype=dtype), dtype)


def test_stop_leaves_whole_rows():
    n = 2000
    tensor = big_tensor(n, 80)
    full_task, full = mw.Distance_f64_f64.pdist_l1(tensor)
    finish(full_task)
    expected = full.to_dense()

    task, matrix = mw.Distance_f64_f64.pdist_l1(tensor)
    deadline = time.monotonic() + 30
    while task.work_completed() == 0 and time.monotonic() < deadline:
        pass  # stop once some rows are done, so that both kinds of row exist
    task.request_stop()
    assert task.wait_for(60000)
    assert task.work_total() == n * (n - 1) // 2
    assert task.work_completed() < task.work_total()
    dense = matrix.to_dense()
    pairs = 0
    for r in range(1, n):
        row = dense[r, :r]
        if row.any():
            np.testing.assert_array_equal(row, expected[r, :r])
            pairs += r
    assert pairs == task.work_completed()


def test_cdist_stop_leaves_whole_rows():
    x = big_tensor(3000, 60, np.float32, seed=7)
    y = big_tensor(800, 60, np.float32, seed=8)
    task, out = mw.Distance_f32_f32.cdist_l1(x, y)
    task.request_stop()
    assert task.wait_for(60000)
    completed = task.work_completed()
    assert completed % 800 == 0 and completed < 3000 * 800
    values = np.asarray(out)
    written = values.any(axis=1)
    assert written.sum() * 800 == completed
    assert not values[~written].any()


def test_dropping_task_or_result_while_running_is_safe():
    code = textwrap.dedent("""
        import gc
        import numpy as np
        import _mw_cpu as mw
        n, k = 2500, 60
        rng = np.random.default_rng(0)
        times = np.concatenate([np.zeros((n, 1)), np.cumsum(rng.uniform(0.1, 1, (n, k - 1)), axis=1)], axis=1)
        values = rng.uniform(0, 3, (n, k)); values[:, -1] = 0
        content = np.column_stack([times.ravel(), values.ravel()])
        enumeration = np.column_stack([np.arange(n) * k, np.arange(1, n + 1) * k]).astype(np.int64)
        x = mw.make_from_serial_content_64(content, enumeration)
        for make in (lambda: mw.Distance_f64_f64.pdist_l1(x), lambda: mw.InnerProduct_f64_f64.l2(x),
                     lambda: mw.Distance_f64_f64.cdist_lp(x, x, 2.0)):
            task, result = make()
            del task
            gc.collect()
            task, result = make()
            del result
            gc.collect()
            task.wait_for(100)
            del task
            task, result = make()
            del x
            x = mw.make_from_serial_content_64(content, enumeration)
            task.request_stop()
            assert task.wait_for(60000)
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_classes_have_only_positional_static_methods():
    with pytest.raises(TypeError, match="No constructor defined!$"):
        mw.Distance_f32_f32()
    tensor = mw.Pcf32Tensor(mw.Shape([2]))
    with pytest.raises(TypeError):
        mw.Distance_f32_f32.pdist_l1(pcfs=tensor)
    with pytest.raises(TypeError):
        mw.Distance_f32_f32.pdist_l1(mw.Pcf64Tensor(mw.Shape([2])))
    with pytest.raises(TypeError):
        mw.Distance_f64_f64.lp_distance_l1(mw.Pcf_f32_f32(), mw.Pcf_f32_f32())


@pytest.mark.parametrize("method,tensor", [
    (mw.Distance_f32_f32.pdist_l1, "Pcf32Tensor"),
    (mw.Distance_f64_f64.pdist_lp, "Pcf64Tensor"),
    (mw.Distance_f32_f32.cdist_l1, "Pcf32Tensor"),
    (mw.Distance_f64_f64.cdist_lp, "Pcf64Tensor"),
    (mw.InnerProduct_f32_f32.l2, "Pcf32Tensor"),
    (mw.InnerProduct_f64_f64.l2, "Pcf64Tensor"),
    (mw.Norms_f32_f32.lpnorm_l1, "Pcf32Tensor"),
    (mw.Norms_f64_f64.lpnorm_lp, "Pcf64Tensor"),
])
def test_task_methods_are_documented_as_returning_a_plain_tuple(method, tensor):
    signature = method.__doc__.splitlines()[0]
    first_parameter = signature[len(method.__name__) + 1:].split(",")[0]
    assert signature.startswith(method.__name__ + "(")
    assert first_parameter.endswith(": " + mw.__name__ + "." + tensor)
    assert signature.endswith(") -> tuple")


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_functions_on_one_grid_match_numpy(dtype):
    """Many functions on one grid (the common case of sampled data), with a few
    on grids of their own mixed in."""
    dist, _, _, _, rtol = TYPES[dtype]
    rng = np.random.default_rng(9)
    grid = np.concatenate([[0.0], np.cumsum(rng.uniform(0.1, 1.0, 29))])
    arrays = []
    for k in range(70):
        if k % 23 == 5:
            arrays.extend(random_pcf_arrays(rng, 1, dtype=dtype))
            continue
        values = rng.uniform(-1.0, 2.0, len(grid))
        values[-1] = 0.0
        arrays.append(np.column_stack([grid, values]).astype(dtype))
    tensor = tensor_of(arrays, dtype)
    for p in (1.0, 2.0):
        task, matrix = dist.pdist_l1(tensor) if p == 1.0 else dist.pdist_lp(tensor, p)
        finish(task)
        expected = np.array([[reference_lp(a, b, p) if i != j else 0.0 for j, b in enumerate(arrays)]
                             for i, a in enumerate(arrays)])
        np.testing.assert_allclose(matrix.to_dense(), expected, rtol=rtol * 10, atol=rtol)
    task, cross = dist.cdist_l1(tensor, tensor)
    finish(task)
    expected = np.array([[reference_lp(a, b, 1.0) for b in arrays] for a in arrays])
    np.testing.assert_allclose(np.asarray(cross), expected, rtol=rtol * 10, atol=rtol)
    kernel_cls = mw.InnerProduct_f32_f32 if dtype == np.float32 else mw.InnerProduct_f64_f64
    task, kernel = kernel_cls.l2(tensor)
    finish(task)
    inner = lambda a, b: reference_value(a, b, lambda x, y: x * y)
    expected = np.array([[inner(a, b) for b in arrays] for a in arrays])
    np.testing.assert_allclose(kernel.to_dense(), expected, rtol=rtol * 10, atol=rtol * 10)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("poison", [np.inf, -np.inf, np.nan])
def test_zero_width_pieces_add_nothing(dtype, poison):
    """A breakpoint followed by one of the same time holds on no interval: whatever
    its value, every distance and inner product is that of the function without it.
    Enough functions share each grid for the grouped (lane) path to run too."""
    dist, pcf, tensor_cls, _, _ = TYPES[dtype]
    kernel_cls = mw.InnerProduct_f32_f32 if dtype == np.float32 else mw.InnerProduct_f64_f64
    rng = np.random.default_rng(4)
    plain, poisoned = [], []
    for k in range(40):
        values = rng.integers(-4, 5, 3).astype(dtype)
        plain.append(np.array([[0, values[0]], [1, values[1]], [2, values[2]], [3, 0]], dtype=dtype))
        at = 1 + k % 3  # a repeated time at 1, 2 or 3
        rows = plain[-1].tolist()
        rows.insert(at, [at, poison])
        poisoned.append(np.array(rows, dtype=dtype))
    a, b = tensor_of(plain, dtype), tensor_of(poisoned, dtype)

    def results(t):
        out = []
        for task, m in (dist.pdist_l1(t), dist.pdist_lp(t, 2.0), kernel_cls.l2(t)):
            finish(task)
            out.append(m.to_dense())
        for task, m in (dist.cdist_l1(t, a), dist.cdist_lp(a, t, 3.0)):
            finish(task)
            out.append(np.asarray(m).copy())
        return out

    for got, expected in zip(results(b), results(a)):
        assert not np.isnan(got).any()
        np.testing.assert_allclose(got, expected, rtol=1e-6)
    f, g = pcf(poisoned[0]), pcf(poisoned[1])
    assert dist.lp_distance_l1(f, g) == dist.lp_distance_l1(pcf(plain[0]), pcf(plain[1]))
    assert dist.lp_distance_lp(f, g, 2.0) == dist.lp_distance_lp(pcf(plain[0]), pcf(plain[1]), 2.0)
