"""The execution runtime as Python sees it: settings, pools, tasks and futures."""

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import _mw_cpu as mw
from ctrl_c import interruptible
from pcf_reference import random_pcf_arrays, reference_value, tensor_of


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


def _gpu_count():
    if BUILD_TYPE == "CPU":
        return 0
    try:
        return mw.get_ngpus()
    except RuntimeError:  # no driver
        return 0


@pytest.fixture
def default_settings():
    """Puts back the values at load of the settings a test changes."""
    yield
    mw.set_block_dim(1, 32)
    mw.set_min_block_side(0)
    mw.set_cuda_threshold(500)
    mw.force_cpu(False)
    mw.set_device_verbose(False)


# Edge values of the settings that only the GPU path reads. Each row is applied
# after set_cuda_threshold(0), so that every distance matrix reaches the GPU
# threshold unless the row itself moves it.
GPU_ONLY_EDGES = {
    "block 0 x 0": [(mw.set_block_dim, 0, 0)],
    "block 1 x 32": [(mw.set_block_dim, 1, 32)],
    "block of (2**32 - 1)**2 threads": [(mw.set_block_dim, 2**32 - 1, 2**32 - 1)],
    "largest min block side": [(mw.set_min_block_side, 2**64 - 1)],
    "min block side 0": [(mw.set_min_block_side, 0)],
    "threshold 0": [],
    "largest threshold": [(mw.set_cuda_threshold, 2**64 - 1)],
    "force_cpu on": [(mw.force_cpu, True)],
    "force_cpu off": [(mw.force_cpu, False)],
}


@pytest.mark.parametrize("verbose", [True, False])
@pytest.mark.parametrize("edge", list(GPU_ONLY_EDGES))
def test_gpu_only_settings_at_edge_values_leave_cpu_results_unchanged(default_settings, capfd, edge, verbose):
    # A GPU build given a GPU would run there (and refuse a block with an
    # extent of 0); without one, every value leaves the work on the CPU.
    if _gpu_count():
        pytest.skip("this process has a GPU to compute on")
    arrays = random_pcf_arrays(np.random.default_rng(8), 5)
    tensor = tensor_of(arrays, np.float64)
    expected = np.array([[reference_value(a, b, lambda x, y: np.abs(x - y)) for b in arrays] for a in arrays])
    mw.set_cuda_threshold(0)
    for setter, *values in GPU_ONLY_EDGES[edge]:
        setter(*values)
    mw.set_device_verbose(verbose)
    capfd.readouterr()
    task, matrix = mw.Distance_f64_f64.pdist_l1(tensor)
    assert task.wait_for(60000)
    np.testing.assert_allclose(matrix.to_dense(), expected, rtol=1e-12, atol=1e-12)
    assert capfd.readouterr().out == ("Integral computation on CPU(s)\n" if verbose else "")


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


# A reduction whose native function is a slow Python (ctypes) callback.
CALLBACK_SETUP = """
import ctypes, os, signal, sys, threading, time
import numpy as np
import _mw_cpu as mw
proto = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double, ctypes.c_double, ctypes.c_double)
def slow_add(left, right, f, g):
    time.sleep(0.0002)
    return f + g
callback = proto(slow_add)
address = ctypes.cast(callback, ctypes.c_void_p).value
pcfs = [mw.Pcf_f64_f64(np.array([[0.0, float(i)], [1.0 + i, 0.0]])) for i in range(64)]
def reduce_once():
    got = np.asarray(mw.Backend_f64_f64.parallel_reduce(pcfs, address))[0, 1]
    assert got == sum(range(64)), got
"""


def test_limit_cpus_lets_running_python_callbacks_finish():
    # A reduction whose native function is a Python callback needs the
    # interpreter on the pool's workers; resizing the pool meanwhile must wait
    # for it without holding the interpreter from it.
    setup = {}
    exec(CALLBACK_SETUP, setup)
    done = []

    def reduce():
        setup["reduce_once"]()
        done.append(True)

    worker = threading.Thread(target=reduce)
    worker.start()
    time.sleep(0.02)
    mw.limit_cpus(3)
    worker.join(60)
    assert not worker.is_alive()
    assert done == [True]
    mw.limit_cpus(os.cpu_count() or 1)


# ---------------------------------------------------------------------------
# Hangs, crashes and exits run in a fresh interpreter with a time limit.



