"""Rips tasks on a few large inputs, which spread each input over the whole
pool: the same bars at every worker count, progress and stops inside an input,
and the inputs a task takes, checks and refuses."""

import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _mw_cpu as mw
from reference_data import reference_input

P = mw.persistence


@pytest.fixture
def restore_pool():
    yield
    mw.limit_cpus(os.cpu_count())


def wait(task):
    while not task.wait_for(1000):
        pass


def clouds_tensor(clouds, dtype=np.float64):
    to_tensor, cls = (mw.ndarray_to_tensor_64, mw.PointCloud64Tensor) if dtype == np.float64 else (
        mw.ndarray_to_tensor_32,
        mw.PointCloud32Tensor,
    )
    tensor = cls(mw.Shape([len(clouds)]))
    for i, x in enumerate(clouds):
        tensor._set_element([i], to_tensor(np.ascontiguousarray(x, dtype=dtype)))
    return tensor


def matrices_tensor(matrices):
    tensor = mw.DistanceMatrix64Tensor(mw.Shape([len(matrices)]))
    for i, d in enumerate(matrices):
        tensor._set_element([i], mw.DistanceMatrix_f64.from_dense(np.ascontiguousarray(d)))
    return tensor


def barcodes(tensor, maxdim, distmat=False, suffix="64"):
    cls = getattr(P, "PersistenceRipser" + suffix)
    spawn = cls.spawn_ripser_distmat_task if distmat else cls.spawn_ripser_pcloud_euclidean_task
    out = getattr(P, "Barcode" + suffix + "Tensor")(mw.Shape([1]))
    task = spawn(tensor, out, maxdim, False)
    wait(task)
    count = tensor.shape[0]
    assert task.work_completed() == count
    return [[np.asarray(out._get_element([i, d])).copy() for d in range(maxdim + 1)] for i in range(count)]


def at_worker_counts(make_tensor, maxdim, distmat=False, suffix="64"):
    results = {}
    for n in (1, 2, 8):
        mw.limit_cpus(n)
        results[n] = barcodes(make_tensor(), maxdim, distmat, suffix)
    return results


def assert_identical(results):
    serial = results[1]
    for n, got in results.items():
        for i, (a, b) in enumerate(zip(serial, got)):
            for d, (x, y) in enumerate(zip(a, b)):
                assert x.dtype == y.dtype and np.array_equal(x, y), (n, i, d)


def integer_matrix(rng, n, levels):
    d = np.triu(rng.integers(1, levels + 1, (n, n)).astype(np.float64), 1)
    return d + d.T


def test_one_large_cloud_gives_the_same_bars_in_the_same_order(restore_pool):
    rng = np.random.default_rng(31)
    cloud = rng.random((260, 3))
    results = at_worker_counts(lambda: clouds_tensor([cloud]), 2)
    assert_identical(results)
    assert len(results[1][0][2]) > 0


def test_float32_clouds_and_mixed_sizes(restore_pool):
    rng = np.random.default_rng(32)
    clouds = [rng.random((180, 2)), rng.random((12, 3)), rng.random((150, 4))]
    assert_identical(at_worker_counts(lambda: clouds_tensor(clouds, np.float32), 2, suffix="32"))


def test_tie_heavy_distance_matrices(restore_pool):
    rng = np.random.default_rng(33)
    matrices = [integer_matrix(rng, 110, 3), integer_matrix(rng, 60, 2)]
    assert_identical(at_worker_counts(lambda: matrices_tensor(matrices), 2, distmat=True))
    matrices = [integer_matrix(rng, 45, 3)]
    assert_identical(at_worker_counts(lambda: matrices_tensor(matrices), 4, distmat=True))


def test_reference_sphere(restore_pool):
    path = reference_input("sphere_3_192.lower_distance_matrix")
    values = [float(x) for x in path.read_text().replace("\n", ",").split(",") if x.strip()]
    n = 192
    d = np.zeros((n, n))
    d[np.tril_indices(n, -1)] = values
    d = d + d.T
    results = at_worker_counts(lambda: matrices_tensor([d]), 2, distmat=True)
    assert_identical(results)
    # one component, no loops worth speaking of, one void
    bars = results[1][0]
    assert np.isinf(bars[0][:, 1]).sum() == 1
    assert len(bars[2]) >= 1 and (bars[2][:, 1] - bars[2][:, 0]).max() > 0.3


@pytest.mark.parametrize("workers", [1, 2])
def test_progress_inside_a_large_cloud(restore_pool, workers):
    # The only cloud of a task shows its own steps that last, on one worker as on
    # several: here the reduction of dimension 1, whose loop column takes most of
    # the run and raises the step's total as it raises its count.
    mw.limit_cpus(workers)
    # Large enough that the reduction lasts several times the delay before a step
    # shows (half a second), also on a fast machine.
    rng = np.random.default_rng(8)
    theta = rng.uniform(0, 2 * np.pi, 900)
    cloud = np.column_stack([np.cos(theta), np.sin(theta)]) + rng.normal(0, 0.1, (900, 2))
    out = P.Barcode64Tensor(mw.Shape([1]))
    task = P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(clouds_tensor([cloud]), out, 1, False)
    seen = set()
    while not task.wait_for(2):
        # The count first: a count read after its total could have grown past it.
        # A sample that saw the step change holds two steps' numbers.
        step, desc, unit = task.work_step(), task.work_step_desc(), task.work_step_unit()
        done, total = task.work_completed(), task.work_total()
        if task.work_step() == step:
            assert done <= total, (desc, done, total)
            seen.add((desc, unit))
    assert ("Reducing the columns of dimension 1", "column") in seen
    # back to counting clouds once the cloud is done
    assert task.work_step_desc() == "Computing persistence"
    assert task.work_step_unit() == "pointcloud"
    assert (task.work_total(), task.work_completed()) == (1, 1)
    assert task.work_step() >= 3


