"""Vietoris-Rips persistence tasks over point clouds and distance matrices,
checked on known spaces and against a plain column reduction of the Rips
boundary matrix."""

import itertools
import math
import os

import numpy as np
import pytest

import _mw_cpu as mw
from reference_data import reference_input

P = mw.persistence
INF = math.inf
VARIANTS = [
    ("32", np.float32, mw.ndarray_to_tensor_32, mw.PointCloud32Tensor, mw.DistanceMatrix_f32, mw.DistanceMatrix32Tensor),
    ("64", np.float64, mw.ndarray_to_tensor_64, mw.PointCloud64Tensor, mw.DistanceMatrix_f64, mw.DistanceMatrix64Tensor),
]


@pytest.fixture(params=[1, 2, 8], ids=lambda n: f"{n}w")
def workers(request):
    """Runs the test on a pool of 1, 2 and 8 workers."""
    mw.limit_cpus(request.param)
    yield request.param
    mw.limit_cpus(os.cpu_count())


def read_lower(path):
    values = [float(x) for x in path.read_text().replace("\n", ",").split(",") if x.strip()]
    n = int(round((1 + math.sqrt(1 + 8 * len(values))) / 2))
    assert n * (n - 1) // 2 == len(values)
    d = np.zeros((n, n))
    d[np.tril_indices(n, -1)] = values
    return d + d.T


def wait(task):
    while not task.wait_for(1000):
        pass


def rips(variant, inputs, maxdim, reduced=False, distmat=False):
    suffix, dtype, to_tensor, pc_cls, dm_cls, dmt_cls = variant
    if distmat:
        tensor = dmt_cls(mw.Shape([len(inputs)]))
        for i, d in enumerate(inputs):
            tensor._set_element([i], dm_cls.from_dense(np.asarray(d, dtype=dtype)))
        spawn = getattr(P, "PersistenceRipser" + suffix).spawn_ripser_distmat_task
    else:
        tensor = pc_cls(mw.Shape([len(inputs)]))
        for i, x in enumerate(inputs):
            tensor._set_element([i], to_tensor(np.asarray(x, dtype=dtype)))
        spawn = getattr(P, "PersistenceRipser" + suffix).spawn_ripser_pcloud_euclidean_task
    out = getattr(P, "Barcode" + suffix + "Tensor")(mw.Shape([1]))
    task = spawn(tensor, out, maxdim, reduced)
    assert out.shape == mw.Shape([len(inputs), maxdim + 1])
    wait(task)
    assert task.work_completed() == len(inputs)
    return [[out._get_element([i, d]) for d in range(maxdim + 1)] for i in range(len(inputs))]


def bars_of(barcode):
    return [tuple(float(v) for v in row) for row in np.asarray(barcode)]


def pairwise(x):
    x = np.asarray(x, dtype=np.float64)
    return np.sqrt(((x[:, None, :] - x[None, :, :]) ** 2).sum(-1))


def reference_barcodes(d, maxdim):
    """Homology of the full Rips complex by a plain mod-2 column reduction of
    its boundary matrix, simplices up to dimension maxdim + 1 in filtration
    order (diameter, then dimension)."""
    n = len(d)
    simplices = []
    for k in range(1, maxdim + 3):
        for s in itertools.combinations(range(n), k):
            diam = max((d[a][b] for a, b in itertools.combinations(s, 2)), default=0.0)
            simplices.append((diam, k, s))
    simplices.sort(key=lambda x: (x[0], x[1]))
    position = {s: i for i, (_, _, s) in enumerate(simplices)}
    columns, low_owner, paired = {}, {}, set()
    out = [[] for _ in range(maxdim + 1)]
    for j, (diam, k, s) in enumerate(simplices):
        col = {position[s[:i] + s[i + 1 :]] for i in range(k)} if k > 1 else set()
        while col and max(col) in low_owner:
            col ^= columns[low_owner[max(col)]]
        columns[j] = col
        if col:
            low = max(col)
            low_owner[low] = j
            paired.update((low, j))
            if diam > simplices[low][0]:
                out[simplices[low][1] - 1].append((simplices[low][0], diam))
    for j, (diam, k, _) in enumerate(simplices):
        if j not in paired and k - 1 <= maxdim:
            out[k - 1].append((diam, INF))
    return out


def check_against_reference(variant, got, d, maxdim):
    dtype = variant[1]
    ref = reference_barcodes(d, maxdim)
    bcls = getattr(P, "Barcode" + variant[0])
    for dim in range(maxdim + 1):
        expected = bcls(np.array(ref[dim], dtype=dtype).reshape(-1, 2))
        assert got[dim].is_isomorphic_to(expected, atol=1e-6, rtol=1e-5), (dim, repr(got[dim]), repr(expected))


