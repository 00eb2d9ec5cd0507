"""The execution runtime as Python sees it: settings, pools, tasks and futures."""

import os
import shutil
import subprocess
import sys
import threading
import time

import pytest

import _mw_cpu as mw


def run_fresh(code):
    """Runs code in a fresh interpreter so that module defaults are observed."""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


BUILD_TYPE = {"_mw_cpu": "CPU", "_mw_cuda12": "CUDA"}[mw.__name__]


def test_fresh_module_defaults():
    out = run_fresh("import _mw_cpu as mw; print(mw._build_type(), mw.get_parallel_eval_threshold())")
    assert out == BUILD_TYPE + " 500"


def test_gpu_functions_of_the_build():
    if BUILD_TYPE == "CPU":
        assert not hasattr(mw, "limit_gpus")
        with pytest.raises(RuntimeError, match=r"^This version of morrowlark is compiled without GPU support\.$"):
            mw.get_ngpus()
    else:
        assert callable(mw.limit_gpus)  # its behaviour: test_cuda.py


@pytest.mark.parametrize("value", [0, 1, 500, 2**64 - 1])
def test_parallel_eval_threshold_round_trips(value):
    old = mw.get_parallel_eval_threshold()
    try:
        mw.set_parallel_eval_threshold(value)
        assert mw.get_parallel_eval_threshold() == value
    finally:
        mw.set_parallel_eval_threshold(old)


@pytest.mark.parametrize(
    "func, args",
    [
        (mw.set_block_dim, (-1, 0)),
        (mw.set_block_dim, (4294967296, 1)),
        (mw.set_block_dim, (1.5, 1)),
        (mw.set_parallel_eval_threshold, (-1,)),
        (mw.set_parallel_eval_threshold, (2**64,)),
        (mw.set_cuda_threshold, (-5,)),
        (mw.set_min_block_side, (-1,)),
        (mw.limit_cpus, (-1,)),
        (mw._create_gated_task, (-1,)),
    ],
)
def test_out_of_range_arguments_are_type_errors(func, args):
    with pytest.raises(TypeError):
        func(*args)


def test_setters_accept_edge_values():
    mw.set_block_dim(0, 0)
    mw.set_block_dim(1, 32)
    mw.set_min_block_side(2**64 - 1)
    mw.set_min_block_side(0)
    mw.set_cuda_threshold(0)
    mw.set_cuda_threshold(500)
    mw.force_cpu(True)
    mw.force_cpu(False)
    mw.set_device_verbose(True)
    mw.set_device_verbose(False)


def test_future_status_values_and_module_attributes():
    assert [mw.FutureStatus.ready.value, mw.FutureStatus.timeout.value, mw.FutureStatus.deferred.value] == [0, 1, 2]
    assert mw.ready == mw.FutureStatus.ready
    assert mw.timeout == mw.FutureStatus.timeout
    assert mw.deferred == mw.FutureStatus.deferred


def test_default_future_has_no_state():
    f = mw.Future_void()
    for ms in (0, 1000):
        with pytest.raises(RuntimeError, match=r"^no state$"):
            f.wait_for(ms)


def test_submodules_exist():
    assert mw.persistence.__name__.endswith("persistence")
    assert mw.point_process.__name__.endswith("point_process")


