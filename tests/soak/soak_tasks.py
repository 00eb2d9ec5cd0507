"""Soak test of the runtime, not part of the default test run.

Client threads start, stop and delete a mix of tasks (pairwise distances,
Vietoris-Rips persistence, barcode summaries) and run reductions whose native
function is a Python callback, while another thread keeps resizing the CPU pool
and replacing elements of the tensors the tasks read. It passes when nothing
crashes or hangs (a watchdog dumps every thread's stack and fails the run) and
the resident memory hardly grows during the second half of the run.

    PYTHONPATH=build/dev/python_modules .venv/bin/python tests/soak/soak_tasks.py [--tasks 1000]
"""

import argparse
import ctypes
import faulthandler
import os
import random
import sys
import threading
import time

import numpy as np

import _mw_cpu as mw

P = mw.persistence
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE / 2**20


class Inputs:
    """The shared tensors every task reads, and makers of replacement elements."""

    def __init__(self, rng):
        self.rng = rng
        self.pcfs = mw.Pcf64Tensor(mw.Shape([150]))
        for i in range(150):
            self.pcfs._set_element([i], self.pcf())
        self.clouds = mw.PointCloud64Tensor(mw.Shape([4]))
        for i in range(4):
            self.clouds._set_element([i], self.cloud())
        self.barcodes = P.Barcode64Tensor(mw.Shape([8]))
        for i in range(8):
            self.barcodes._set_element([i], self.barcode())

    def pcf(self):
        n = int(self.rng.integers(2, 400))
        times = np.concatenate([[0.0], np.sort(self.rng.random(n - 1) * 10)])
        return mw.Pcf_f64_f64(np.stack([times, self.rng.random(n)], axis=1))

    def cloud(self):
        return mw.ndarray_to_tensor_64(self.rng.random((int(self.rng.integers(40, 160)), 3)))

    def barcode(self):
        return P.Barcode64(np.sort(self.rng.random((int(self.rng.integers(1, 20000)), 2)), axis=1))

    def replace_one(self):
        kind = self.rng.integers(3)
        if kind == 0:
            self.pcfs._set_element([int(self.rng.integers(150))], self.pcf())
        elif kind == 1:
            self.clouds._set_element([int(self.rng.integers(4))], self.cloud())
        else:
            self.barcodes._set_element([int(self.rng.integers(8))], self.barcode())


REDUCTION = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double, ctypes.c_double, ctypes.c_double)
add_callback = REDUCTION(lambda left, right, f, g: f + g)
ADD_ADDRESS = ctypes.cast(add_callback, ctypes.c_void_p).value
REDUCED = [mw.Pcf_f64_f64(np.array([[0.0, float(i)], [1.0 + i, 0.0]])) for i in range(40)]


def start_task(kind, inputs, rng):
    if kind == "pdist":
        task, _ = mw.Distance_f64_f64.pdist_l1(inputs.pcfs)
        return task
    if kind == "rips":
        return P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(
            inputs.clouds, P.Barcode64Tensor(mw.Shape([1])), 1, bool(rng.random() < 0.5)
        )
    summary = P.PersistenceBarcodeSummary64
    spawn = rng.choice(
        [
            summary.spawn_barcode_to_betti_curve_task,
            summary.spawn_barcode_to_stable_rank_task,
            lambda b, out: summary.spawn_barcode_to_accumulated_persistence_task(b, out, 0.5),
        ]
    )
    return spawn(inputs.barcodes, mw.Pcf64Tensor(mw.Shape([1])))


def client(inputs, counter, lock, total, seed, stats):
    rng = random.Random(seed)
    while True:
        with lock:
            if counter[0] >= total:
                return
            counter[0] += 1
        kind = rng.choice(["pdist", "rips", "summary", "reduce"])
        with lock:
            stats[kind] = stats.get(kind, 0) + 1
        if kind == "reduce":
            got = np.asarray(mw.Backend_f64_f64.parallel_reduce(REDUCED, ADD_ADDRESS))[0, 1]
            assert got == sum(range(40)), got
            continue
        task = start_task(kind, inputs, rng)
        fate = rng.choice(["wait", "stop", "delete", "later"])
        if fate == "wait":
            while not task.wait_for(50):
                pass
        elif fate == "stop":
            task.request_stop()
            while not task.wait_for(50):
                pass
        elif fate == "later":
            time.sleep(rng.random() * 0.01)
        del task


def mutator(inputs, done, rng):
    cpus = os.cpu_count() or 1
    while not done.is_set():
        mw.limit_cpus(int(rng.integers(1, 2 * cpus + 1)))
        for _ in range(20):
            inputs.replace_one()
        time.sleep(0.001)


def run_phase(inputs, operations, seed, clients):
    counter, lock, stats = [0], threading.Lock(), {}
    done = threading.Event()
    changer = threading.Thread(target=mutator, args=(inputs, done, np.random.default_rng(seed)))
    workers = [
        threading.Thread(target=client, args=(inputs, counter, lock, operations, seed + 1 + i, stats))
        for i in range(clients)
    ]
    changer.start()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    done.set()
    changer.join()
    return stats


def run(total, seed, clients, timeout):
    """Two halves of the run; a leak shows as growth during the second half,
    once pools, threads and allocator arenas have settled in the first."""
    faulthandler.dump_traceback_later(timeout, exit=True)
    inputs = Inputs(np.random.default_rng(seed))
    start = time.monotonic()
    first = run_phase(inputs, total // 2, seed, clients)
    middle = rss_mib()
    second = run_phase(inputs, total - total // 2, seed + 100, clients)
    mw.limit_cpus(os.cpu_count() or 1)
    end = rss_mib()
    elapsed = time.monotonic() - start
    faulthandler.cancel_dump_traceback_later()
    stats = {k: first.get(k, 0) + second.get(k, 0) for k in sorted(set(first) | set(second))}
    print(f"{total} operations in {elapsed:.1f} s: {stats}")
    print(f"resident memory: {middle:.1f} MiB after the first half, {end:.1f} MiB at the end")
    return end - middle


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tasks", type=int, default=1000, help="operations to run in all")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--clients", type=int, default=3, help="threads starting tasks")
    parser.add_argument("--timeout", type=float, default=1800, help="seconds before the run counts as hung")
    parser.add_argument(
        "--max-growth", type=float, default=16, help="MiB of growth in the second half counted as a leak"
    )
    args = parser.parse_args()
    growth = run(args.tasks, args.seed, args.clients, args.timeout)
    if growth > args.max_growth:
        print(f"FAILED: memory grew by {growth:.1f} MiB")
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
