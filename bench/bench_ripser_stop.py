"""How soon a stop reaches a running Rips task, and how often its progress moves.

    PYTHONPATH=build/<dir>/python_modules /work/main/.venv/bin/python bench/bench_ripser_stop.py
        [--workers 1 8] [--stops 1 3 6 10 15 20] [--progress-limit 90] [--points 1500] [--module _mw_cpu]

The input is one noisy circle in the plane (unit circle, Gaussian noise of
standard deviation 0.1 on each coordinate, seed 0), maxdim 2, reduced. For every
worker count (`limit_cpus`), in a fresh process:

- stop latency: a new task per moment; the stop is requested that many seconds
  after the spawn, and the latency is the time from `request_stop()` to the
  `wait_for` that returns True (polled every millisecond). The step the task was
  in when the stop was asked is printed with it.
- progress: one run to its end (or to --progress-limit seconds, then stopped),
  with progress sampled every 10 ms; the longest stall is the longest time the
  pair (`work_step`, `work_completed`) did not change, and the samples once a
  second are printed with --verbose.
"""

import argparse
import importlib
import json
import os
import subprocess
import sys
import time


def noisy_circle(n, seed=0):
    import numpy as np

    rng = np.random.default_rng(seed)
    theta = rng.uniform(0.0, 2.0 * np.pi, n)
    x = np.stack([np.cos(theta), np.sin(theta)], axis=1)
    return np.ascontiguousarray(x + rng.normal(0.0, 0.1, x.shape))


def spawn(mw, x):
    P = mw.persistence
    clouds = mw.PointCloud64Tensor(mw.Shape([1]))
    clouds._set_element([0], mw.ndarray_to_tensor_64(x))
    out = P.Barcode64Tensor(mw.Shape([1]))
    task = P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(clouds, out, 2, True)
    return task, out, clouds


def progress(task):
    return task.work_step(), task.work_step_desc(), task.work_completed(), task.work_total()


def stop_latency(mw, x, at):
    task, out, clouds = spawn(mw, x)
    t0 = time.perf_counter()
    while time.perf_counter() - t0 < at:
        if task.wait_for(min(50, max(1, int(1000 * (at - (time.perf_counter() - t0)))))):
            return {"at": at, "finished_before": time.perf_counter() - t0}
    where = progress(task)
    asked = time.perf_counter()
    task.request_stop()
    while not task.wait_for(1):
        pass
    return {"at": at, "latency": time.perf_counter() - asked, "step": where[1], "done": where[2], "total": where[3]}


def progress_run(mw, x, limit):
    task, out, clouds = spawn(mw, x)
    t0 = time.perf_counter()
    last_change, last_key, last_where = t0, None, None
    stall, stall_where, seconds = 0.0, None, []
    next_second = 1.0
    finished = False
    while True:
        if task.wait_for(10):
            finished = True
            break
        now = time.perf_counter()
        step, desc, done, total = progress(task)
        key = (step, done)
        if key != last_key:
            last_key, last_change, last_where = key, now, (desc, done, total)
        elif now - last_change > stall:
            stall, stall_where = now - last_change, last_where
        if now - t0 >= next_second:
            seconds.append((round(now - t0, 1), desc, done, total))
            next_second += 1.0
        if now - t0 > limit:
            task.request_stop()
            while not task.wait_for(1):
                pass
            break
    elapsed = time.perf_counter() - t0
    bars = [len(out._get_element([0, d])) for d in range(3)] if finished else None
    return {"elapsed": elapsed, "finished": finished, "stall": stall, "stall_where": stall_where,
            "seconds": seconds, "bars": bars}


def child(args):
    mw = importlib.import_module(args.module)
    mw.limit_cpus(args.child_workers)
    x = noisy_circle(args.points)
    result = {"workers": args.child_workers, "stops": [stop_latency(mw, x, at) for at in args.stops]}
    result["progress"] = progress_run(mw, x, args.progress_limit)
    print(json.dumps(result))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workers", type=int, nargs="+", default=[1, 8])
    ap.add_argument("--stops", type=float, nargs="+", default=[1, 3, 6, 10, 15, 20])
    ap.add_argument("--progress-limit", type=float, default=90.0)
    ap.add_argument("--points", type=int, default=1500)
    ap.add_argument("--module", default=os.environ.get("MW_TEST_MODULE", "_mw_cpu"))
    ap.add_argument("--verbose", action="store_true", help="print the progress samples once a second")
    ap.add_argument("--child-workers", type=int, default=0)
    args = ap.parse_args()
    if args.child_workers:
        child(args)
        return

    with open("/proc/loadavg") as f:
        load_avg = " ".join(f.read().split()[:3])
    print(f"{args.points}-point noisy circle in R^2, maxdim 2, reduced; cpu count {os.cpu_count()}, "
          f"load average {load_avg}\n")
    for workers in args.workers:
        cmd = [sys.executable, __file__, "--child-workers", str(workers), "--points", str(args.points),
               "--progress-limit", str(args.progress_limit), "--module", args.module, "--stops",
               *(str(s) for s in args.stops)]
        r = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.strip().splitlines()[-1])
        print(f"limit_cpus({workers})")
        for s in r["stops"]:
            if "latency" in s:
                print(f"  stop at {s['at']:5.1f} s: ended {1000 * s['latency']:8.1f} ms later"
                      f"   (in '{s['step']}', {s['done']} of {s['total']})")
            else:
                print(f"  stop at {s['at']:5.1f} s: the run had ended after {s['finished_before']:.1f} s")
        worst = max((s["latency"] for s in r["stops"] if "latency" in s), default=float("nan"))
        print(f"  longest stop latency {1000 * worst:.1f} ms")
        p = r["progress"]
        end = f"ran to its end in {p['elapsed']:.1f} s, bars {p['bars']}" if p["finished"] else \
            f"stopped after {p['elapsed']:.1f} s"
        print(f"  progress run: {end}; longest stall {p['stall']:.2f} s"
              + (f" (in '{p['stall_where'][0]}' at {p['stall_where'][1]} of {p['stall_where'][2]})"
                 if p["stall_where"] else ""))
        if args.verbose:
            for t, desc, done, total in p["seconds"]:
                print(f"    {t:6.1f} s  {desc:<40} {done:>10} / {total}")
        print(flush=True)


if __name__ == "__main__":
    main()