class TestGatedTask:
    def test_progress_and_advance(self):
        t = mw._create_gated_task(2)
        assert isinstance(t, mw.StoppableTask_void)
        assert (t.work_step(), t.work_total(), t.work_step_desc(), t.work_step_unit()) == (
            1,
            2,
            "Waiting for gate",
            "step",
        )
        assert t.wait_for(0) is False
        assert t.wait_for(-5) is False
        t.advance()
        assert t.wait_for(20) is False
        t.advance()
        assert t.wait_for(5000) is True
        assert t.work_completed() == 0
        assert t.wait_for(0) is True

    def test_zero_gates_finish_at_once(self):
        assert mw._create_gated_task(0).wait_for(5000) is True

    def test_extra_advances_have_no_effect(self):
        t = mw._create_gated_task(1)
        for _ in range(5):
            t.advance()
        assert t.wait_for(5000) is True

    def test_unstarted_task_is_done(self):
        t = mw._GatedTask(3)
        assert isinstance(t, mw.StoppableTask_void)
        assert t.wait_for(1000) is True
        assert t.work_step() == 0

    def test_stop_as_the_run_starts_waiting(self):
        # A stop can land before, during or after the worker's first check of
        # its gate; every one of them must end the run.
        for _ in range(3000):
            t = mw._create_gated_task(1)
            t.request_stop()
            assert t.wait_for(10000) is True

    def test_deleting_a_running_task_returns_promptly(self):
        t = mw._create_gated_task(5)
        assert t.wait_for(10) is False
        start = time.monotonic()
        del t
        assert time.monotonic() - start < 5
        mw.limit_cpus(os.cpu_count() or 1)
        assert mw._create_gated_task(0).wait_for(5000)

    def test_two_threads_wait_on_one_task(self):
        t = mw._create_gated_task(1)
        results = []

        def waiter():
            while not t.wait_for(5):
                pass
            results.append(True)

        threads = [threading.Thread(target=waiter) for _ in range(2)]
        for th in threads:
            th.start()
        time.sleep(0.05)
        t.advance()
        for th in threads:
            th.join(10)
        assert results == [True, True]


def test_refused_pool_size_keeps_the_previous_pool():
    mw.limit_cpus(2)
    with pytest.raises(RuntimeError, match="at least one worker"):
        mw.limit_cpus(0)
    t = mw._create_gated_task(1)
    t.advance()
    assert t.wait_for(5000)
    mw.limit_cpus(os.cpu_count() or 1)


def _other_interpreters():
    found = []
    for name in ("python3.11", "python3.13"):
        path = shutil.which(name)
        if path and "/shims/" not in path:
            found.append(path)
    pyenv = shutil.which("pyenv")
    if pyenv:
        root = subprocess.run([pyenv, "root"], capture_output=True, text=True).stdout.strip()
        for v in ("3.11", "3.13"):
            base = os.path.join(root, "versions")
            if os.path.isdir(base):
                for d in sorted(os.listdir(base)):
                    exe = os.path.join(base, d, "bin", "python" + v)
                    if d.startswith(v) and os.path.exists(exe):
                        found.append(exe)
    return sorted({os.path.realpath(p) for p in found})


@pytest.mark.parametrize("interpreter", _other_interpreters() or [None])
def test_import_under_another_interpreter_is_refused(interpreter):
    if interpreter is None:
        pytest.skip("no other CPython interpreter on this machine")
    code = (
        "import importlib.machinery, importlib.util, sys\n"
        f"loader = importlib.machinery.ExtensionFileLoader({mw.__name__!r}, {mw.__file__!r})\n"
        f"spec = importlib.util.spec_from_loader({mw.__name__!r}, loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([interpreter, "-c", code], capture_output=True, text=True, timeout=60)
    version = subprocess.run(
        [interpreter, "-c", "import sys; print(sys.version)"], capture_output=True, text=True
    ).stdout.strip()
    if "undefined symbol" in out.stdout:
        pytest.skip("the dynamic loader refuses the module before its entry runs")
    assert out.stdout.strip() == (
        "Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version}."
    )


def test_limit_cpus_lets_running_python_callbacks_finish():
    # A reduction whose native function is a Python callback needs the
    # interpreter on the pool's workers; resizing the pool meanwhile must wait
    # for it without holding the interpreter from it.
    import ctypes

    import numpy as np

    proto = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double, ctypes.c_double, ctypes.c_double)

    def slow_add(left, right, f, g):
        time.sleep(0.0005)
        return f + g

    cb = proto(slow_add)
    address = ctypes.cast(cb, ctypes.c_void_p).value
    pcfs = [mw.Pcf_f64_f64(np.array([[0.0, float(i)], [1.0 + i, 0.0]])) for i in range(64)]
    result = {}

    def reduce():
        result["pcf"] = mw.Backend_f64_f64.parallel_reduce(pcfs, address)

    worker = threading.Thread(target=reduce)
    worker.start()
    time.sleep(0.02)
    mw.limit_cpus(3)
    worker.join(60)
    assert not worker.is_alive()
    assert np.asarray(result["pcf"])[0, 1] == sum(range(64))
    mw.limit_cpus(os.cpu_count() or 1)