@pytest.mark.parametrize("variant", VARIANTS, ids=["32", "64"])
@pytest.mark.parametrize("distmat", [False, True], ids=["pcloud", "distmat"])
def test_square(variant, distmat, workers):
    x = [[0, 0], [1, 0], [1, 1], [0, 1]]
    inp = pairwise(x) if distmat else x
    (b,) = rips(variant, [inp], 2, distmat=distmat)
    assert bars_of(b[0]) == [(0, INF), (0, 1), (0, 1), (0, 1)]
    assert len(b[1]) == 1
    birth, death = bars_of(b[1])[0]
    assert birth == 1 and death == pytest.approx(math.sqrt(2), rel=1e-6)
    assert len(b[2]) == 0
    (r,) = rips(variant, [inp], 1, reduced=True, distmat=distmat)
    assert bars_of(r[0]) == [(0, 1), (0, 1), (0, 1)]


@pytest.mark.parametrize("variant", VARIANTS, ids=["32", "64"])
@pytest.mark.parametrize("n", [8, 13, 40])
def test_circle_samples_have_one_loop(variant, n, workers):
    angles = 2 * np.pi * np.arange(n) / n
    x = np.stack([np.cos(angles), np.sin(angles)], axis=1)
    (b,) = rips(variant, [x], 2)
    assert len(b[0]) == n
    loops = bars_of(b[1])
    assert len(loops) == 1
    assert loops[0][0] == pytest.approx(2 * math.sin(math.pi / n), rel=1e-5)
    assert loops[0][1] > 1.5 * loops[0][0]
    if n <= 13:
        # near-ties of the symmetric circle: the reference must see the very same distances
        check_against_reference(variant, b, pairwise(x.astype(variant[1])), 2)


@pytest.mark.parametrize("variant", VARIANTS, ids=["32", "64"])
def test_two_clusters(variant):
    rng = np.random.default_rng(2)
    a = rng.normal(0, 0.01, (15, 3))
    b = rng.normal(0, 0.01, (15, 3)) + [10, 0, 0]
    (bc,) = rips(variant, [np.concatenate([a, b])], 1)
    deaths = sorted(d for _, d in bars_of(bc[0]))
    assert deaths[-1] == INF
    assert 9.8 < deaths[-2] < 10.2
    assert deaths[-3] < 0.1


@pytest.mark.parametrize("variant", VARIANTS, ids=["32", "64"])
def test_random_clouds_match_column_reduction(variant, workers):
    rng = np.random.default_rng(17)
    clouds = [rng.random((int(rng.integers(4, 12)), int(rng.integers(1, 4)))) for _ in range(36)]
    clouds = [c.astype(variant[1]).astype(np.float64) for c in clouds]
    maxdim = 2
    got = rips(variant, clouds, maxdim)
    for c, b in zip(clouds, got):
        check_against_reference(variant, b, pairwise(c), maxdim)


@pytest.mark.parametrize("variant", VARIANTS, ids=["32", "64"])
def test_random_integer_distance_matrices_match_column_reduction(variant, workers):
    # integer distances give many equal diameters
    rng = np.random.default_rng(23)
    mats = []
    for _ in range(24):
        n = int(rng.integers(4, 10))
        d = np.triu(rng.integers(1, 5, (n, n)).astype(np.float64), 1)
        mats.append(d + d.T)
    got = rips(variant, mats, 3, distmat=True)
    for d, b in zip(mats, got):
        check_against_reference(variant, b, d, 3)


def test_data_projective_plane(workers):
    path = reference_input("projective_plane.csv")
    d = np.loadtxt(path, delimiter=",")
    (b,) = rips(VARIANTS[1], [d], 2, distmat=True)
    assert bars_of(b[1]) == [(1, 2)]
    assert bars_of(b[2]) == [(1, 2)]
    check_against_reference(VARIANTS[1], b, d, 2)


def test_data_random16(workers):
    path = reference_input("random16.lower_distance_matrix")
    d = read_lower(path)
    assert len(d) == 16
    (b,) = rips(VARIANTS[1], [d], 3, distmat=True)
    check_against_reference(VARIANTS[1], b, d, 3)
    (high,) = rips(VARIANTS[1], [d], 7, distmat=True)
    assert [bars_of(x) for x in high[:4]] == [bars_of(x) for x in b]


