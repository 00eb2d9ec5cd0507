"""Tasks read their inputs as they were when they started: replacing input
elements while a task runs changes neither what it computes nor memory it reads.
Runs in a fresh interpreter with a time limit, since the fault was a crash."""

import json
import subprocess
import sys

import pytest

SCRIPT = r"""
import json, sys, threading
import numpy as np
import _mw_cpu as mw

P = mw.persistence
S = P.PersistenceBarcodeSummary64
rng = np.random.default_rng(3)
mw.limit_cpus(2)

def random_pcf(n):
    times = np.concatenate([[0.0], np.sort(rng.random(n - 1) * 10)])
    return mw.Pcf_f64_f64(np.stack([times, rng.random(n)], axis=1))

def random_barcode(n):
    return P.Barcode64(np.sort(rng.random((n, 2)), axis=1))

def pcfs(k, n):
    t = mw.Pcf64Tensor(mw.Shape([k]))
    for i in range(k):
        t._set_element([i], random_pcf(n))
    return t

def barcodes(k, n):
    t = P.Barcode64Tensor(mw.Shape([k]))
    for i in range(k):
        t._set_element([i], random_barcode(n))
    return t

def dense(result):
    return np.asarray(result.to_dense()).tolist()

def array(result):
    return np.asarray(result).tolist()

def pcf_list(result):
    return [np.asarray(result._get_element([i])).tolist() for i in range(result.shape[0])]

def summary(spawn):
    def run(x):
        out = mw.Pcf64Tensor(mw.Shape([1]))
        return spawn(x, out), out
    return run

CDIST_Y = pcfs(200, 50)

# name: (input maker, element maker, start, result reader)
KINDS = {
    "pdist_l1": (lambda: pcfs(400, 300), lambda: random_pcf(5), mw.Distance_f64_f64.pdist_l1, dense),
    "pdist_lp": (lambda: pcfs(300, 300), lambda: random_pcf(5), lambda x: mw.Distance_f64_f64.pdist_lp(x, 3.0), dense),
    "l2": (lambda: pcfs(400, 300), lambda: random_pcf(5), mw.InnerProduct_f64_f64.l2, dense),
    "cdist_l1": (lambda: pcfs(300, 300), lambda: random_pcf(5),
                 lambda x: mw.Distance_f64_f64.cdist_l1(x, CDIST_Y), array),
    "lpnorm_lp": (lambda: pcfs(2000, 300), lambda: random_pcf(5), lambda x: mw.Norms_f64_f64.lpnorm_lp(x, 2.0), array),
    "stable_rank": (lambda: barcodes(16, 40000), lambda: random_barcode(3),
                    summary(S.spawn_barcode_to_stable_rank_task), pcf_list),
    "betti_curve": (lambda: barcodes(16, 40000), lambda: random_barcode(3),
                    summary(S.spawn_barcode_to_betti_curve_task), pcf_list),
    "accumulated_persistence": (lambda: barcodes(16, 40000), lambda: random_barcode(3),
                                summary(lambda x, out: S.spawn_barcode_to_accumulated_persistence_task(x, out, 0.9)),
                                pcf_list),
}

make_input, make_element, start, read = KINDS[sys.argv[1]]
x = make_input()
task, result = start(x.copy())
assert task.wait_for(120000)
expected = read(result)

task, result = start(x)
writes = [0]
def overwrite():
    n = x.shape[0]
    while not task.wait_for(0):
        x._set_element([writes[0] % n], make_element())
        writes[0] += 1
writer = threading.Thread(target=overwrite)
writer.start()
finished = task.wait_for(120000)
writer.join()
print(json.dumps({"finished": finished, "same": read(result) == expected, "writes": writes[0]}))
"""

KINDS = ["pdist_l1", "pdist_lp", "l2", "cdist_l1", "lpnorm_lp", "stable_rank", "betti_curve",
         "accumulated_persistence"]


@pytest.mark.parametrize("kind", KINDS)
def test_replacing_input_elements_during_a_run(kind):
    out = subprocess.run([sys.executable, "-c", SCRIPT, kind], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert report["finished"] and report["same"], report
