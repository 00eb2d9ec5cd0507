"""How soon a stop reaches a running Rips task, what memory it gives back, and
whether its progress is honest.

    PYTHONPATH=build/<dir>/python_modules /work/main/.venv/bin/python bench/bench_ripser_stop.py
        [--workers 1 8] [--stops 1 3 6 10 15 20] [--progress-limit 90] [--points 1500] [--maxdim 2]
        [--not-reduced] [--no-progress] [--module _mw_cpu]

    # the large heap: a 4,000-point circle, maxdim 1, not reduced, stopped 5, 30 and 60 s in
    ... bench/bench_ripser_stop.py --points 4000 --maxdim 1 --not-reduced --stops 5 30 60 --no-progress

The input is one noisy circle in the plane (unit circle, Gaussian noise of
standard deviation 0.1 on each coordinate, seed 0). For every worker count
(`limit_cpus`), in a fresh process:

- stop latency: a new task per moment; the stop is requested that many seconds
  after the spawn, and the latency is the time from `request_stop()` to the
  `wait_for` that returns True (polled every millisecond). The step the task was
  in when the stop was asked is printed with it, and the process's resident
  memory then, at the end of the wait and 0.5, 1 and 2 s later.
- progress: one run to its end (or to --progress-limit seconds, then stopped),
  with progress sampled every 10 ms. It reports the longest stall (the longest
  time the pair (`work_step`, `work_completed`) did not change), every sample
  whose count was above its total, and every step with a total above 1 that
  ended before the run did while its last sample showed less than 90% of its
  total. The samples once a second are printed with --verbose.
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


def resident_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024
    return -1


def spawn(mw, x, maxdim, reduced):
    P = mw.persistence
    clouds = mw.PointCloud64Tensor(mw.Shape([1]))
    clouds._set_element([0], mw.ndarray_to_tensor_64(x))
    out = P.Barcode64Tensor(mw.Shape([1]))
    task = P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(clouds, out, maxdim, reduced)
    return task, out, clouds


def progress(task):
    # The count before the total: a count read after its step has grown could
    # otherwise pass a total read before.
    step, desc, unit = task.work_step(), task.work_step_desc(), task.work_step_unit()
    done = task.work_completed()
    return step, desc, unit, done, task.work_total()


def stop_latency(mw, x, at, maxdim, reduced):
    task, out, clouds = spawn(mw, x, maxdim, reduced)
    t0 = time.perf_counter()
    while time.perf_counter() - t0 < at:
        if task.wait_for(min(50, max(1, int(1000 * (at - (time.perf_counter() - t0)))))):
            return {"at": at, "finished_before": time.perf_counter() - t0}
    where = progress(task)
    memory = [resident_mib()]
    asked = time.perf_counter()
    task.request_stop()
    while not task.wait_for(1):
        pass
    latency = time.perf_counter() - asked
    memory.append(resident_mib())
    for pause in (0.5, 0.5, 1.0):
        time.sleep(pause)
        memory.append(resident_mib())
    return {"at": at, "latency": latency, "step": where[1], "done": where[3], "total": where[4],
            "memory": memory}


def progress_run(mw, x, limit, maxdim, reduced):
    task, out, clouds = spawn(mw, x, maxdim, reduced)
    t0 = time.perf_counter()
    last_change, last_key, last_where = t0, None, None
    stall, stall_where, seconds = 0.0, None, []
    over, short = [], []
    previous = None  # the last sample: (step, desc, unit, done, total)
    next_second = 1.0
    finished = False
    while True:
        if task.wait_for(10):
            finished = True
            break
        now = time.perf_counter()
        sample = progress(task)
        step, desc, unit, done, total = sample
        if done > total:
            over.append(sample)
        if previous is not None and step != previous[0] and previous[4] > 1 and previous[3] < 0.9 * previous[4]:
            short.append(previous)
        previous = sample
        key = (step, done)
        if key != last_key:
            last_key, last_change, last_where = key, now, (desc, done, total)
        elif now - last_change > stall:
            stall, stall_where = now - last_change, last_where
        if now - t0 >= next_second:
            seconds.append((round(now - t0, 1), desc, unit, done, total))
            next_second += 1.0
        if now - t0 > limit:
            task.request_stop()
            while not task.wait_for(1):
                pass
            break
    elapsed = time.perf_counter() - t0
    bars = [len(out._get_element([0, d])) for d in range(maxdim + 1)] if finished else None
    return {"elapsed": elapsed, "finished": finished, "stall": stall, "stall_where": stall_where,
            "seconds": seconds, "bars": bars, "over": over, "short": short, "steps": task.work_step()}


def child(args):
    mw = importlib.import_module(args.module)
    mw.limit_cpus(args.child_workers)
    x = noisy_circle(args.points)
    reduced = not args.not_reduced
    result = {"workers": args.child_workers,
              "stops": [stop_latency(mw, x, at, args.maxdim, reduced) for at in args.stops]}
    if not args.no_progress:
        result["progress"] = progress_run(mw, x, args.progress_limit, args.maxdim, reduced)
    print(json.dumps(result))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workers", type=int, nargs="+", default=[1, 8])
    ap.add_argument("--stops", type=float, nargs="*", default=[1, 3, 6, 10, 15, 20])
    ap.add_argument("--progress-limit", type=float, default=90.0)
    ap.add_argument("--points", type=int, default=1500)
    ap.add_argument("--maxdim", type=int, default=2)
    ap.add_argument("--not-reduced", action="store_true", help="keep the infinite bar of dimension 0")
    ap.add_argument("--no-progress", action="store_true", help="skip the progress run")
    ap.add_argument("--module", default=os.environ.get("MW_TEST_MODULE", "_mw_cpu"))
    ap.add_argument("--verbose", action="store_true", help="print the progress samples once a second")
    ap.add_argument("--child-workers", type=int, default=0)
    args = ap.parse_args()
    if args.child_workers:
        child(args)
        return

    with open("/proc/loadavg") as f:
        load_avg = " ".join(f.read().split()[:3])
    print(f"{args.points}-point noisy circle in R^2, maxdim {args.maxdim}, "
          f"{'not ' if args.not_reduced else ''}reduced; cpu count {os.cpu_count()}, load average {load_avg}\n")
    for workers in args.workers:
        cmd = [sys.executable, __file__, "--child-workers", str(workers), "--points", str(args.points),
               "--maxdim", str(args.maxdim), "--progress-limit", str(args.progress_limit), "--module", args.module,
               *(["--not-reduced"] if args.not_reduced else []), *(["--no-progress"] if args.no_progress else []),
               "--stops", *(str(s) for s in args.stops)]
        r = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.strip().splitlines()[-1])
        print(f"limit_cpus({workers})")
        for s in r["stops"]:
            if "latency" in s:
                m = s["memory"]
                print(f"  stop at {s['at']:5.1f} s: ended {1000 * s['latency']:8.1f} ms later"
                      f"   (in '{s['step']}', {s['done']} of {s['total']});"
                      f" resident MiB: {m[0]} at the stop, {m[1]} when ended, {m[2]}/{m[3]}/{m[4]} 0.5/1/2 s later")
            else:
                print(f"  stop at {s['at']:5.1f} s: the run had ended after {s['finished_before']:.1f} s")
        worst = max((s["latency"] for s in r["stops"] if "latency" in s), default=float("nan"))
        print(f"  longest stop latency {1000 * worst:.1f} ms")
        p = r.get("progress")
        if p is not None:
            end = f"ran to its end in {p['elapsed']:.1f} s, bars {p['bars']}" if p["finished"] else \
                f"stopped after {p['elapsed']:.1f} s"
            print(f"  progress run: {end}, {p['steps']} steps; longest stall {p['stall']:.2f} s"
                  + (f" (in '{p['stall_where'][0]}' at {p['stall_where'][1]} of {p['stall_where'][2]})"
                     if p["stall_where"] else ""))
            print(f"  samples with a count above its total: {len(p['over'])} {p['over'][:3]}")
            print(f"  steps ended under 90% of their total: {len(p['short'])} {p['short'][:3]}")
            if args.verbose:
                for t, desc, unit, done, total in p["seconds"]:
                    print(f"    {t:6.1f} s  {desc:<40} {done:>10} / {total} {unit}")
        print(flush=True)


if __name__ == "__main__":
    main()
