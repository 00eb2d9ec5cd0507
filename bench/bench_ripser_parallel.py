"""Vietoris-Rips persistence of one large cloud: morrowlark on 1, 2, 4 and 8
workers against the multi-threaded and single-threaded Rips peers (`giotto-ph`,
`ripser`, `gudhi`, used as black boxes).

    PYTHONPATH=build/<dir>/python_modules .venv-bench/bin/python bench/bench_ripser_parallel.py [--quick] [--gudhi]
        [--baseline <module dir of an older build>]

Every run is a fresh subprocess, so each peak resident memory is that run's
own (interpreter and NumPy included). The bar counts of every dimension must
agree across all tools; the script says so. With --baseline the same cases run
on an older build of the module, for the memory and one-worker comparisons.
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
from bench_ripser import load as load_input  # noqa: E402  (the same inputs as bench_ripser.py)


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


def run_tool(tool, x, maxdim):
    import numpy as np

    name, _, arg = tool.partition(":")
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
    elapsed, counts = run_tool(args.tool, x, args.maxdim)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"time": elapsed, "peak_mib": peak, "counts": counts}))


def measure(tool, spec, maxdim, baseline):
    cmd = [sys.executable, __file__, "--child", "--tool", tool, "--spec", spec, "--maxdim", str(maxdim)]
    if baseline:
        cmd += ["--baseline", baseline]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", action="store_true")
    ap.add_argument("--tool")
    ap.add_argument("--spec")
    ap.add_argument("--maxdim", type=int, default=2)
    ap.add_argument("--baseline", default="")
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
    cases = [("600-point cube", "cube:600:600")]
    if not args.quick:
        cases += [("1,000-point cube", "cube:1000:1000"), ("o3_1024", "file:o3_1024.txt")]
    tools = [f"mw:{w}" for w in (1, 2, 4, 8)]
    if args.baseline:
        tools += ["base:1"]
    tools += ["giotto:8"]
    if args.serial_peers:
        tools += ["giotto:1", "ripser"]
    if args.gudhi:
        tools += ["gudhi"]
    for title, spec in cases:
        results = {tool: measure(tool, spec, args.maxdim, args.baseline) for tool in tools}
        print(title)
        ref = results["mw:1"]["counts"]
        for tool, r in results.items():
            same = "" if r["counts"] == ref else f"   COUNTS DIFFER {r['counts']} vs {ref}"
            extra = ""
            if tool.startswith("mw:"):
                w = int(tool.split(":")[1])
                extra = f"   speed-up {ref_time(results) / r['time']:5.2f}  efficiency {ref_time(results) / (w * r['time']):4.2f}"
                extra += f"   vs giotto-ph 8 threads {r['time'] / results['giotto:8']['time']:4.2f}x"
            print(f"  {tool:<10} {r['time']:8.2f} s  {r['peak_mib']:8.1f} MiB{extra}{same}")
        print(f"  bars per dimension {ref}\n", flush=True)


def ref_time(results):
    return results["mw:1"]["time"]


if __name__ == "__main__":
    main()
