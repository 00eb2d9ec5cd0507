"""The process's exit while the library is at work, and processes forked after
the library has run.

Every case runs in a fresh interpreter with a time limit: a crash shows as the
child's exit status, a hang as the limit running out (its whole process group
is then killed, so that a forked process that hung does not outlive the test).
"""

import mmap
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

# Spins while the first byte of the file named by argv[1] is 1.
SPINNER = r"""
import mmap, sys, time
with open(sys.argv[1], "r+b") as f:
    flag = mmap.mmap(f.fileno(), 1)
while flag[0] != 2:
    if flag[0] == 1:
        while flag[0] == 1:
            pass
    time.sleep(0.001)
"""

CPUS = len(os.sched_getaffinity(0))
EXITING = "The interpreter is exiting: no new work is run, and work in flight is stopped."
FORKED_RUN = (
    "This task's run was in flight when the process forked: it belongs to the parent process, "
    "which alone can wait for it."
)
CRASH_SIGNS = ("terminate called", "pure virtual", "double free", "free(): invalid", "Segmentation", "Aborted")


def kill_group(child):
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run_bounded(code, timeout):
    """Runs code in a fresh interpreter of its own process group. Returns its exit
    status, stdout and stderr; fails the test if it has not ended within timeout."""
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, start_new_session=True)
    try:
        stdout, stderr = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        kill_group(child)
        stdout, stderr = child.communicate()
        pytest.fail(f"no exit within {timeout} s; stdout:\n{stdout}\nstderr:\n{stderr[-2000:]}")
    finally:
        kill_group(child)  # a forked process left behind
    return child.returncode, stdout, stderr


def assert_clean_exit(rc, stderr):
    assert rc == 0, stderr[-2000:]
    for sign in CRASH_SIGNS:
        assert sign not in stderr, stderr[-2000:]


# ---------------------------------------------------------------------------
# Exits on a busy machine.
#
# The faults at exit are races between the exiting main thread, which tears the
# thread library down, and the pool's threads, still inside a run. On an idle
# machine the pool keeps pace and most exits pass; on a busy one its threads lag
# far behind. The child waits at its last line until the parent has every CPU
# spinning, then drops its own threads (all but those marked to keep pace) to
# the idle scheduling class and lets the main thread end.

EXIT_HARNESS = r"""
import os, sys, threading, time
import numpy as np
import _mw_cpu as mw
_keeping_pace = {threading.get_native_id()}
def keep_pace():
    _keeping_pace.add(threading.get_native_id())
def wait_for_the_busy_machine():
    print("ready", flush=True)
    sys.stdin.readline()
    for tid in map(int, os.listdir("/proc/self/task")):
        if tid not in _keeping_pace:
            try:
                os.sched_setscheduler(tid, os.SCHED_IDLE, os.sched_param(0))
            except OSError:
                pass  # a thread that has ended
"""


class BusyMachine:
    """One spinning process per CPU, spinning while switched on."""

    def __init__(self, folder):
        path = folder / "spin"
        path.write_bytes(b"\0")
        with open(path, "r+b") as f:
            self._flag = mmap.mmap(f.fileno(), 1)
        self._spinners = [subprocess.Popen([sys.executable, "-c", SPINNER, str(path)]) for _ in range(CPUS)]

    def spin(self, on):
        self._flag[0] = 1 if on else 0

    def close(self):
        self._flag[0] = 2
        for spinner in self._spinners:
            try:
                spinner.wait(10)
            except subprocess.TimeoutExpired:
                spinner.kill()
                spinner.wait()

    def exits(self, script, rounds, spin_for):
        """Runs script (after EXIT_HARNESS) `rounds` times, one child after the other; the
        machine spins from just before each child's last line for spin_for seconds.
        Returns the failed exits as (status, end of stderr)."""
        failures = []
        for _ in range(rounds):
            child = subprocess.Popen([sys.executable, "-c", EXIT_HARNESS + script], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     start_new_session=True)
            watchdog = threading.Timer(120, kill_group, (child,))  # a child that hangs ends the reads
            watchdog.start()
            try:
                line = child.stdout.readline()
                assert line == "ready\n", (line, child.communicate())
                self.spin(True)
                time.sleep(0.01)  # the spinners poll their flag every millisecond
                child.stdin.write("exit\n")
                child.stdin.flush()
                time.sleep(spin_for)
                self.spin(False)
                try:
                    _, stderr = child.communicate(timeout=60)
                except subprocess.TimeoutExpired:
                    kill_group(child)
                    _, stderr = child.communicate()
                    failures.append(("hung", stderr[-300:]))
                    continue
                if child.returncode != 0 or any(sign in stderr for sign in CRASH_SIGNS):
                    failures.append((child.returncode, stderr[-300:]))
            finally:
                self.spin(False)
                watchdog.cancel()
                kill_group(child)
                child.wait()
        return failures