def run_script(code, timeout=120):
    """Runs code in a fresh interpreter; a hang fails the test through the time limit."""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    return out.returncode, out.stdout, out.stderr


def assert_clean_exit(code, timeout=120):
    rc, stdout, stderr = run_script(code, timeout)
    assert rc == 0, stderr
    for sign in ("terminate called", "FATAL", "Aborted", "Segmentation"):
        assert sign not in stderr
    return stdout


@pytest.mark.parametrize("order", ["last first", "first first"])
def test_deleting_tasks_queued_behind_blocked_workers_returns_at_once(order):
    # Every worker waits on a gate; the extra task is still queued and never
    # begins, so deleting it must not wait for a worker.
    out = assert_clean_exit(
        "import os, _mw_cpu as mw\n"
        "n = os.cpu_count()\n"
        "mw.limit_cpus(n)\n"
        "tasks = [mw._create_gated_task(1) for _ in range(n + 1)]\n"
        + ("del tasks\n" if order == "last first" else "while tasks: tasks.pop(0)\n")
        + "assert mw._create_gated_task(0).wait_for(10000)\n"
        "print('ok')\n",
        timeout=60,
    )
    assert out.strip() == "ok"


def _slow_summary_task(n_barcodes=32, n_bars=100000):
    rng = np.random.default_rng(1)
    barcode = mw.persistence.Barcode64(np.sort(rng.random((n_bars, 2)), axis=1))
    barcodes = mw.persistence.Barcode64Tensor(mw.Shape([n_barcodes]), barcode)
    out = mw.Pcf64Tensor(mw.Shape([1]))
    return mw.persistence.PersistenceBarcodeSummary64.spawn_barcode_to_stable_rank_task(barcodes, out)


def test_destroying_a_running_task_lets_other_threads_run():
    # Summary tasks do not stop early, so deleting one waits for its whole run;
    # a thread that needs the interpreter keeps going meanwhile.
    mw.limit_cpus(1)
    try:
        task = _slow_summary_task()
        ticks = [0]
        running = threading.Event()
        stop = threading.Event()

        def ticker():
            running.set()
            while not stop.is_set():
                ticks[0] += 1
                time.sleep(0.001)

        thread = threading.Thread(target=ticker)
        thread.start()
        running.wait()
        time.sleep(0.02)
        before = ticks[0]
        start = time.monotonic()
        del task
        elapsed = time.monotonic() - start
        during = ticks[0] - before
        stop.set()
        thread.join()
        if elapsed < 0.1:
            pytest.skip("the task ended before it was deleted")
        assert during >= 20, (during, elapsed)
    finally:
        mw.limit_cpus(os.cpu_count() or 1)


INTERRUPT_AFTER = """
sent = [None]
def interrupt(delay):
    time.sleep(delay)
    sent[0] = time.monotonic()
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt, args=(0.3,), daemon=True).start()
"""


def interrupted_run(setup, call, after):
    """Runs setup, then call with Ctrl-C sent 0.3 s in, then after, in a fresh interpreter. Checks that
    call raised KeyboardInterrupt within 2 s of the signal; returns the lines that after printed."""
    out = assert_clean_exit(
        interruptible(setup) + INTERRUPT_AFTER + "try:\n"
        "    " + call + "\n"
        "    print('not interrupted')\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', time.monotonic() - sent[0])\n" + after,
        timeout=60,
    )
    lines = out.split("\n")
    assert lines[0].startswith("interrupted"), out
    assert float(lines[0].split()[1]) < 2.0
    return lines[1:]


def test_ctrl_c_ends_wait_for_and_requests_the_stop():
    after = interrupted_run(
        "import os, signal, threading, time, _mw_cpu as mw\nt = mw._create_gated_task(1)\n",
        "t.wait_for(600000)",
        "print(t.wait_for(10000))\n",
    )
    assert after[0] == "True"  # the stop was requested, so the run ended


def test_ctrl_c_ends_limit_cpus_and_keeps_the_pool():
    after = interrupted_run(
        "import os, signal, threading, time, _mw_cpu as mw\nmw.limit_cpus(2)\nt = mw._create_gated_task(1)\n",
        "mw.limit_cpus(3)",
        "t.advance()\n"
        "print(t.wait_for(10000), mw._create_gated_task(0).wait_for(10000))\n"
        "mw.limit_cpus(3)\n"
        "print('resized')\n",
    )
    assert after[:2] == ["True True", "resized"]


