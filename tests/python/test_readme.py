"""The README's snippets and the example stay true: every Python snippet of the
README runs as it stands and prints what the README shows after it, and the
example runs to its end."""

import importlib.util
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import environment_with_real_module_names

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()

# A Python block, and the text block right after it when the README shows the output.
SNIPPET = re.compile(r"```python\n(.*?)```\n(?:\n```text\n(.*?)```\n)?", re.S)


def snippets():
    found = []
    for match in SNIPPET.finditer(README):
        heading = re.findall(r"^### (.+)$", README[: match.start()], re.M)
        found.append(pytest.param(match.group(1), match.group(2), id=heading[-1] if heading else "snippet"))
    return found


def section(start, end):
    """The README's text from the first line that starts with `start` to the next that starts with `end`."""
    match = re.search(rf"^{re.escape(start)}.*?(?=^{re.escape(end)})", README, re.S | re.M)
    assert match, start
    return match.group(0)


def run(args, cwd, env=None):
    # A crash or a hang is a failure of its own, not of the test process.
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=600, cwd=cwd, env=env)


def test_the_readme_shows_the_main_jobs():
    titles = [p.id for p in snippets()]
    for job in ["Piecewise constant functions", "distance matrix", "point clouds", "Betti curves", "Saving and loading"]:
        assert any(job in title for title in titles), job


@pytest.mark.parametrize("heading, fragments", [
    # Several records in one binary file loaded in turn, an in-memory file, both loaders,
    # a damaged record and a path given for a file.
    ("Saving and loading", ['open("saved.mw", "wb")', 'open("saved.mw", "rb")', "io.BytesIO()",
                            "load_tensor_from_file(file)", "load_object_from_file(file)", 'b"no record"',
                            'save_float64_tensor(t, "saved.mw")']),
    # A task dropped at once stops; one kept until wait_for returns True fills its matrix.
    ("An L1 distance matrix", ["pdist_l1(pcfs)[1]", "task.wait_for(100)"]),
])
def test_a_snippet_with_its_output_shows_what_new_users_missed(heading, fragments):
    shown = [p.values for p in snippets() if heading in p.id and p.values[1] is not None]
    assert any(all(f in code for f in fragments) for code, _ in shown), heading


def test_the_cuda_section_shows_both_modules_in_one_process():
    cuda = section("### When `_mw_cuda12` is built", "## ")
    shown = [code for code, output in (p.values for p in snippets()) if code in cuda and output is not None]
    assert any("import _mw_cpu" in code and "import _mw_cuda12" in code for code in shown)
    assert "import into one process" in cuda


def test_the_saving_section_says_a_path_is_not_a_file():
    assert "A path string is not accepted" in section("### Saving and loading", "### ")


@pytest.mark.parametrize("code, output", snippets())
def test_readme_snippet_runs_and_prints_what_the_readme_shows(code, output, tmp_path):
    both = "import _mw_cuda12" in code
    if both and importlib.util.find_spec("_mw_cuda12") is None:
        pytest.skip("_mw_cuda12 is not built")
    # A snippet that imports both modules gets each under its own name.
    result = run(["-c", code], tmp_path, environment_with_real_module_names() if both else None)
    assert result.returncode == 0, result.stderr
    if output is not None:
        assert result.stdout == output


def test_the_example_runs_and_explains_its_results(tmp_path):
    result = run([str(ROOT / "examples" / "quickstart.py")], tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.replace("\r", "\n").splitlines()
    assert "  The barcodes fill a tensor of shape (160, 2): one barcode per cloud and dimension." in lines
    assert any(line.startswith("  A distance matrix of 160 functions.") for line in lines)
    # Progress is printed while the Rips task runs and ends with the total.
    assert any(re.fullmatch(r"  point clouds: all 160 done in [\d.]+ s *", line) for line in lines)


def test_the_quick_start_works_on_debian_12_without_a_python312_package():
    prerequisites = section("## Prerequisites", "What the scripts install")
    # Debian 12 has no python3.12 package to install: the README must not send users there.
    assert "python3.12-venv" not in README
    assert not re.search(r"distribution's\s+`python3\.12`", README)
    for said in ["Debian 12", "no `python3.12` package", "pyenv install 3.12", "MW_PYTHON=/path/to/python3.12"]:
        assert said in " ".join(prerequisites.split()), said
    assert "on Debian 12, get CPython 3.12 first" in " ".join(section("## Quick start", "    bash").split())


@pytest.mark.skipif(
    any(pathlib.Path(p).exists() for p in ["/usr/bin/python3.12", "/usr/local/bin/python3.12"]),
    reason="setup.sh would find this Python 3.12 and go on to install",
)
def test_setup_without_python312_points_to_pyenv_and_mw_python(tmp_path):
    # dpkg says every system package is there, so setup.sh goes straight to looking for
    # Python; with no pyenv, no MW_PYTHON and an empty home it finds none.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "dpkg").write_text("#!/bin/sh\nexit 0\n")
    (bin_dir / "dpkg").chmod(0o755)
    env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "HOME": str(tmp_path)}
    result = subprocess.run(["bash", str(ROOT / "scripts" / "setup.sh")], capture_output=True, text=True,
                            timeout=60, env=env)
    assert result.returncode == 1
    message = " ".join(result.stderr.split())
    assert message.startswith("error: CPython 3.12 not found.")
    for said in ["Debian 12", "pyenv install 3.12", "MW_PYTHON=/path/to/python3.12"]:
        assert said in message, said


