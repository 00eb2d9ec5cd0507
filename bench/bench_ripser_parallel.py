"""Vietoris-Rips persistence of one large cloud: morrowlark on 1, 2, 4 and 8
workers against the multi-threaded and single-threaded Rips peers (`giotto-ph`,
`ripser`, `gudhi`, used as black boxes).

    PYTHONPATH=build/<dir>/python_modules .venv-bench/bin/python bench/bench_ripser_parallel.py [--quick] [--gudhi]
        [--serial-peers] [--baseline <module dir of an older build>] [--o3 <threshold>]

Every run is a fresh subprocess, so each peak resident memory is that run's
own (interpreter and NumPy included). The bar counts of every dimension must
agree across all tools; the script says so. With --baseline the same cases run
on an older build of the module, for the memory and one-worker comparisons.

`o3_1024` to maxdim 2 without a threshold runs for many minutes on every tool;
--o3 T runs it cut at T instead, through the engine driver of bench_ripser.py
(the Python API always cuts at the enclosing radius).
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
from bench_ripser import DATA, build_engine_driver, load as load_input  # noqa: E402  (shared with bench_ripser.py)


def load(spec):
    kind, x = load_input(spec)
    assert kind == "points", spec
    return x


def enclosing_radius(x):
    import numpy as np

    d = np.sqrt(((x[:, None, :] - x[None, :, :]) ** 2).sum(-1))
    return float(d.max(axis=1).min())


def counts_of(dgms):
    import numpy as np

    return [int(np.sum(dg[:, 1] > dg[:, 0])) for dg in dgms]


def run_tool(tool, x, maxdim, spec="", thresh=None):
    import numpy as np

    name, _, arg = tool.partition(":")
    if name == "engine":
        exe = ROOT / "build" / "bench" / "ripser_engine_driver"
        out = subprocess.run([str(exe), str(DATA / spec.split(":", 1)[1]), str(maxdim), repr(thresh), arg],
                             check=True, capture_output=True, text=True)
        elapsed, *counts = out.stdout.split()
        return float(elapsed), [int(c) for c in counts]
    if name in ("mw", "base"):
        import _mw_cpu as mw

        mw.limit_cpus(int(arg))
        P = mw.persistence
        clouds = mw.PointCloud64Tensor(mw.Shape([1]))
        clouds._set_element([0], mw.ndarray_to_tensor_64(np.ascontiguousarray(x)))
        out = P.Barcode64Tensor(mw.Shape([1]))
        t0 = time.perf_counter()
        task = P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(clouds, out, maxdim, False)
        while not task.wait_for(100):
            pass
        elapsed = time.perf_counter() - t0
        dgms = [np.asarray(out._get_element([0, d])) for d in range(maxdim + 1)]
        return elapsed, counts_of(dgms)
    if thresh is None:
        thresh = enclosing_radius(x)
    if name == "giotto":
        from gph import ripser_parallel

        t0 = time.perf_counter()
        dgms = ripser_parallel(x, maxdim=maxdim, thresh=thresh, n_threads=int(arg))["dgms"]
        return time.perf_counter() - t0, counts_of(dgms)
    if name == "ripser":
        from ripser import ripser

        t0 = time.perf_counter()
        dgms = ripser(x, maxdim=maxdim, thresh=thresh)["dgms"]
        return time.perf_counter() - t0, counts_of(dgms)
    if name == "gudhi":
        import gudhi

        t0 = time.perf_counter()
        st = gudhi.RipsComplex(points=x, max_edge_length=thresh).create_simplex_tree(max_dimension=maxdim + 1)
        st.compute_persistence(homology_coeff_field=2)
        dgms = [st.persistence_intervals_in_dimension(d).reshape(-1, 2) for d in range(maxdim + 1)]
        return time.perf_counter() - t0, counts_of(dgms)
    raise ValueError(tool)


def child(args):
    import resource

    if args.tool.startswith("base:"):
        sys.path.insert(0, args.baseline)
    x = load(args.spec)
    thresh = float(args.thresh) if args.thresh else None
    elapsed, counts = run_tool(args.tool, x, args.maxdim, args.spec, thresh)
    who = resource.RUSAGE_CHILDREN if args.tool.startswith("engine:") else resource.RUSAGE_SELF
    peak = resource.getrusage(who).ru_maxrss / 1024.0
    print(json.dumps({"time": elapsed, "peak_mib": peak, "counts": counts}))


def measure(tool, spec, maxdim, baseline, thresh=None):
    cmd = [sys.executable, __file__, "--child", "--tool", tool, "--spec", spec, "--maxdim", str(maxdim)]
    if baseline:
        cmd += ["--baseline", baseline]
    if thresh is not None:
        cmd += ["--thresh", repr(thresh)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", action="store_true")
    ap.add_argument("--tool")
    ap.add_argument("--spec")
    ap.add_argument("--maxdim", type=int, default=2)
    ap.add_argument("--baseline", default="")
    ap.add_argument("--thresh", default="")
    ap.add_argument("--o3", type=float, default=None, help="also o3_1024, cut at this threshold")
    ap.add_argument("--quick", action="store_true", help="only the 600-point cube")
    ap.add_argument("--gudhi", action="store_true", help="also time gudhi (slow: it builds the whole complex)")
    ap.add_argument("--serial-peers", action="store_true", help="also time the single-threaded peers")
    args = ap.parse_args()
    if args.child:
        child(args)
        return

    with open("/proc/loadavg") as f:
        load_avg = f.read().split()[:3]
    print(f"cpu count {os.cpu_count()}, load average {' '.join(load_avg)}; maxdim {args.maxdim}; "
          "times are wall-clock seconds, peaks whole-process MiB\n")
    cases = [("600-point cube", "cube:600:600", None)]
    if not args.quick:
        cases += [("1,000-point cube", "cube:1000:1000", None)]
    if args.o3 is not None:
        build_engine_driver()
        cases += [(f"o3_1024 to {args.o3} (engine driver)", "file:o3_1024.txt", args.o3)]
    for title, spec, thresh in cases:
        ours = [f"engine:{w}" if thresh else f"mw:{w}" for w in (1, 2, 4, 8)]
        tools = list(ours)
        if args.baseline and not thresh:
            tools += ["base:1"]
        tools += ["giotto:8"]
        if args.serial_peers:
            tools += ["giotto:1", "ripser"]
        if args.gudhi:
            tools += ["gudhi"]
        results = {tool: measure(tool, spec, args.maxdim, args.baseline, thresh) for tool in tools}
        print(title)
        one = results[ours[0]]
        for tool, r in results.items():
            same = "" if r["counts"] == one["counts"] else f"   COUNTS DIFFER {r['counts']} vs {one['counts']}"
            extra = ""
            if tool in ours:
                w = int(tool.split(":")[1])
                extra = f"   speed-up {one['time'] / r['time']:5.2f}  efficiency {one['time'] / (w * r['time']):4.2f}"
                extra += f"   vs giotto-ph 8 threads {r['time'] / results['giotto:8']['time']:4.2f}x"
            print(f"  {tool:<10} {r['time']:8.2f} s  {r['peak_mib']:8.1f} MiB{extra}{same}")
        print(f"  bars per dimension {one['counts']}\n", flush=True)


if __name__ == "__main__":
    main()