def test_ctrl_c_ends_a_long_reduction():
    # Every PCF has the same 200 breakpoints, so each step of the reduction is
    # short, while the whole reduction with its slow callback takes many seconds.
    after = interrupted_run(
        CALLBACK_SETUP + "mw.limit_cpus(2)\n"
        "times = np.arange(200.0)\n"
        "many = [mw.Pcf_f64_f64(np.column_stack([times, np.full(200, float(i))])) for i in range(640)]\n",
        "mw.Backend_f64_f64.parallel_reduce(many, address)",
        "reduce_once()\nprint('reduced again')\n",
    )
    assert after[0] == "reduced again"


def test_limit_cpus_in_a_loop_beside_reductions_with_callbacks():
    # Reductions whose callbacks need the interpreter run in two threads while
    # the pool is resized over and over.
    out = assert_clean_exit(
        CALLBACK_SETUP + "stop = False\n"
        "def work():\n"
        "    while not stop:\n"
        "        reduce_once()\n"
        "threads = [threading.Thread(target=work) for _ in range(2)]\n"
        "for th in threads: th.start()\n"
        "for i in range(40):\n"
        "    mw.limit_cpus(1 + i % 4)\n"
        "stop = True\n"
        "for th in threads: th.join()\n"
        "print('ok')\n",
        timeout=120,
    )
    assert out.strip() == "ok"


CPU_BOUND = min(64 * (os.cpu_count() or 1), 2048)


def test_worker_bound_is_documented_and_refused_before_the_pool_changes():
    assert f"between 1 and {CPU_BOUND}" in mw.limit_cpus.__doc__
    refused = [CPU_BOUND + 1, 2**31 - 2, 10**6, 2**64 - 1]
    out = assert_clean_exit(
        "import _mw_cpu as mw\n"
        "mw.limit_cpus(2)\n"
        f"for n in {refused}:\n"
        "    try:\n"
        "        mw.limit_cpus(n)\n"
        "        print('accepted')\n"
        "    except RuntimeError as e:\n"
        "        print(e)\n"
        "t = mw._create_gated_task(1)\n"
        "t.advance()\n"
        "print(t.wait_for(10000))\n",
        timeout=60,
    )
    expected = [f"A CPU pool can have at most {CPU_BOUND} workers (got {n})." for n in refused]
    assert out.strip().split("\n") == expected + ["True"]


def test_largest_pool_runs_work_and_exits_cleanly():
    out = assert_clean_exit(
        "import numpy as np, _mw_cpu as mw\n"
        f"mw.limit_cpus({CPU_BOUND})\n"
        "pcfs = mw.Pcf64Tensor(mw.Shape([300]))\n"
        "for i in range(300):\n"
        "    pcfs._set_element([i], mw.Pcf_f64_f64(np.array([[0.0, float(i)], [1.0, 0.0]])))\n"
        "task, matrix = mw.Distance_f64_f64.pdist_l1(pcfs)\n"
        "assert task.wait_for(60000)\n"
        "print(matrix.to_dense()[0, 299])\n",
        timeout=120,
    )
    assert out.split() == ["299.0"]


def test_pool_workers_cannot_resize_start_or_wait():
    # A callback on a pool worker that waited for the pool would wait for itself.
    out = assert_clean_exit(
        CALLBACK_SETUP + "import json\n"
        "outside = mw._create_gated_task(1)\n"
        "calls = {\n"
        "    'limit_cpus': lambda: mw.limit_cpus(2),\n"
        "    'start': lambda: mw._create_gated_task(0),\n"
        "    'wait': lambda: outside.wait_for(100),\n"
        "    'reduce': lambda: mw.Backend_f64_f64.parallel_reduce(pcfs[:2], address),\n"
        "}\n"
        "messages = {}\n"
        "def on_worker(left, right, f, g):\n"
        "    for name, call in calls.items():\n"
        "        if name not in messages:\n"
        "            try:\n"
        "                call()\n"
        "                messages[name] = 'no error'\n"
        "            except RuntimeError as e:\n"
        "                messages[name] = str(e)\n"
        "    return f + g\n"
        "checking = proto(on_worker)\n"
        "mw.Backend_f64_f64.parallel_reduce(pcfs[:2], ctypes.cast(checking, ctypes.c_void_p).value)\n"
        "outside.advance()\n"
        "print(json.dumps([messages, outside.wait_for(10000)]))\n",
        timeout=60,
    )
    messages, finished = json.loads(out)
    assert messages == {
        "limit_cpus": "limit_cpus cannot run on a CPU pool worker: it would wait for its own work.",
        "start": "A task cannot be started on a CPU pool worker: its run could wait for that worker.",
        "wait": "A task cannot be waited for on a CPU pool worker: its run could need that worker.",
        "reduce": "A CPU pool worker cannot submit work to the pool: it could wait for itself.",
    }
    assert finished