def scripts_run_by(script):
    """The text of a script and of the scripts it runs, without redirections (2>&1)."""
    text = re.sub(r"\s\d*>\S*", "", (ROOT / script).read_text())
    texts = [text]
    for called in re.findall(r'^\s*bash "?(?:\$ROOT/)?([\w/.-]+\.sh)', text, re.M):
        texts += scripts_run_by(called)
    return texts


def installed_by(script):
    """{"apt": Debian packages, "pip": PyPI packages} that a script and the scripts it runs install."""
    found = {"apt": set(), "pip": set()}
    for text in scripts_run_by(script):
        for listed in re.findall(r"^for pkg in ([^;]+); do", text, re.M):  # setup.sh's system packages
            found["apt"].update(listed.split())
        for args in re.findall(r"apt-get install ([^\n|&;]+)", text):
            found["apt"].update(a for a in args.split() if not a.startswith(("-", '"', "$")))
        for args in re.findall(r"pip install ([^\n|&;]+)", text):
            words = args.split()
            for i, word in enumerate(words):
                if words[i - 1] == "-r":
                    requirements = (ROOT / word).read_text().splitlines()
                    found["pip"].update(re.match(r"[\w.-]+", r).group(0) for r in requirements if r.strip())
                elif not word.startswith("-") and word not in (".", "pip"):
                    found["pip"].add(word)
    return found


def test_the_package_list_follows_the_scripts_it_reads():
    found = installed_by("scripts/test.sh")
    assert {"g++", "libtbb-dev", "clang-format", "clang", "libclang-rt-dev"} <= found["apt"]
    assert {"numpy", "pytest", "nvidia-cuda-cuobjdump"} <= found["pip"]


def test_what_the_scripts_install_is_listed():
    listed = section("What the scripts install", "## Quick start")
    found = installed_by("scripts/test.sh")
    for package in found["apt"]:
        assert f"`{package}`" in listed, package
    for package in found["pip"]:
        assert package.lower() in listed.lower(), package


def test_the_disk_that_build_takes_is_stated():
    listed = " ".join(section("What the scripts install", "## Quick start").split())
    # After setup.sh and after test.sh, and for each directory that test.sh adds.
    stated = re.search(r"`build/`[^.]*?\d+ MB after `scripts/setup.sh`.*?[\d.]+ GB after `scripts/test.sh`", listed)
    assert stated, "the size of build/"
    directories = set()
    for text in scripts_run_by("scripts/test.sh"):
        directories.update(re.findall(r'(?:-B |\$ROOT/)(build/\w+)', text))
    assert {"build/sanitize", "build/tsan", "build/fuzz"} <= directories
    for directory in directories:
        assert re.search(rf"`{directory}`, [\d.]+ [MG]B\)", listed), directory


def test_the_cuda_section_says_what_the_module_needs_and_cannot_do():
    cuda = " ".join(section("### When `_mw_cuda12` is built", "## ").split())
    assert "driver 580 or newer" in cuda
    assert '"CUDA driver version is insufficient for CUDA runtime version"' in cuda
    assert "none for 5.0" in cuda and "`nvidia-cuda-nvcc-cu12` holds `ptxas` and no `nvcc`" in cuda
    # The kernel images named are the ones CMakeLists.txt builds.
    archs = re.search(r'set\(MW_CUDA_ARCHITECTURES "([^"]+)"', (ROOT / "CMakeLists.txt").read_text()).group(1)
    capabilities = [f"{a[0]}.{a[1]}" for a in re.findall(r"(\d+)(\d)-real", archs)]
    assert len(capabilities) == len(archs.split(";"))
    named = ", ".join(capabilities[:-1]) + " and " + capabilities[-1]
    assert f"kernel images for compute capability {named}" in cuda


def test_the_runtime_reason_quoted_is_what_get_ngpus_gives_without_a_driver():
    import ctypes

    import _mw_cpu as mw  # the module under test (conftest.py)

    if mw._build_type() != "CUDA":
        pytest.skip("only _mw_cuda12 asks the CUDA runtime")
    try:
        ctypes.CDLL("libcuda.so.1")  # what the runtime loads
    except OSError:
        pass
    else:
        pytest.skip("this machine has a CUDA driver")
    with pytest.raises(RuntimeError) as raised:
        mw.get_ngpus()
    assert f'"{raised.value}"' in " ".join(section("### When `_mw_cuda12` is built", "## ").split())