def run_script(code, timeout=120):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout, env=env
    )


STOP_SCRIPT = """
    import sys, time
    import numpy as np
    import _mw_cpu as mw
    P = mw.persistence
    workers, count = int(sys.argv[1]), int(sys.argv[2])
    mw.limit_cpus(workers)
    clouds = mw.PointCloud64Tensor(mw.Shape([count]), mw.ndarray_to_tensor_64(np.random.default_rng(1).random((1500, 4))))
    out = P.Barcode64Tensor(mw.Shape([1]))
    task = P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(clouds, out, 2, False)
    time.sleep(0.5)
    t0 = time.perf_counter()
    task.request_stop()
    while not task.wait_for(10):
        pass
    latency = time.perf_counter() - t0
    assert task.work_completed() == 0
    assert all(len(out._get_element([i, d])) == 0 for i in range(count) for d in range(3))
    task = P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(clouds, out, 2, False)
    time.sleep(0.5)
    t0 = time.perf_counter()
    del task  # stops and waits
    print(latency, time.perf_counter() - t0)
"""


@pytest.mark.parametrize("workers,count", [(1, 1), (2, 1), (8, 1), (2, 6)], ids=["1w", "2w", "8w", "2w-many"])
def test_stop_reaches_a_running_cloud(workers, count):
    # The whole computation takes minutes; a stop ends it at once.
    code = STOP_SCRIPT.replace("int(sys.argv[1]), int(sys.argv[2])", f"{workers}, {count}")
    result = run_script(code, timeout=60)
    assert result.returncode == 0, result.stderr
    stop_latency, delete_latency = (float(x) for x in result.stdout.split())
    assert stop_latency < 5 and delete_latency < 5


def test_replacing_elements_while_the_task_runs():
    code = """
        import numpy as np
        import _mw_cpu as mw
        P = mw.persistence
        rng = np.random.default_rng(2)
        originals = [rng.random((int(rng.integers(30, 120)), 3)) for _ in range(12)]
        def spawn(tensor):
            out = P.Barcode64Tensor(mw.Shape([1]))
            return P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(tensor, out, 2, False), out
        def tensor_of(clouds):
            t = mw.PointCloud64Tensor(mw.Shape([len(clouds)]))
            for i, c in enumerate(clouds):
                t._set_element([i], mw.ndarray_to_tensor_64(c))
            return t
        expected_task, expected = spawn(tensor_of(originals))
        while not expected_task.wait_for(100):
            pass
        for round in range(20):
            clouds = tensor_of(originals)
            task, out = spawn(clouds)
            for k in range(200):
                clouds._set_element([k % 12], mw.ndarray_to_tensor_64(rng.random((3, 2))))
            del clouds
            while not task.wait_for(100):
                pass
            for i in range(12):
                for d in range(3):
                    assert np.array_equal(np.asarray(out._get_element([i, d])), np.asarray(expected._get_element([i, d])))
        print("ok")
    """
    result = run_script(code)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr


@pytest.mark.parametrize("suffix,dtype", [("32", np.float32), ("64", np.float64)])
def test_nan_is_refused(suffix, dtype):
    cloud = np.random.default_rng(3).random((8, 2)).astype(dtype)
    cloud[5, 0] = np.nan
    out = getattr(P, "Barcode" + suffix + "Tensor")(mw.Shape([1]))
    ripser = getattr(P, "PersistenceRipser" + suffix)
    task = ripser.spawn_ripser_pcloud_euclidean_task(clouds_tensor([cloud], dtype), out, 1, False)
    with pytest.raises(ValueError, match=r"^point cloud contains NaN$"):
        wait(task)
    matrix = getattr(mw, "DistanceMatrix_f" + suffix)(5)
    for i in range(5):
        for j in range(i):
            matrix[i, j] = 1.0
    matrix[3, 1] = math.nan
    matrices = getattr(mw, "DistanceMatrix" + suffix + "Tensor")(mw.Shape([1]))
    matrices._set_element([0], matrix)
    task = ripser.spawn_ripser_distmat_task(matrices, out, 1, False)
    with pytest.raises(ValueError, match=r"^distance matrix contains NaN$"):
        wait(task)


@pytest.mark.parametrize(
    "shape,message",
    [
        ([2**32, 2**32], "Point cloud at index 0 of shape (4294967296, 4294967296) has more coordinates than can be stored."),
        ([3, pow(3, -1, 2**64)], f"Point cloud at index 0 of shape (3, {pow(3, -1, 2**64)}) has more coordinates than can be stored."),
        ([2**40, 1], "Rips persistence of 1099511627776 points needs more distances than can be stored."),
    ],
    ids=["square", "wraps-to-one", "too-many-points"],
)
def test_broadcast_clouds_whose_sizes_overflow(shape, message):
    # broadcast_to may already refuse such a view; if it makes one, the task must refuse it.
    code = f"""
        import numpy as np
        import _mw_cpu as mw
        P = mw.persistence
        try:
            view = mw.ndarray_to_tensor_64(np.ones((1, 1))).broadcast_to({shape})
        except ValueError:
            print("refused by broadcast_to")
            raise SystemExit
        clouds = mw.PointCloud64Tensor(mw.Shape([1]), view)
        out = P.Barcode64Tensor(mw.Shape([1]))
        task = P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(clouds, out, 1, False)
        try:
            while not task.wait_for(100):
                pass
        except ValueError as e:
            print(e)
    """
    result = run_script(code, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() in (message, "refused by broadcast_to")
