"""Barcode summaries (Betti curve, stable rank, accumulated persistence) of one
barcode and as tasks over barcode tensors, against worked examples and a direct
NumPy computation."""

import math

import numpy as np
import pytest

import _mw_cpu as mw

P = mw.persistence
INF = math.inf
VARIANTS = [
    ("32", np.float32, P.Barcode32, P.Barcode32Tensor, mw.Pcf32Tensor),
    ("64", np.float64, P.Barcode64, P.Barcode64Tensor, mw.Pcf64Tensor),
]


def summary_cls(suffix):
    return getattr(P, "PersistenceBarcodeSummary" + suffix)


def bars(cls, rows, dtype):
    return cls(np.array(rows, dtype=dtype).reshape(-1, 2))


def points(pcf):
    return [tuple(float(x) for x in row) for row in np.asarray(pcf)]


CASES = [
    ("betti", [], None, [(0, 0)]),
    ("betti", [(0, INF)], None, [(0, 1)]),
    ("betti", [(1, 3)], None, [(0, 0), (1, 1), (3, 0)]),
    ("betti", [(0, 1), (1, 2)], None, [(0, 1), (1, 1), (2, 0)]),
    ("betti", [(2, 2)], None, [(0, 0), (2, 0)]),
    ("betti", [(1, "max")], None, [(0, 0), (1, 1)]),
    # negative event times move to 0: the curve on [0, inf)
    ("betti", [(-1, 2)], None, [(0, 1), (2, 0)]),
    ("betti", [(-2, -1), (0, 1)], None, [(0, 1), (1, 0)]),
    ("rank", [], None, [(0, 0)]),
    ("rank", [(0, 1), (1, 3), (2, 4), (0, 5)], None, [(0, 4), (1, 3), (2, 1), (5, 0)]),
    ("rank", [(0, 1), (0, INF)], None, [(0, 2), (1, 1)]),
    ("rank", [(0, INF)], None, [(0, 1)]),
    ("rank", [(3, 3), (0, 1)], None, [(0, 2), (0, 1), (1, 0)]),
    ("ap", [], INF, [(0, 0)]),
    ("ap", [(0, 2), (1, 3), (0, INF)], INF, [(0, 0), (1, 2), (2, 4)]),
    ("ap", [(0, 2), (1, 3), (0, INF)], 2, [(0, 0), (1, 2)]),
    ("ap", [(0, 5), (0, INF)], 2, [(0, 0)]),
    ("ap", [(-1, 1)], INF, [(0, 2)]),
    ("ap", [(0, 2)], math.nan, [(0, 0), (1, 2)]),
    # a bar that closes before it opens is alive at no time and counts nowhere
    ("betti", [(3, 1), (0, 2)], None, [(0, 1), (2, 0)]),
    ("rank", [(3, 1), (0, 2)], None, [(0, 1), (2, 0)]),
    ("ap", [(3, 1), (0, 2)], INF, [(0, 0), (1, 2)]),
    ("betti", [(3, 1)], None, [(0, 0)]),
]


def call(suffix, kind, barcode, max_death):
    s = summary_cls(suffix)
    if kind == "betti":
        return s.barcode_to_betti_curve(barcode)
    if kind == "rank":
        return s.barcode_to_stable_rank(barcode)
    return s.barcode_to_accumulated_persistence(barcode, max_death)


@pytest.mark.parametrize("suffix,dtype,bcls,tcls,pcls", VARIANTS)
@pytest.mark.parametrize("kind,rows,max_death,expected", CASES)
def test_worked_examples(suffix, dtype, bcls, tcls, pcls, kind, rows, max_death, expected):
    big = float(np.finfo(dtype).max)
    rows = [(b, big if d == "max" else d) for b, d in rows]
    f = call(suffix, kind, bars(bcls, rows, dtype), max_death)
    assert type(f).__name__ == ("Pcf_f32_f32" if suffix == "32" else "Pcf_f64_f64")
    assert points(f) == [(float(t), float(v)) for t, v in expected]


def test_argument_names_and_defaults():
    s = P.PersistenceBarcodeSummary64
    b = bars(P.Barcode64, [(0, 2), (1, INF)], np.float64)
    assert points(s.barcode_to_accumulated_persistence(b)) == points(
        s.barcode_to_accumulated_persistence(barcode=b, max_death=INF)
    )
    with pytest.raises(TypeError):
        s.barcode_to_stable_rank(barcode=b)
    with pytest.raises(TypeError):
        P.PersistenceBarcodeSummary32.barcode_to_betti_curve(b)  # a Barcode64
    with pytest.raises(TypeError):
        P.PersistenceBarcodeSummary32()


