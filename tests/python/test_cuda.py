"""The _mw_cuda12 deliverable as built here: it imports without a GPU or driver,
reports a CUDA build, computes what _mw_cpu computes, carries a kernel image for
each GPU generation, and loads into one process with _mw_cpu. Each module runs
in a fresh interpreter here, where the name it is imported under is its own."""

import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import numpy as np
import pytest

from conftest import environment_with_real_module_names

CUDA_SPEC = importlib.util.find_spec("_mw_cuda12")
pytestmark = pytest.mark.skipif(CUDA_SPEC is None, reason="_mw_cuda12 was not built (no CUDA toolkit found)")

GENERATIONS = ["sm_75", "sm_80", "sm_86", "sm_90"]


def run(script):
    """Runs a script in a fresh interpreter that imports each module under its own name."""
    env = environment_with_real_module_names()
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout


def run_with(module, code):
    """Runs code in a fresh interpreter with `mw` bound to the named module."""
    return run(f"import {module} as mw\n" + textwrap.dedent(code))


def test_module_imports_and_reports_a_cuda_build():
    out = run_with("_mw_cuda12", """
        print(mw._build_type())
        print(mw.limit_gpus.__doc__.splitlines()[0])
        try:
            print("gpus", mw.get_ngpus())
        except RuntimeError as e:
            print("no gpus:", e)
    """).splitlines()
    assert out[0] == "CUDA"
    assert out[1].startswith("limit_gpus(n: ") and out[1].endswith(", /) -> None")
    assert out[2].startswith(("gpus ", "no gpus: "))
    assert out[2] != "no gpus: "  # the runtime's own text


def test_pool_functions_without_a_gpu():
    out = run_with("_mw_cuda12", """
        try:
            n = mw.get_ngpus()
        except RuntimeError:
            n = 0
        if n:
            print("skip")
        for k in (0, 1):
            try:
                mw.limit_gpus(k)
            except RuntimeError as e:
                print(e)
        try:
            mw.limit_gpus(-1)
        except TypeError:
            print("negative refused")
    """).splitlines()
    if out[0] == "skip":
        pytest.skip("this machine has a GPU")
    assert out == [
        "A GPU pool needs at least one worker (got 0).",
        "Requested more CUDA workers than there are GPUs. (requested 1 workers but there are only 0 available",
        "negative refused",
    ]


COMPUTE = """
    import numpy as np
    rng = np.random.default_rng(7)
    def pcfs(dtype, n):
        arrays = []
        for i in range(n):
            k = int(rng.integers(1, 12))
            times = np.concatenate([[0.0], np.cumsum(rng.uniform(0.0, 1.0, k - 1))])
            values = rng.uniform(-2, 3, k)
            values[-1] = 0 if i % 5 else values[-1]  # some integrals reach the largest time
            arrays.append(np.column_stack([times, values]).astype(dtype))
        lengths = np.array([len(a) for a in arrays])
        stops = np.cumsum(lengths)
        enumeration = np.column_stack([stops - lengths, stops]).astype(np.int64)
        make = mw.make_from_serial_content_32 if dtype == np.float32 else mw.make_from_serial_content_64
        return make(np.concatenate(arrays), enumeration)
    mw.set_cuda_threshold(0)
    mw.set_device_verbose(True)
    results = {}
    for name, dtype, d, ip in (("f32", np.float32, mw.Distance_f32_f32, mw.InnerProduct_f32_f32),
                               ("f64", np.float64, mw.Distance_f64_f64, mw.InnerProduct_f64_f64)):
        x, y = pcfs(dtype, 45), pcfs(dtype, 12)
        for key, (task, r) in {"pdist_l1": d.pdist_l1(x), "pdist_lp": d.pdist_lp(x, 2.5),
                               "cdist_l1": d.cdist_l1(x, y), "cdist_lp": d.cdist_lp(x, y, 1.5),
                               "l2": ip.l2(x)}.items():
            assert task.wait_for(60000)
            results[name + "_" + key] = r.to_dense() if hasattr(r, "to_dense") else np.array(r, copy=True)
    np.savez(OUT, **results)
"""


def test_distances_and_kernels_equal_the_cpu_modules(tmp_path):
    computed = {}
    for module in ("_mw_cpu", "_mw_cuda12"):
        path = tmp_path / (module + ".npz")
        out = run_with(module, f"OUT = {str(path)!r}\n" + textwrap.dedent(COMPUTE))
        computed[module] = (dict(np.load(path)), out)
    cpu, cpu_lines = computed["_mw_cpu"]
    cuda, cuda_lines = computed["_mw_cuda12"]
    assert sorted(cpu) == sorted(cuda) and len(cpu) == 10
    for key in cpu:
        assert cpu[key].dtype == cuda[key].dtype, key
        np.testing.assert_array_equal(cpu[key], cuda[key], err_msg=key)
    # Without a GPU the CUDA build computes on the CPU even at threshold 0.
    if gpu_count() == 0:
        assert cuda_lines == cpu_lines
        assert cuda_lines.count("Integral computation on CPU(s)\n") == 4
        assert cuda_lines.count("Kernel computation on CPU(s)\n") == 2