@pytest.mark.parametrize("variant", VARIANTS, ids=["32", "64"])
def test_small_and_empty_elements(variant):
    suffix, dtype, to_tensor, pc_cls, dm_cls, dmt_cls = variant
    clouds = pc_cls(mw.Shape([5]))
    clouds._set_element([0], to_tensor(np.zeros((1, 3), dtype=dtype)))
    clouds._set_element([1], to_tensor(np.zeros((0, 3), dtype=dtype)))
    clouds._set_element([2], to_tensor(np.zeros((4, 0), dtype=dtype)))
    clouds._set_element([3], to_tensor(np.array([[0.0], [2.0]], dtype=dtype)))
    clouds._set_element([4], to_tensor(np.array([[1.0], [1.0]], dtype=dtype)))  # element 4: two equal points
    spawn = getattr(P, "PersistenceRipser" + suffix).spawn_ripser_pcloud_euclidean_task
    for reduced in (False, True):
        out = getattr(P, "Barcode" + suffix + "Tensor")(mw.Shape([]))
        wait(spawn(clouds, out, 3, reduced))
        got = [[bars_of(out._get_element([i, d])) for d in range(4)] for i in range(5)]
        ess = [] if reduced else [(0, INF)]
        assert got[0] == [ess, [], [], []]
        assert got[1] == [[], [], [], []]
        assert got[2] == [[], [], [], []]
        assert got[3] == [ess + [(0, 2)], [], [], []]
        assert got[4] == [ess, [], [], []]
    mats = dmt_cls(mw.Shape([2]))
    mats._set_element([0], dm_cls(0))
    mats._set_element([1], dm_cls(1))
    out = getattr(P, "Barcode" + suffix + "Tensor")(mw.Shape([]))
    wait(getattr(P, "PersistenceRipser" + suffix).spawn_ripser_distmat_task(mats, out, 1, False))
    assert [bars_of(out._get_element([0, d])) for d in range(2)] == [[], []]
    assert [bars_of(out._get_element([1, d])) for d in range(2)] == [[(0, INF)], []]


def test_output_types_and_float_infinity():
    (b,) = rips(VARIANTS[0], [[[0, 0], [3, 4]]], 0)
    assert type(b[0]).__name__ == "Barcode32"
    arr = np.asarray(b[0])
    assert arr.dtype == np.float32 and arr[0, 1] == np.inf and arr[1, 1] == 5


def test_scalar_input_and_higher_dimensional_inputs():
    cloud = mw.ndarray_to_tensor_64(np.array([[0.0, 0], [1, 0], [0, 1]]))
    scalar = mw.PointCloud64Tensor(mw.Shape([]), cloud)
    out = P.Barcode64Tensor(mw.Shape([1]))
    task = P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(scalar, out, 1, False)
    assert out.shape == mw.Shape([2])
    wait(task)
    assert task.work_completed() == 1
    assert bars_of(out._get_element([0])) == [(0, INF), (0, 1), (0, 1)]
    grid = mw.PointCloud64Tensor(mw.Shape([2, 3]), cloud)
    task = P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(grid, out, 2, True)
    assert out.shape == mw.Shape([2, 3, 3])
    wait(task)
    assert bars_of(out._get_element([1, 2, 0])) == [(0, 1), (0, 1)]


def test_point_cloud_shape_error():
    clouds = mw.PointCloud64Tensor(mw.Shape([3]))
    clouds._set_element([0], mw.ndarray_to_tensor_64(np.zeros((3, 2))))
    clouds._set_element([2], mw.ndarray_to_tensor_64(np.zeros(5)))
    out = P.Barcode64Tensor(mw.Shape([1]))
    task = P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(clouds, out, 1, False)
    with pytest.raises(RuntimeError) as err:
        wait(task)
    assert str(err.value) == "Point cloud at index 2 has unexpected shape (5) (should be (m, n))"
    grid = mw.PointCloud64Tensor(mw.Shape([2, 2]), mw.ndarray_to_tensor_64(np.zeros((2, 2, 2))))
    task = P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(grid, out, 1, False)
    with pytest.raises(RuntimeError, match=r"^Point cloud at index \(\d, \d\) has unexpected shape \(2, 2, 2\)"):
        wait(task)


def test_binomial_overflow_error():
    d = np.ones((207, 207)) - np.eye(207)
    (mats, out) = (mw.DistanceMatrix64Tensor(mw.Shape([1])), P.Barcode64Tensor(mw.Shape([1])))
    mats._set_element([0], mw.DistanceMatrix_f64.from_dense(d))
    task = P.PersistenceRipser64.spawn_ripser_distmat_task(mats, out, 10, False)
    with pytest.raises(OverflowError) as err:
        wait(task)
    assert str(err.value) == (
        "simplex index 9336812873630705295 in filtration is larger than maximum index 36028797018963967"
    )
    assert task.work_completed() == 0
    assert len(out._get_element([0, 0])) == 0