@pytest.fixture(scope="module")
def busy_machine(tmp_path_factory):
    machine = BusyMachine(tmp_path_factory.mktemp("busy"))
    yield machine
    machine.close()


# A daemon thread sums long PCFs over and over; the main thread ends while a sum
# runs on the pool.
AVERAGING_AT_EXIT = r"""
rng = np.random.default_rng(0)
def pcf():
    times = np.concatenate([[0.0], np.cumsum(rng.uniform(0.01, 1.0, 1999))])
    values = rng.uniform(-1.0, 1.0, 2000)
    values[-1] = 0.0
    return mw.Pcf_f64_f64(np.column_stack([times, values]))
fs = [pcf() for _ in range(64)]
def average_for_good():
    try:
        while True:
            mw.Backend_f64_f64.average(fs * 40)
    except RuntimeError:
        pass  # refused or stopped by the exit
threading.Thread(target=average_for_good, daemon=True).start()
time.sleep(0.2)
wait_for_the_busy_machine()
"""

# Daemon threads start batch Rips tasks that fail and wait for each to raise; the
# main thread ends while failures unwind on the pool. Only clouds near the end
# hold a NaN, so that each run works a while before it fails.
FAILING_RUNS_AT_EXIT = r"""
P = mw.persistence
rng = np.random.default_rng(0)
clouds = mw.PointCloud64Tensor(mw.Shape([64]))
for i in range(64):
    cloud = rng.random((120, 3))
    if i >= 48 and i % 4 == 0:
        cloud[7, 1] = np.nan
    clouds._set_element([i], mw.ndarray_to_tensor_64(cloud))
def fail_for_good():
    while True:
        out = P.Barcode64Tensor(mw.Shape([1]))
        task = P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(clouds, out, 1, False)
        try:
            while not task.wait_for(100):
                pass
        except ValueError:
            pass
        except RuntimeError:
            return  # refused by the exit
for _ in range(4):
    threading.Thread(target=fail_for_good, daemon=True).start()
time.sleep(0.2)
wait_for_the_busy_machine()
"""

# A daemon thread holds a single-cloud Rips task; others ask for pools of other
# sizes, each resize waiting for that run; the main thread stops the task and
# ends. The resizes start as the main thread stops the task, so that the run
# ends (late, its threads starved) while they still wait for it and the exit is
# under way; they then replace the pool one after the other.
RESIZES_AT_EXIT = r"""
mw.limit_cpus(16)  # as many threads to lag behind on any machine
P = mw.persistence
clouds = mw.PointCloud64Tensor(mw.Shape([1]))
clouds._set_element([0], mw.ndarray_to_tensor_64(np.random.default_rng(0).random((400, 3))))
task = P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(clouds, P.Barcode64Tensor(mw.Shape([1])), 3, False)
def hold():
    keep_pace()
    while not task.wait_for(100):
        pass
resizing = threading.Barrier(5)
def resize(n):
    resizing.wait()
    try:
        mw.limit_cpus(n)
    except RuntimeError:
        pass  # refused by the exit
threading.Thread(target=hold, daemon=True).start()
time.sleep(0.2)
wait_for_the_busy_machine()
for n in range(5, 9):
    threading.Thread(target=resize, args=(n,), daemon=True).start()
resizing.wait()
time.sleep(0.001)  # the resizes are waiting for the run
task.request_stop()
"""