# Direct definitions, evaluated at many times.
def betti_ref(b, t):
    return np.sum((b[:, 0][None] <= t[:, None]) & (t[:, None] < b[:, 1][None]), axis=1)


def rank_ref(b, t):
    return np.sum((b[:, 1] - b[:, 0])[None] > t[:, None], axis=1)


def ap_ref(b, t, max_death):
    keep = np.isfinite(b[:, 1]) & (b[:, 1] <= max_death)
    mid = (b[keep, 0] + b[keep, 1]) / 2
    life = b[keep, 1] - b[keep, 0]
    return np.sum(np.where(mid[None] <= t[:, None], life[None], 0), axis=1)


def random_barcode(rng, n, dtype):
    births = rng.integers(0, 20, n) / 4  # quarter steps: exact in float32 and frequent ties
    deaths = births + rng.integers(0, 12, n) / 4
    deaths[rng.random(n) < 0.2] = np.inf
    return np.stack([births, deaths], axis=1).astype(dtype)


@pytest.mark.parametrize("suffix,dtype,bcls,tcls,pcls", VARIANTS)
def test_against_numpy_on_random_barcodes(suffix, dtype, bcls, tcls, pcls):
    rng = np.random.default_rng(5)
    s = summary_cls(suffix)
    for trial in range(40):
        arr = random_barcode(rng, int(rng.integers(1, 30)), dtype)
        b = bcls(arr)
        t = np.concatenate([np.linspace(0, 12, 97), arr[np.isfinite(arr)].ravel()]).astype(dtype)
        a64 = arr.astype(np.float64)
        np.testing.assert_array_equal(s.barcode_to_betti_curve(b)(t), betti_ref(a64, t), err_msg=str(trial))
        np.testing.assert_array_equal(s.barcode_to_stable_rank(b)(t), rank_ref(a64, t), err_msg=str(trial))
        for md in (INF, 3.0):
            np.testing.assert_allclose(
                s.barcode_to_accumulated_persistence(b, md)(t), ap_ref(a64, t, md), rtol=1e-6, err_msg=str(trial)
            )
            pts = np.asarray(s.barcode_to_accumulated_persistence(b, md))
            assert pts[0, 0] == 0 and np.all(np.diff(pts[:, 0]) > 0)


@pytest.mark.parametrize("suffix,dtype,bcls,tcls,pcls", VARIANTS)
def test_negative_and_nan_events_give_valid_functions(suffix, dtype, bcls, tcls, pcls):
    s = summary_cls(suffix)
    rows = [(-3, -1), (-1, 2), (1, -2), (np.nan, 1), (0, np.nan), (-np.inf, 1), (0.5, INF)]
    b = bcls(np.array(rows, dtype=dtype))
    for f in (s.barcode_to_betti_curve(b), s.barcode_to_stable_rank(b), s.barcode_to_accumulated_persistence(b)):
        pts = np.asarray(f)
        assert pts[0, 0] == 0
        assert np.all(np.diff(pts[:, 0]) >= 0)
        assert not np.isnan(pts[:, 0]).any()
    # on [0, inf) the Betti curve counts the bars alive there; (1, -2) is alive nowhere
    t = np.array([0, 0.25, 0.5, 1, 1.5, 2, 3], dtype=dtype)
    np.testing.assert_array_equal(s.barcode_to_betti_curve(b)(t), [2, 2, 3, 2, 2, 1, 1])


@pytest.mark.parametrize("suffix,dtype,bcls,tcls,pcls", VARIANTS)
def test_betti_curve_never_goes_negative(suffix, dtype, bcls, tcls, pcls):
    """Bars whose birth is after their death are accepted (saved barcodes may hold
    them) and leave every summary as if they were not there."""
    rng = np.random.default_rng(21)
    s = summary_cls(suffix)
    for _ in range(20):
        rows = rng.uniform(-1, 10, (12, 2)).astype(dtype)
        b = bcls(rows)
        assert len(b) == 12
        kept = bcls(rows[~(rows[:, 1] < rows[:, 0])])
        betti = s.barcode_to_betti_curve(b)
        assert np.asarray(betti)[:, 1].min() >= 0
        for summary in (s.barcode_to_betti_curve, s.barcode_to_stable_rank, s.barcode_to_accumulated_persistence):
            assert points(summary(b)) == points(summary(kept))


