"""The output tensor of a Rips or barcode-summary task: it has its new shape,
with default elements, when the spawn call returns, holds the results once
wait_for has returned True (or the task is gone), and reading it before then
never meets an element a worker is writing."""

import subprocess
import sys
import time

import numpy as np
import pytest

import _mw_cpu as mw

P = mw.persistence

# Rounds of a Rips task and a summary task on 16 elements each; while they run,
# their outputs, a view of one of them and a summary spawned on the Rips output
# are read over and over. Reading a half-written barcode or PCF gave
# MemoryError (bad_array_new_length), "malloc_consolidate(): invalid chunk
# size" or SIGSEGV within a few seconds.
HAMMER = r"""
import io, sys, time
import numpy as np
import _mw_cpu as mw

P = mw.persistence
rng = np.random.default_rng(5)
mw.limit_cpus(4)
K = 16
clouds = mw.PointCloud64Tensor(mw.Shape([K]))
for i in range(K):
    clouds._set_element([i], mw.ndarray_to_tensor_64(rng.random((40, 2))))
barcodes = P.Barcode64Tensor(mw.Shape([K]))
for i in range(K):
    barcodes._set_element([i], P.Barcode64(np.sort(rng.random((2000, 2)), axis=1)))
expected_rips = expected_pcfs = None
end = time.monotonic() + float(sys.argv[1])
rounds = 0
while time.monotonic() < end:
    rips_out = P.Barcode64Tensor(mw.Shape([1]))
    pcf_out = mw.Pcf64Tensor(mw.Shape([1]))
    rips = P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(clouds, rips_out, 1, False)
    summary = P.PersistenceBarcodeSummary64.spawn_barcode_to_stable_rank_task(barcodes, pcf_out)
    view = rips_out[[mw.slice_all(), mw.slice_index(0)]]
    reads = 0
    while not (rips.wait_for(0) and summary.wait_for(0)):
        k = reads % K
        rips_out._get_element([k, 0]); pcf_out._get_element([k]); view._get_element([k])
        rips_out.copy(); pcf_out.copy(); view.copy()
        mw.IoOps.save_barcode64_tensor(rips_out, io.BytesIO())
        mw.IoOps.save_pcf64_tensor(pcf_out, io.BytesIO())
        P.PersistenceBarcodeSummary64.spawn_barcode_to_betti_curve_task(rips_out, mw.Pcf64Tensor(mw.Shape([1])))
        reads += 1
    got_rips = [np.asarray(view._get_element([i])).tolist() for i in range(K)]
    got_pcfs = [np.asarray(pcf_out._get_element([i])).tolist() for i in range(K)]
    if expected_rips is None:
        expected_rips, expected_pcfs = got_rips, got_pcfs
    assert got_rips == expected_rips and got_pcfs == expected_pcfs, rounds
    rounds += 1
print("ok", rounds)
"""


def test_reading_outputs_while_the_tasks_run():
    out = subprocess.run([sys.executable, "-c", HAMMER, "8"], capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.startswith("ok"), out.stdout


def random_clouds(rng, count, points):
    clouds = mw.PointCloud64Tensor(mw.Shape([count]))
    for i in range(count):
        clouds._set_element([i], mw.ndarray_to_tensor_64(rng.random((points, 2))))
    return clouds


def random_barcodes(rng, count, bars):
    barcodes = P.Barcode64Tensor(mw.Shape([count]))
    for i in range(count):
        barcodes._set_element([i], P.Barcode64(np.sort(rng.random((bars, 2)), axis=1)))
    return barcodes


def rips_task(inputs, out):
    return P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(inputs, out, 1, False)


def summary_task(inputs, out):
    return P.PersistenceBarcodeSummary64.spawn_barcode_to_stable_rank_task(inputs, out)


KINDS = {
    # spawn, input maker (30 elements), output class, items of a view with one output element per input
    "rips": (rips_task, lambda rng: random_clouds(rng, 30, 30), P.Barcode64Tensor, [mw.slice_all(), mw.slice_index(0)]),
    "summary": (summary_task, lambda rng: random_barcodes(rng, 30, 500), mw.Pcf64Tensor, [mw.slice_all()]),
}


def elements(t, n):
    return [np.asarray(t._get_element([i])).tolist() for i in range(n)]


def reference(kind, inputs):
    spawn, _, out_cls, items = KINDS[kind]
    out = out_cls(mw.Shape([1]))
    task = spawn(inputs, out)
    assert task.wait_for(60000)
    return elements(out[items], 30)


@pytest.mark.parametrize("kind", KINDS)
def test_a_view_taken_at_the_start_sees_the_results(kind):
    spawn, make, out_cls, items = KINDS[kind]
    inputs = make(np.random.default_rng(8))
    expected = reference(kind, inputs)
    out = out_cls(mw.Shape([1]))
    task = spawn(inputs, out)
    view = out[items]
    reversed_view = view[[mw.slice_range(None, None, -1)]]
    assert task.wait_for(60000)
    assert elements(view, 30) == expected
    assert elements(reversed_view, 30) == expected[::-1]


@pytest.mark.parametrize("kind", KINDS)
def test_dropping_the_task_leaves_its_results_in_the_output(kind):
    spawn, make, out_cls, items = KINDS[kind]
    inputs = make(np.random.default_rng(9))
    expected = reference(kind, inputs)
    out = out_cls(mw.Shape([1]))
    task = spawn(inputs, out)
    deadline = time.monotonic() + 60
    while task.work_completed() < 30 and time.monotonic() < deadline:
        time.sleep(0.001)
    del task
    assert elements(out[items], 30) == expected