# A GUI or a server quitting: a single-cloud Rips task runs (a cloud large
# enough to spread over the pool), a daemon thread holds it or drops it, and the
# main thread asks for the stop (or lets the drop ask) and ends: the stopped run
# unwinds its parallel loops while the process exits. HOW is set before it.
STOP_THEN_EXIT = r"""
mw.limit_cpus(16)  # as many threads to lag behind on any machine
P = mw.persistence
clouds = mw.PointCloud64Tensor(mw.Shape([1]))
clouds._set_element([0], mw.ndarray_to_tensor_64(np.random.default_rng(0).random((400, 3))))
held = [P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(clouds, P.Barcode64Tensor(mw.Shape([1])), 3, False)]
go, dropping = threading.Event(), threading.Event()
def hold():
    keep_pace()
    if HOW == "drop":
        go.wait()
        dropping.set()
        held.clear()  # destroys the task, which asks for its stop and waits for the run
        return
    while not held[0].wait_for(100):
        pass
threading.Thread(target=hold, daemon=True).start()
time.sleep(0.2)
wait_for_the_busy_machine()
if HOW == "hold":
    held[0].request_stop()
else:
    go.set()
    dropping.wait()
"""


# Enough rounds that a race lost one exit in four shows almost surely; with
# fewer CPUs the pool's threads overlap the exit less often. The spin lasts about
# as long as the main thread takes to reach the library's teardown, so that the
# starved threads wake up during it.
ROUNDS_SCALE = 2 if CPUS < 4 else 1


@pytest.mark.parametrize(
    "script, rounds, spin_for",
    [
        pytest.param(AVERAGING_AT_EXIT, 8 * ROUNDS_SCALE, 0.08, id="a daemon thread inside average"),
        pytest.param(FAILING_RUNS_AT_EXIT, 16 * ROUNDS_SCALE, 0.05, id="runs failing"),
        pytest.param(RESIZES_AT_EXIT, 24 * ROUNDS_SCALE, 0.04, id="resizes waiting for a stopped run"),
        pytest.param("HOW = 'hold'\n" + STOP_THEN_EXIT, 12, 0.5, id="a stop while a thread holds the task"),
        pytest.param("HOW = 'drop'\n" + STOP_THEN_EXIT, 12, 0.5, id="a stop by dropping the task"),
    ],
)
def test_exit_while_the_pool_works_on_a_busy_machine(busy_machine, script, rounds, spin_for):
    failures = busy_machine.exits(script, rounds, spin_for)
    assert not failures, f"{len(failures)} of {rounds} exits failed, as: {failures[:3]}"


# ---------------------------------------------------------------------------
# What the exit does to work: seen from a Python exit handler registered before
# the module is imported, which therefore runs after the module's own.

EXIT_OBSERVED = r"""
import atexit, ctypes, os, sys, threading, time
observations = []
def observe():
    for name, look in observations:
        print(name, look(), flush=True)
atexit.register(observe)
import numpy as np
import _mw_cpu as mw
proto = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double, ctypes.c_double, ctypes.c_double)
def outcome(call):
    try:
        call()
        return "returned"
    except Exception as e:
        return f"{type(e).__name__}: {e}"
"""

NEW_WORK_AT_EXIT = {
    "average": "mw.Backend_f64_f64.average([f, f])",
    "parallel_reduce with a callback": "mw.Backend_f64_f64.parallel_reduce([f, f, f], ADD)",
    "limit_cpus": "mw.limit_cpus(2)",
    "a task": "mw.Distance_f64_f64.pdist_l1(mw.make_from_serial_content_64("
    "np.array([[0.0, 1.0], [1.0, 0.0], [0.0, 2.0], [1.0, 0.0]]), np.array([[0, 2], [2, 4]])))",
}


@pytest.mark.parametrize("work", list(NEW_WORK_AT_EXIT))
def test_work_asked_for_after_the_exit_began_is_refused(work):
    # Each call ran normally before the exit, so only the exit refuses it.
    code = (
        EXIT_OBSERVED
        + "add = proto(lambda left, right, f, g: f + g)\n"
        "ADD = ctypes.cast(add, ctypes.c_void_p).value\n"
        "f = mw.Pcf_f64_f64(np.array([[0.0, 1.0], [1.0, 0.0]]))\n"
        f"call = lambda: {NEW_WORK_AT_EXIT[work]}\n"
        "print('before the exit', outcome(call), flush=True)\n"
        "observations.append(('after', lambda: outcome(call)))\n"
    )
    rc, stdout, stderr = run_bounded(code, timeout=60)
    assert stdout.splitlines() == ["before the exit returned", f"after RuntimeError: {EXITING}"], stderr[-2000:]
    assert_clean_exit(rc, stderr)