EXIT_SCENARIOS = {
    # Daemon threads whose reductions call back into Python on the pool.
    "parallel_reduce with a callback": CALLBACK_SETUP + "def loop():\n"
    "    while True:\n"
    "        reduce_once()\n"
    "for _ in range(2):\n"
    "    threading.Thread(target=loop, daemon=True).start()\n",
    # Daemon threads waiting on a task that never ends.
    "wait_for": "import threading, _mw_cpu as mw\n"
    "def loop():\n"
    "    t = mw._create_gated_task(1)\n"
    "    while not t.wait_for(5):\n"
    "        pass\n"
    "for _ in range(3):\n"
    "    threading.Thread(target=loop, daemon=True).start()\n",
    # A daemon thread resizing a pool that a gated task keeps busy.
    "limit_cpus": "import threading, _mw_cpu as mw\n"
    "t = mw._create_gated_task(1)\n"
    "threading.Thread(target=lambda: mw.limit_cpus(2), daemon=True).start()\n",
    # Daemon threads deleting running tasks.
    "deleting tasks": "import threading, numpy as np, _mw_cpu as mw\n"
    "P = mw.persistence\n"
    "barcodes = P.Barcode64Tensor(mw.Shape([8]))\n"
    "for i in range(8):\n"
    "    barcodes._set_element([i], P.Barcode64(np.sort(np.random.random((20000, 2)), axis=1)))\n"
    "def loop():\n"
    "    while True:\n"
    "        out = mw.Pcf64Tensor(mw.Shape([1]))\n"
    "        t = P.PersistenceBarcodeSummary64.spawn_barcode_to_stable_rank_task(barcodes, out)\n"
    "        del t\n"
    "for _ in range(2):\n"
    "    threading.Thread(target=loop, daemon=True).start()\n",
}


@pytest.mark.parametrize("scenario", list(EXIT_SCENARIOS))
def test_interpreter_exit_with_daemon_threads_inside_module_calls(scenario):
    for _ in range(3):
        assert_clean_exit(EXIT_SCENARIOS[scenario] + "import time\ntime.sleep(0.3)\nprint('exiting')\n", timeout=60)


# Each round starts a task that runs until stopped and polls it as the README
# does; the parent interrupts at a random moment. A KeyboardInterrupt raised
# outside wait_for would leave the task running: the wait after it would then
# time out. The child's timed waits wake up to 2 ms late, as on a machine whose
# cores the task keeps busy: a wait's last slice then ends after its deadline.
POLLING_LOOP = r"""
import ctypes, sys
import _mw_cpu as mw
ctypes.CDLL(None).prctl(29, 2_000_000)  # PR_SET_TIMERSLACK, in nanoseconds
for _ in range(int(sys.argv[1])):
    task = mw._create_gated_task(1)
    print("polling", flush=True)
    try:
        while not task.wait_for(100):
            pass
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", task.wait_for(5000), flush=True)
"""


def test_ctrl_c_in_the_polling_loop_stops_the_task():
    rounds = 12
    child = subprocess.Popen([sys.executable, "-c", interruptible(POLLING_LOOP), str(rounds)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    watchdog = threading.Timer(120, child.kill)  # a hung child ends the reads below
    watchdog.start()
    delays = []
    results = []
    try:
        for _ in range(rounds):
            assert child.stdout.readline() == "polling\n", child.stderr.read()
            delays.append(random.uniform(0.02, 0.6))
            time.sleep(delays[-1])
            os.kill(child.pid, signal.SIGINT)
            results.append(child.stdout.readline().strip())
        child.wait(timeout=60)
    finally:
        watchdog.cancel()
        child.kill()
    assert results == ["interrupted True"] * rounds, list(zip(delays, results))
    assert child.returncode == 0