def gpu_count():
    return int(run_with("_mw_cuda12", """
        try:
            print(mw.get_ngpus())
        except RuntimeError:
            print(0)
    """))


def find_cuobjdump():
    found = shutil.which("cuobjdump")
    if found:
        return found
    for base in {sysconfig.get_paths()["purelib"], sysconfig.get_paths()["platlib"]}:
        for candidate in pathlib.Path(base, "nvidia").glob("*/bin/cuobjdump"):
            return str(candidate)
    return None


def test_kernel_image_for_each_generation_and_no_ptx():
    tool = find_cuobjdump()
    if tool is None:
        pytest.skip("cuobjdump is not installed (scripts/setup.sh installs it with a CUDA toolkit)")
    elf = subprocess.run([tool, "--list-elf", CUDA_SPEC.origin], capture_output=True, text=True, timeout=120)
    assert elf.returncode == 0, elf.stderr
    for generation in GENERATIONS:
        assert f".{generation}.cubin" in elf.stdout, (generation, elf.stdout)
    ptx = subprocess.run([tool, "--list-ptx", CUDA_SPEC.origin], capture_output=True, text=True, timeout=120)
    assert ".ptx" not in ptx.stdout
    # Every image carries the six kernel instances as entry points.
    symbols = subprocess.run([tool, "--dump-elf-symbols", CUDA_SPEC.origin], capture_output=True, text=True,
                             timeout=120).stdout
    images = {}
    arch = None
    for line in symbols.splitlines():
        if line.startswith("arch = "):
            arch = line.split("=", 1)[1].strip()
            images[arch] = set()
        elif "ENTRY" in line and "cuda_pcf_block_integrate" in line:
            images[arch].add(line.split()[-1])
    assert sorted(images) == GENERATIONS
    for arch, entries in images.items():
        assert len(entries) == 6, (arch, entries)


def test_links_the_runtime_statically_and_never_the_driver():
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf is not installed")
    out = subprocess.run([readelf, "-d", CUDA_SPEC.origin], capture_output=True, text=True, timeout=60).stdout
    needed = [line for line in out.splitlines() if "(NEEDED)" in line]
    assert needed
    assert not any("libcuda" in line or "libcudart" in line for line in needed), needed