# Work in flight as the main thread ends. A daemon thread reports how its blocking
# call ended; the exit handler waits a few seconds for that report.
REPORT_FROM_A_DAEMON = r"""
reported = threading.Event()
report = ["no report"]
def blocking_call_for_good(call):
    try:
        while True:
            call()
    except RuntimeError as e:
        report[0] = f"RuntimeError: {e}"
    reported.set()
observations.append(("daemon", lambda: (reported.wait(5), report[0])[1]))
"""

IN_FLIGHT_AT_EXIT = {
    # Sums that each take a good part of a second.
    "average": r"""
rng = np.random.default_rng(0)
def pcf():
    times = np.concatenate([[0.0], np.cumsum(rng.uniform(0.01, 1.0, 1999))])
    return mw.Pcf_f64_f64(np.column_stack([times, np.append(rng.uniform(-1.0, 1.0, 1999), 0.0)]))
fs = [pcf() for _ in range(64)]
call = lambda: mw.Backend_f64_f64.average(fs * 40)
threading.Thread(target=blocking_call_for_good, args=(call,), daemon=True).start()
time.sleep(0.5)
""",
    # One fold whose Python callback makes it last about 40 s, on two workers
    # whatever the machine (the callback's time is almost all sleep).
    "parallel_reduce with a callback": r"""
folding = threading.Event()
def slow_add(left, right, f, g):
    folding.set()
    time.sleep(0.002)
    return f + g
add = proto(slow_add)
ADD = ctypes.cast(add, ctypes.c_void_p).value
mw.limit_cpus(2)
times = np.arange(200.0)
many = [mw.Pcf_f64_f64(np.column_stack([times, np.full(200, float(i))])) for i in range(200)]
call = lambda: mw.Backend_f64_f64.parallel_reduce(many, ADD)
threading.Thread(target=blocking_call_for_good, args=(call,), daemon=True).start()
assert folding.wait(30)
time.sleep(0.5)
""",
}


@pytest.mark.parametrize("call", list(IN_FLIGHT_AT_EXIT))
def test_a_blocking_call_in_flight_at_exit_is_stopped(call):
    # The call raises (never hands back a partial result) and the exit does not
    # wait for the rest of its work.
    code = (
        EXIT_OBSERVED
        + REPORT_FROM_A_DAEMON
        + IN_FLIGHT_AT_EXIT[call]
        + "print('main thread ends', time.monotonic(), flush=True)\n"
    )
    rc, stdout, stderr = run_bounded(code, timeout=30)
    ended = time.monotonic()
    lines = stdout.splitlines()
    assert len(lines) == 2 and lines[0].startswith("main thread ends "), (stdout, stderr[-2000:])
    assert ended - float(lines[0].split()[-1]) < 10
    assert lines[1] == f"daemon RuntimeError: {EXITING}", stderr[-2000:]
    assert_clean_exit(rc, stderr)


def test_a_task_running_at_exit_is_stopped():
    code = (
        EXIT_OBSERVED + "task = mw._create_gated_task(1)\n"
        "print('running', not task.wait_for(50), flush=True)\n"
        "observations.append(('stopped', lambda: task.wait_for(5000)))\n"
    )
    rc, stdout, stderr = run_bounded(code, timeout=60)
    assert stdout.splitlines() == ["running True", "stopped True"], stderr[-2000:]
    assert_clean_exit(rc, stderr)


# ---------------------------------------------------------------------------
# Forked processes. The process that forks has used every kind of entry point
# first; its child (and the child's child) must compute the same numbers
# through each, and the forking process must go on as before.
#
# The PCFs and clouds have integer breakpoints, values and coordinates, so that
# every sum is exact and no result depends on how the pool splits the work.

