"""Timing helpers shared by the benchmark scripts."""

import time


def best_of(fn, repeat):
    """The shortest wall time of `repeat` calls of fn(), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best
