"""Vietoris-Rips persistence: morrowlark against the `ripser` package (used as
a black box).

Run with an interpreter that has numpy and ripser and sees the built module:

    PYTHONPATH=build/<dir>/python_modules .venv-bench/bin/python bench/bench_ripser.py [--quick]

Every case runs in a fresh subprocess so that its peak resident memory (the
high-water mark of the whole process, interpreter included) can be reported.
The reference inputs are read in place from ../shared/data/rips/.
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = pathlib.Path(os.environ.get("MW_RIPS_DATA", ROOT.parent / "shared" / "data" / "rips"))


# ---------------------------------------------------------------- inputs

def load(spec):
    import numpy as np

    kind, arg = spec.split(":", 1)
    if kind == "cube":  # cube:<n>:<seed>
        n, seed = (int(v) for v in arg.split(":"))
        return "points", np.random.default_rng(seed).random((n, 3))
    if kind == "batch":  # batch:<count>:<n>:<seed>
        count, n, seed = (int(v) for v in arg.split(":"))
        rng = np.random.default_rng(seed)
        return "batch", [rng.random((n, 3)) for _ in range(count)]
    path = DATA / arg
    if arg.endswith(".lower_distance_matrix"):
        values = [float(x) for x in path.read_text().replace("\n", ",").split(",") if x.strip()]
        n = int(round((1 + (1 + 8 * len(values)) ** 0.5) / 2))
        d = np.zeros((n, n))
        d[np.tril_indices(n, -1)] = values
        return "distances", d + d.T
    return "points", np.loadtxt(path)


# ---------------------------------------------------------------- one run (child)

def run_morrowlark(kind, data, maxdim):
    import numpy as np
    import _mw_cpu as mw

    P = mw.persistence
    items = data if kind == "batch" else [data]
    if kind == "distances":
        inputs = mw.DistanceMatrix64Tensor(mw.Shape([1]))
        inputs._set_element([0], mw.DistanceMatrix_f64.from_dense(np.ascontiguousarray(data)))
        spawn = P.PersistenceRipser64.spawn_ripser_distmat_task
    else:
        inputs = mw.PointCloud64Tensor(mw.Shape([len(items)]))
        for i, x in enumerate(items):
            inputs._set_element([i], mw.ndarray_to_tensor_64(np.ascontiguousarray(x)))
        spawn = P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task
    out = P.Barcode64Tensor(mw.Shape([1]))
    t0 = time.perf_counter()
    task = spawn(inputs, out, maxdim, False)
    while not task.wait_for(100):
        pass
    elapsed = time.perf_counter() - t0
    counts = [[len(out._get_element([i, d])) for d in range(maxdim + 1)] for i in range(len(items))]
    return elapsed, counts


def run_ripser(kind, data, maxdim, thresh):
    import numpy as np
    from ripser import ripser

    items = data if kind == "batch" else [data]
    t0 = time.perf_counter()
    results = [
        ripser(x, maxdim=maxdim, thresh=thresh, distance_matrix=(kind == "distances"))["dgms"] for x in items
    ]
    elapsed = time.perf_counter() - t0
    counts = [[int(np.sum(dg[:, 1] > dg[:, 0])) for dg in dgms] for dgms in results]
    return elapsed, counts


def run_engine_binary(spec, maxdim, thresh):
    """The engine alone, for cases that need a threshold below the enclosing
    radius (the Python API always cuts there). Its peak is the driver's own."""
    exe = ROOT / "build" / "bench" / "ripser_engine_driver"
    kind, arg = spec.split(":", 1)
    out = subprocess.run([str(exe), str(DATA / arg), str(maxdim), repr(thresh)], check=True, capture_output=True, text=True)
    elapsed, *counts = out.stdout.split()
    return float(elapsed), [[int(c) for c in counts]]


def child(args):
    import resource

    kind, data = load(args.spec)
    thresh = float(args.thresh) if args.thresh else float("inf")
    if args.tool == "engine":
        elapsed, counts = run_engine_binary(args.spec, args.maxdim, thresh)
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
        print(json.dumps({"time": elapsed, "peak_mib": peak, "counts": counts}))
        return
    if args.tool in ("morrowlark", "morrowlark-1cpu"):
        if args.tool == "morrowlark-1cpu":
            import _mw_cpu

            _mw_cpu.limit_cpus(1)
        elapsed, counts = run_morrowlark(kind, data, args.maxdim)
    else:
        elapsed, counts = run_ripser(kind, data, args.maxdim, thresh)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"time": elapsed, "peak_mib": peak, "counts": counts}))