FORK_SETUP = r"""
import ctypes, os, sys, time, warnings
import numpy as np
import _mw_cpu as mw
warnings.filterwarnings("ignore", message=r".*use of fork\(\) may lead to deadlocks", category=DeprecationWarning)
P = mw.persistence
proto = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double, ctypes.c_double, ctypes.c_double)
add = proto(lambda left, right, f, g: f + g)
ADD = ctypes.cast(add, ctypes.c_void_p).value

def breakpoints(seed, count=40):
    rng = np.random.default_rng(seed)
    arrays = []
    for _ in range(count):
        k = int(rng.integers(2, 30))
        times = np.concatenate([[0], np.cumsum(rng.integers(1, 5, k - 1))])
        values = rng.integers(-9, 10, k)
        values[-1] = 0
        arrays.append(np.column_stack([times, values]).astype(np.float64))
    return arrays

def finish(task):
    assert task.wait_for(60000)

def distances(seed):
    arrays = breakpoints(seed)
    stops = np.cumsum([len(a) for a in arrays])
    enumeration = np.column_stack([stops - [len(a) for a in arrays], stops]).astype(np.int64)
    task, matrix = mw.Distance_f64_f64.pdist_l1(mw.make_from_serial_content_64(np.concatenate(arrays), enumeration))
    finish(task)
    return matrix.to_dense().tolist()

def compute():
    pcfs = [mw.Pcf_f64_f64(a) for a in breakpoints(1)]
    out = {
        "average": np.asarray(mw.Backend_f64_f64.average(pcfs)).tolist(),
        "parallel_reduce": np.asarray(mw.Backend_f64_f64.parallel_reduce(pcfs, ADD)).tolist(),
        "pdist_l1": distances(2),
    }
    rng = np.random.default_rng(3)
    clouds = mw.PointCloud64Tensor(mw.Shape([4]))
    for i in range(4):
        clouds._set_element([i], mw.ndarray_to_tensor_64(rng.integers(0, 40, (60, 3)).astype(np.float64)))
    bars = P.Barcode64Tensor(mw.Shape([1]))
    finish(P.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(clouds, bars, 1, False))
    out["rips"] = [[np.asarray(bars._get_element([i, d])).tolist() for d in range(2)] for i in range(4)]
    mw.seed(77)
    sample = mw.PointCloud64Tensor(mw.Shape([3]))
    mw.point_process.Poisson64.sample_poisson(sample, 2, 20.0, [0.0, 0.0], [1.0, 1.0])
    out["poisson"] = [np.asarray(sample._get_element([i])).tolist() for i in range(3)]
    gated = mw._create_gated_task(1)
    gated.advance()
    out["gated task"] = gated.wait_for(60000)
    return out

def check(expected, who):
    got = compute()
    differ = [key for key in expected if got[key] != expected[key]]
    print(who, "differs in " + ", ".join(differ) if differ else "same", flush=True)

def reap(pid, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return f"exit {os.waitstatus_to_exitcode(status)}"
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"

def fork():
    sys.stdout.flush()
    return os.fork()

expected = compute()
"""

CHILD_FIRST = {
    "nothing": "",
    "limit_cpus(1)": "mw.limit_cpus(1)",
    "limit_cpus(3)": "mw.limit_cpus(3)",
    "the other settings": "mw.set_parallel_eval_threshold(0)\n"
    "mw.set_block_dim(2, 16)\n"
    "mw.set_min_block_side(4)\n"
    "mw.set_cuda_threshold(2**64 - 1)\n"
    "mw.force_cpu(True)\n"
    "mw.set_device_verbose(False)\n"
    "mw.seed(5)",
}


@pytest.mark.parametrize(
    "first, leave",
    [
        ("nothing", "os._exit(0)"),
        ("nothing", "sys.exit(0)"),
        ("limit_cpus(1)", "os._exit(0)"),
        ("limit_cpus(3)", "sys.exit(0)"),
        ("the other settings", "os._exit(0)"),
    ],
)
def test_a_forked_child_computes_what_its_parent_computes(first, leave):
    code = (
        FORK_SETUP + "pid = fork()\n"
        "if pid == 0:\n"
        + "".join(f"    {line}\n" for line in CHILD_FIRST[first].splitlines())
        + "    check(expected, 'child')\n"
        f"    {leave}\n"
        "print('child', reap(pid, 20), flush=True)\n"
        "check(expected, 'parent')\n"
    )
    rc, stdout, stderr = run_bounded(code, timeout=90)
    assert stdout.splitlines() == ["child same", "child exit 0", "parent same"], stderr[-2000:]
    assert_clean_exit(rc, stderr)