BOTH = """
    import importlib, io
    import numpy as np
    a, b = (importlib.import_module(name) for name in ORDER)
    cpu, cuda = (a, b) if a.__name__ == "_mw_cpu" else (b, a)
    assert (cpu._build_type(), cuda._build_type()) == ("CPU", "CUDA")

    def classes(module):
        for scope in (module, module.persistence, module.point_process):
            for name, obj in vars(scope).items():
                if isinstance(obj, type):
                    yield scope.__name__.partition(".")[2] + "." + name, obj

    # The same classes, each module with its own.
    mine, theirs = dict(classes(cpu)), dict(classes(cuda))
    assert sorted(mine) == sorted(theirs) and len(mine) > 60
    for name, cls in mine.items():
        assert cls is not theirs[name], name
        assert cls.__module__.partition(".")[0] == "_mw_cpu", name
        assert theirs[name].__module__.partition(".")[0] == "_mw_cuda12", name

    def pcfs(mw, n):
        t = mw.Pcf64Tensor(mw.Shape([n]))
        mw.Random_f64_f64.noisy_sin(t, 9, mw.RandomGenerator(17))
        return t

    # Side by side: the same distances from both, computed at the same time.
    runs = {mw: mw.Distance_f64_f64.pdist_l1(pcfs(mw, 40)) for mw in (a, b)}
    clouds = {}
    for mw, (task, _) in runs.items():
        clouds[mw] = mw.PointCloud64Tensor(mw.Shape([2]), mw.ndarray_to_tensor_64(np.random.default_rng(3).random((30, 2))))
        barcodes = mw.persistence.Barcode64Tensor(mw.Shape([1]))
        runs[mw] += (mw.persistence.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(clouds[mw], barcodes, 1, True), barcodes)
    for mw, (task, matrix, rips, barcodes) in runs.items():
        assert task.wait_for(120000) and rips.wait_for(120000)
    (_, da, _, ba), (_, db, _, bb) = runs.values()
    np.testing.assert_array_equal(da.to_dense(), db.to_dense())
    assert da.to_dense().any()
    for k in range(2):
        for d in range(2):
            assert repr(ba._get_element([k, d])) == repr(bb._get_element([k, d]))

    # Each module has its own default generator: draws from one leave the other's where it was.
    def from_default(mw):
        t = mw.Pcf64Tensor(mw.Shape([3]))
        mw.Random_f64_f64.noisy_cos(t, 4)
        return [np.asarray(t._get_element(k)) for k in range(3)]

    a.seed(5)
    b.seed(5)
    first, second, theirs = from_default(a), from_default(a), from_default(b)
    assert not np.array_equal(first[0], second[0])
    for x, y in zip(first, theirs):
        np.testing.assert_array_equal(x, y)

    # Data moves between them through a file record or NumPy.
    record = io.BytesIO()
    b.IoOps.save_pcf64_tensor(pcfs(b, 5), record)
    record.seek(0)
    moved = a.IoOps.load_tensor_from_file(record)
    assert type(moved) is a.Pcf64Tensor and moved.array_equal(pcfs(a, 5))
    numbers = b.ndarray_to_tensor_64(np.arange(6.0))
    assert a.ndarray_to_tensor_64(np.asarray(numbers)).array_equal(a.ndarray_to_tensor_64(np.arange(6.0)))

    # A parameter that takes an array reads the other module's tensor or PCF itself through
    # the buffer protocol: its numbers are copied into a new object of the module called.
    for x, y in ((a, b), (b, a)):
        distances = np.array([[0.0, 2.0], [2.0, 0.0]])
        breakpoints = np.array([[0.0, 2.0], [1.0, 0.0]])
        tensor, pcf = y.ndarray_to_tensor_64(distances), y.Pcf_f64_f64(breakpoints)
        copied_tensor = x.ndarray_to_tensor_64(tensor)
        copied_pcf = x.Pcf_f64_f64(pcf)
        copied_matrix = x.DistanceMatrix_f64.from_dense(tensor)
        assert type(copied_tensor) is x.Float64Tensor and type(copied_pcf) is x.Pcf_f64_f64
        assert type(copied_matrix) is x.DistanceMatrix_f64
        np.asarray(tensor)[0, 1] = np.asarray(tensor)[1, 0] = 7.0  # the source changes, the copies do not
        np.testing.assert_array_equal(np.asarray(copied_tensor), distances)
        np.testing.assert_array_equal(copied_matrix.to_dense(), distances)
        np.testing.assert_array_equal(np.asarray(copied_pcf), breakpoints)

    # Each module refuses the other's objects with a TypeError.
    def refusals(x, y):
        tensor, pcf = pcfs(y, 2), y.Pcf_f64_f64()
        task, _ = y.Distance_f64_f64.pdist_l1(tensor)
        numbers = y.ndarray_to_tensor_64(np.arange(4.0))
        cloud = y.PointCloud64Tensor(y.Shape([1]))
        return [
            (tensor, lambda: x.Distance_f64_f64.pdist_l1(tensor)),
            (tensor, lambda: pcfs(x, 2) + tensor),
            (tensor, lambda: pcfs(x, 2) == tensor),
            (tensor, lambda: x.IoOps.save_pcf64_tensor(tensor, io.BytesIO())),
            (numbers, lambda: x.cast_f64_f32(numbers)),
            (numbers, lambda: x.ndarray_to_tensor_64(np.arange(4.0)).allclose(numbers)),
            (pcf, lambda: x.Pcf64Tensor(x.Shape([2]), pcf)),
            # Called with a tensor of times, which another form would take as an array.
            (numbers, lambda: pcfs(x, 2)(numbers)),
            (pcf, lambda: x.Backend_f64_f64.single_l1_norm(pcf)),
            (y.Shape([2]), lambda: x.Float64Tensor(y.Shape([2]))),
            (y.Shape([2]), lambda: x.Shape([2]) == y.Shape([2])),
            (y.slice_index(0), lambda: x.Float64Tensor(x.Shape([2]))[[y.slice_index(0)]]),
            (y.RandomGenerator(1), lambda: x.Random_f64_f64.noisy_sin(pcfs(x, 1), 3, y.RandomGenerator(1))),
            (cloud, lambda: x.point_process.Poisson64.sample_poisson(cloud, 2, 1.0, 0.0, 1.0)),
            (cloud, lambda: x.persistence.PersistenceRipser64.spawn_ripser_pcloud_euclidean_task(
                cloud, x.persistence.Barcode64Tensor(x.Shape([1])), 1, True)),
            (y.persistence.Barcode64Tensor(y.Shape([1])),
             lambda: x.persistence.PersistenceBarcodeSummary64.spawn_barcode_to_stable_rank_task(
                 y.persistence.Barcode64Tensor(y.Shape([1])), x.Pcf64Tensor(x.Shape([1])))),
            (task, lambda: x.StoppableTask_void.wait_for(task, 0)),
        ]

    # 1 once call, made in module x with an object of the other module's class cls, is refused.
    def refused(x, cls, call):
        expected = (f"{cls.__module__}.{cls.__qualname__} cannot be used by another module: the objects of "
                    "_mw_cpu and _mw_cuda12 do not mix (move data between them through NumPy or IoOps).")
        try:
            call()
        except TypeError as e:
            assert str(e) == expected, (str(e), expected)
            return 1
        raise AssertionError(f"{x.__name__} took a {cls.__module__}.{cls.__qualname__}")

    count = 0
    for x, y in ((a, b), (b, a)):
        for obj, call in refusals(x, y):
            count += refused(x, type(obj), call)

        # A class derived from the one expected gets the usual message for a wrong argument.
        try:
            x.StoppableTask_void.work_total(y._GatedTask(0))
        except TypeError as e:
            assert f"(self: {x.__name__}.StoppableTask_void)" in str(e) and f"<{y.__name__}._GatedTask" in str(e)
        else:
            raise AssertionError(f"{x.__name__} took a {y.__name__}._GatedTask")

    # == and != refuse the other module's twin of an object of every class: a class
    # with no equality of its own compares by identity and an enumeration only with
    # its own class, so either would call the two unequal. Within one module they
    # compare as before.
    for mw in (a, b):
        for name, cls in classes(mw):
            assert cls.__eq__ is not object.__eq__, name

    def samples(mw):
        P = mw.persistence
        task, matrix = mw.Distance_f64_f64.pdist_l1(pcfs(mw, 3))
        assert task.wait_for(60000)
        bars = P.Barcode64(np.array([[0.0, 1.0], [0.5, 2.0]]))
        return [
            mw.Pcf_f64_f64(np.array([[0.0, 1.0], [1.0, 0.0]])), mw.Pcf_f32_f32(), mw.Pcf_i32_i32(), mw.Pcf_i64_i64(),
            bars, P.Barcode32(np.array([[0.0, 1.0]], dtype=np.float32)), matrix,
            mw.DistanceMatrix_f32.from_dense(np.zeros((2, 2), dtype=np.float32)),
            mw.SymmetricMatrix_f64.from_dense(np.eye(2)), mw.Rectangle_f64_f64(), mw.Rectangle_i32_i32(),
            mw.Shape([2]), mw.FutureStatus.ready, mw.RandomGenerator(1), task, mw.Future_void(), mw.slice_index(0),
            pcfs(mw, 2), mw.ndarray_to_tensor_64(np.arange(3.0)), mw._GatedTask(1), mw._create_gated_task(0),
        ]

    theirs_of = {mw: samples(mw) for mw in (a, b)}

    def tasks(mw):
        return [o for o in theirs_of[mw] if isinstance(o, mw.StoppableTask_void)]  # a task, then two gated ones

    equalities = 0
    for x, y in ((a, b), (b, a)):
        for mine, other in zip(theirs_of[x], theirs_of[y]):
            assert type(mine).__qualname__ == type(other).__qualname__
            equalities += refused(x, type(other), lambda: mine == other)
            equalities += refused(x, type(other), lambda: mine != other)
            if not type(mine).__name__.endswith("Tensor"):  # a tensor's == is element-wise
                assert (mine == mine) is True and (mine != mine) is False
        # A task of one module and a task of the other kind (a registered subclass) of the other.
        (task, _, gated), (their_task, _, their_gated) = tasks(x), tasks(y)
        for mine, other in ((task, their_gated), (gated, their_task)):
            equalities += refused(x, type(other), lambda: mine == other)
            equalities += refused(x, type(other), lambda: mine != other)
    assert a.FutureStatus.ready == a.FutureStatus.ready and a.FutureStatus.ready != a.FutureStatus.timeout
    pa = a.Pcf_f64_f64(np.array([[0.0, 1.0], [1.0, 0.0]]))
    assert pa == pa and pa != a.Pcf_f64_f64(np.array([[0.0, 1.0], [1.0, 0.0]])) and {pa: 1}[pa] == 1
    print("equality refused", equalities)

    # Objects that were never initialised are refused by both modules' classes.
    for mw in (a, b):
        try:
            mw.Float64Tensor.__new__(mw.Float64Tensor).copy()
        except TypeError as e:
            assert "never initialised" in str(e)
        else:
            raise AssertionError("an uninitialised tensor was used")
    print("refused", count)
"""


@pytest.mark.parametrize("order", [("_mw_cpu", "_mw_cuda12"), ("_mw_cuda12", "_mw_cpu")])
def test_both_modules_in_one_process(order):
    out = run(f"ORDER = {order!r}\n" + textwrap.dedent(BOTH))
    assert out.split() == ["equality", "refused", "92", "refused", "34"]
