"""The _mw_cuda12 deliverable as built here: it imports without a GPU or driver,
reports a CUDA build, computes what _mw_cpu computes, and carries a kernel
image for each GPU generation. The two modules register the same classes, so
each runs in its own interpreter here."""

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

CUDA_SPEC = importlib.util.find_spec("_mw_cuda12")
pytestmark = pytest.mark.skipif(CUDA_SPEC is None, reason="_mw_cuda12 was not built (no CUDA toolkit found)")

GENERATIONS = ["sm_75", "sm_80", "sm_86", "sm_90"]


def run_with(module, code):
    """Runs code in a fresh interpreter with `mw` bound to the named module."""
    env = dict(os.environ)
    # Not the stand-in that conftest.py may have put first for the module under test.
    paths = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p and "mw_module_under_test_" not in p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    script = f"import {module} as mw\n" + textwrap.dedent(code)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout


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