def test_a_grandchild_computes_too():
    code = (
        FORK_SETUP + "pid = fork()\n"
        "if pid == 0:\n"
        "    grandchild = fork()\n"
        "    if grandchild == 0:\n"
        "        check(expected, 'grandchild')\n"
        "        os._exit(0)\n"
        "    print('grandchild', reap(grandchild, 20), flush=True)\n"
        "    check(expected, 'child')\n"
        "    os._exit(0)\n"
        "print('child', reap(pid, 40), flush=True)\n"
        "check(expected, 'parent')\n"
    )
    rc, stdout, stderr = run_bounded(code, timeout=120)
    assert stdout.splitlines() == ["grandchild same", "grandchild exit 0", "child same", "child exit 0",
                                   "parent same"], stderr[-2000:]
    assert_clean_exit(rc, stderr)


def test_a_fork_pool_maps_distance_matrices():
    code = FORK_SETUP + (
        "import multiprocessing\n"
        "seeds = list(range(2 * max(os.cpu_count() or 1, 2)))\n"
        "reference = [distances(s) for s in seeds]\n"
        "with multiprocessing.get_context('fork').Pool(2) as pool:\n"
        "    try:\n"
        "        mapped = pool.map_async(distances, seeds).get(30)\n"
        "        print('pool', 'same' if mapped == reference else 'differs', flush=True)\n"
        "    except multiprocessing.TimeoutError:\n"
        "        print('pool hung', flush=True)\n"
        "print('parent', 'same' if [distances(s) for s in seeds] == reference else 'differs', flush=True)\n"
    )
    rc, stdout, stderr = run_bounded(code, timeout=90)
    assert stdout.splitlines() == ["pool same", "parent same"], stderr[-2000:]
    assert_clean_exit(rc, stderr)


def test_a_task_running_at_the_fork_belongs_to_the_parent():
    # In the child the run does not exist: waiting for it raises at once, and
    # dropping it or exiting does not wait for it either.
    code = FORK_SETUP + (
        "running = mw._create_gated_task(1)\n"
        "assert not running.wait_for(50)\n"
        "pid = fork()\n"
        "if pid == 0:\n"
        "    start = time.monotonic()\n"
        "    try:\n"
        "        print('wait_for returned', running.wait_for(5000), flush=True)\n"
        "    except RuntimeError as e:\n"
        "        print('wait_for RuntimeError:', e, flush=True)\n"
        "    print('at once' if time.monotonic() - start < 2 else 'late', flush=True)\n"
        "    start = time.monotonic()\n"
        "    del running\n"
        "    print('dropped', 'at once' if time.monotonic() - start < 2 else 'late', flush=True)\n"
        "    check(expected, 'child')\n"
        "    print('child exits', time.monotonic(), flush=True)\n"
        "    sys.exit(0)\n"
        "print('child', reap(pid, 20), flush=True)\n"
        "reaped = time.monotonic()\n"
        "running.advance()\n"
        "print('parent task', running.wait_for(10000), flush=True)\n"
        "check(expected, 'parent')\n"
        "print('reaped', reaped, flush=True)\n"
    )
    rc, stdout, stderr = run_bounded(code, timeout=90)
    lines = stdout.splitlines()
    assert lines[:4] == [f"wait_for RuntimeError: {FORKED_RUN}", "at once", "dropped at once", "child same"], (
        stdout, stderr[-2000:])
    assert len(lines) == 9 and lines[4].startswith("child exits ") and lines[8].startswith("reaped "), stdout
    assert lines[5:8] == ["child exit 0", "parent task True", "parent same"], stderr[-2000:]
    assert float(lines[8].split()[1]) - float(lines[4].split()[2]) < 10  # the child's own exit was prompt
    assert_clean_exit(rc, stderr)
