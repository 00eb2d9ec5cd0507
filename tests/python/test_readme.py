"""The README's snippets and the example stay true: every Python snippet of the
README runs as it stands and prints what the README shows after it, and the
example runs to its end."""

import pathlib
import re
import subprocess
import sys

import pytest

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


def run(args, cwd):
    # A crash or a hang is a failure of its own, not of the test process.
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=600, cwd=cwd)


def test_the_readme_shows_the_main_jobs():
    titles = [p.id for p in snippets()]
    for job in ["Piecewise constant functions", "distance matrix", "point clouds", "Betti curves"]:
        assert any(job in title for title in titles), job


@pytest.mark.parametrize("code, output", snippets())
def test_readme_snippet_runs_and_prints_what_the_readme_shows(code, output, tmp_path):
    result = run(["-c", code], tmp_path)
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