@pytest.mark.parametrize("maxdim", [-1, 1.5, "2", None])
def test_maxdim_must_be_a_non_negative_int(maxdim):
    clouds = mw.PointCloud64Tensor(mw.Shape([1]))
    with pytest.raises(TypeError):
        P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(clouds, P.Barcode64Tensor(mw.Shape([1])), maxdim, False)


@pytest.mark.parametrize("suffix", ["32", "64"])
@pytest.mark.parametrize("distmat", [False, True], ids=["pcloud", "distmat"])
@pytest.mark.parametrize("maxdim", [65, 10**9, 2**63 - 3, 2**63, 2**64 - 1])
def test_huge_maxdim_is_refused_before_output_changes(suffix, distmat, maxdim):
    inputs = (mw.DistanceMatrix32Tensor if suffix == "32" else mw.DistanceMatrix64Tensor) if distmat else (
        mw.PointCloud32Tensor if suffix == "32" else mw.PointCloud64Tensor
    )
    cls = getattr(P, "PersistenceRipser" + suffix)
    spawn = cls.spawn_ripser_distmat_task if distmat else cls.spawn_ripser_pcloud_euclidean_task
    out = getattr(P, "Barcode" + suffix + "Tensor")(mw.Shape([4]))
    with pytest.raises(ValueError) as err:
        spawn(inputs(mw.Shape([3])), out, maxdim, False)
    assert str(err.value) == f"maxdim must be at most 64 (got {maxdim})"
    assert out.shape == mw.Shape([4])


def test_largest_maxdim_is_accepted():
    (b,) = rips(VARIANTS[1], [[[0.0], [1.0], [3.0]]], 64)
    assert [bars_of(x) for x in b] == [[(0, INF), (0, 1), (0, 2)]] + [[]] * 64


def test_maxdim_zero_and_wrong_classes():
    (b,) = rips(VARIANTS[1], [[[0.0], [1.0], [3.0]]], 0)
    assert len(b) == 1 and bars_of(b[0]) == [(0, INF), (0, 1), (0, 2)]
    with pytest.raises(TypeError):
        P.PersistenceRipser32.spawn_ripser_pcloud_euclidean_task(
            mw.PointCloud64Tensor(mw.Shape([1])), P.Barcode32Tensor(mw.Shape([1])), 1, False
        )
    for cls in (P.PersistencePair32, P.PersistenceRipser32, P.PersistenceBarcodeSummary64):
        with pytest.raises(TypeError):
            cls()


def test_progress_texts_and_stop_before_start():
    import os as _os

    # Clouds that take seconds each: should the pool's one worker take up the
    # Rips task before the gate, the stop still comes before any cloud is done.
    clouds = mw.PointCloud64Tensor(mw.Shape([6]), mw.ndarray_to_tensor_64(np.random.default_rng(0).random((1000, 2))))
    out = P.Barcode64Tensor(mw.Shape([1]))
    mw.limit_cpus(1)
    try:
        gate = mw._create_gated_task(1)  # holds the only worker, as a rule
        task = P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(clouds, out, 1, False)
        assert task.work_step_desc() == "Computing persistence"
        assert task.work_step_unit() == "pointcloud"
        assert task.work_total() == 6
        task.request_stop()
        gate.advance()
        wait(gate)
        wait(task)
    finally:
        mw.limit_cpus(_os.cpu_count())
    assert task.work_completed() == 0
    assert all(len(out._get_element([i, d])) == 0 for i in range(6) for d in range(2))


def test_dropped_and_reused_objects_are_safe():
    rng = np.random.default_rng(8)
    clouds = mw.PointCloud64Tensor(mw.Shape([32]))
    for i in range(32):
        clouds._set_element([i], mw.ndarray_to_tensor_64(rng.random((60, 3))))
    out = P.Barcode64Tensor(mw.Shape([1]))
    first = P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(clouds, out, 2, False)
    second = P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(clouds, out, 1, True)
    del clouds, out
    wait(first)
    wait(second)
    assert first.work_completed() == 32 and second.work_completed() == 32
    third = P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(
        mw.PointCloud64Tensor(mw.Shape([8]), mw.ndarray_to_tensor_64(rng.random((50, 2)))),
        P.Barcode64Tensor(mw.Shape([1])),
        1,
        False,
    )
    del third  # destroying a running task waits for it