@pytest.mark.parametrize("suffix,dtype,bcls,tcls,pcls", VARIANTS)
def test_accumulated_persistence_midpoints_do_not_overflow(suffix, dtype, bcls, tcls, pcls):
    big = np.finfo(dtype).max
    birth, death = dtype(0.5) * big, dtype(0.75) * big  # their sum leaves the range
    b = bcls(np.array([[birth, death]], dtype=dtype))
    f = summary_cls(suffix).barcode_to_accumulated_persistence(b)
    expected_mid = birth / dtype(2) + death / dtype(2)
    assert points(f) == [(0.0, 0.0), (float(expected_mid), float(death - birth))]
    assert np.isfinite(np.asarray(f)).all()


def wait(task):
    while not task.wait_for(1000):
        pass


SPAWNS = [
    ("spawn_barcode_to_betti_curve_task", "barcode_to_betti_curve", "Converting barcodes to Betti curves", ()),
    ("spawn_barcode_to_stable_rank_task", "barcode_to_stable_rank", "Converting barcodes to stable rank functions", ()),
    (
        "spawn_barcode_to_accumulated_persistence_task",
        "barcode_to_accumulated_persistence",
        "Converting barcodes to accumulated persistence functions",
        (2.5,),
    ),
]


@pytest.mark.parametrize("suffix,dtype,bcls,tcls,pcls", VARIANTS)
@pytest.mark.parametrize("spawn,direct,desc,extra", SPAWNS)
def test_tasks_fill_output(suffix, dtype, bcls, tcls, pcls, spawn, direct, desc, extra):
    rng = np.random.default_rng(11)
    s = summary_cls(suffix)
    barcodes = tcls(mw.Shape([2, 3]))
    for i in range(2):
        for j in range(3):
            barcodes._set_element([i, j], bcls(random_barcode(rng, 5 + i + j, dtype)))
    barcodes._set_element([0, 1], bcls(np.zeros((0, 2))))
    out = pcls(mw.Shape([7, 1, 2]))
    task = getattr(s, spawn)(barcodes, out, *extra)
    assert out.shape == mw.Shape([2, 3])
    assert task.work_step_desc() == desc
    assert task.work_step_unit() == "barcode"
    assert task.work_total() == 6
    task.request_stop()  # ignored: every barcode is converted
    wait(task)
    assert task.work_completed() == 6
    for i in range(2):
        for j in range(3):
            expected = getattr(s, direct)(barcodes._get_element([i, j]), *extra)
            assert points(out._get_element([i, j])) == points(expected)
    assert points(out._get_element([0, 1])) == [(0.0, 0.0)]


@pytest.mark.parametrize("suffix,dtype,bcls,tcls,pcls", VARIANTS)
def test_tasks_on_scalar_and_empty_inputs(suffix, dtype, bcls, tcls, pcls):
    s = summary_cls(suffix)
    scalar = tcls(mw.Shape([]), bcls(np.array([[0, 2]])))
    out = pcls(mw.Shape([4]))
    task = s.spawn_barcode_to_stable_rank_task(scalar, out)
    wait(task)
    assert out.shape == mw.Shape([])
    assert task.work_total() == 0 and task.work_completed() == 1
    empty = tcls(mw.Shape([3, 0]))
    task = s.spawn_barcode_to_betti_curve_task(empty, out)
    assert task.wait_for(10000)
    assert out.shape == mw.Shape([3, 0])
    assert task.work_total() == 0 and task.work_completed() == 0


def test_tasks_survive_dropped_and_reused_objects():
    rng = np.random.default_rng(3)
    s = P.PersistenceBarcodeSummary64
    barcodes = P.Barcode64Tensor(mw.Shape([300]))
    for i in range(300):
        barcodes._set_element([i], P.Barcode64(random_barcode(rng, 50, np.float64)))
    out = mw.Pcf64Tensor(mw.Shape([1]))
    first = s.spawn_barcode_to_betti_curve_task(barcodes, out)
    second = s.spawn_barcode_to_stable_rank_task(barcodes, out)  # same out again
    del barcodes
    wait(first)
    wait(second)
    assert out.shape == mw.Shape([300])
    third = s.spawn_barcode_to_stable_rank_task(P.Barcode64Tensor(mw.Shape([300])), mw.Pcf64Tensor(mw.Shape([1])))
    wait(third)
    assert third.work_completed() == 300