# ---------------------------------------------------------------- driver (parent)

def build_engine_driver():
    exe = ROOT / "build" / "bench" / "ripser_engine_driver"
    src = ROOT / "bench" / "bench_ripser_engine.cpp"
    engine = sorted((ROOT / "src" / "persistence").glob("ripser*.cpp")) + sorted((ROOT / "src" / "executor").glob("*.cpp"))
    newest = max(p.stat().st_mtime for p in [src, *engine, *(ROOT / "src" / "persistence").glob("ripser*.hpp")])
    if not exe.exists() or exe.stat().st_mtime < newest:
        exe.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(
            ["g++", "-O2", "-std=c++20", "-ffp-contract=off", "-I", str(ROOT / "include"), str(src),
             *(str(p) for p in engine), "-ltbb", "-lpthread", "-o", str(exe)],
            check=True,
        )
    return exe


def measure(tool, spec, maxdim, thresh=None):
    if tool == "engine":
        build_engine_driver()
    cmd = [sys.executable, __file__, "--child", "--tool", tool, "--spec", spec, "--maxdim", str(maxdim)]
    if thresh is not None:
        cmd += ["--thresh", repr(thresh)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def report(title, ours, theirs, memory=False):
    same = "same bar counts" if ours["counts"] == theirs["counts"] else f"COUNTS DIFFER {ours['counts']} {theirs['counts']}"
    line = (f"{title:<44} morrowlark {ours['time']:8.3f} s   ripser {theirs['time']:8.3f} s   "
            f"time ratio {ours['time'] / theirs['time']:5.2f}")
    if memory:
        line += f"   peak {ours['peak_mib']:7.1f} / {theirs['peak_mib']:7.1f} MiB ratio {ours['peak_mib'] / theirs['peak_mib']:4.2f}"
    print(line + "   " + same, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", action="store_true")
    ap.add_argument("--tool")
    ap.add_argument("--spec")
    ap.add_argument("--maxdim", type=int)
    ap.add_argument("--thresh")
    ap.add_argument("--quick", action="store_true", help="skip the slowest cases")
    args = ap.parse_args()
    if args.child:
        child(args)
        return

    print(f"cpu count {os.cpu_count()}; times are wall-clock, peaks are whole-process high-water marks\n")
    print("Single random point clouds in the unit cube (3-d); ripser with its default threshold")
    for maxdim in (1, 2):
        for n in (200, 500, 1000):
            if args.quick and maxdim == 2 and n == 1000:
                continue
            spec = f"cube:{n}:{n}"
            report(f"  n={n:<5} maxdim {maxdim}", measure("morrowlark", spec, maxdim), measure("ripser", spec, maxdim), True)

    print("\nReference inputs")
    spec = "file:sphere_3_192.lower_distance_matrix"
    report("  sphere_3_192 (distances) maxdim 2", measure("morrowlark", spec, 2), measure("ripser", spec, 2), True)
    spec = "file:o3_1024.txt"
    report("  o3_1024 maxdim 1 (no threshold)", measure("morrowlark", spec, 1), measure("ripser", spec, 1), True)
    report("  o3_1024 maxdim 3 threshold 1.8 (engine)", measure("engine", spec, 3, 1.8),
           measure("ripser", spec, 3, 1.8), True)

    print("\nBatch of 64 clouds of 200 points as one tensor, against a Python loop over ripser")
    for maxdim in (1, 2):
        spec = "batch:64:200:7"
        ours, theirs = measure("morrowlark", spec, maxdim), measure("ripser", spec, maxdim)
        serial = measure("morrowlark-1cpu", spec, maxdim)
        report(f"  maxdim {maxdim}", ours, theirs, True)
        print(f"    speed-up over the ripser loop {theirs['time'] / ours['time']:.1f}x on {os.cpu_count()} cpus; "
              f"morrowlark on 1 cpu {serial['time']:.3f} s, so parallelism alone gives {serial['time'] / ours['time']:.1f}x")


if __name__ == "__main__":
    main()
