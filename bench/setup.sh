#!/usr/bin/env bash
# Creates .venv-bench: the benchmarks' own environment with the peers they
# compare against (NumPy, SciPy, and the Rips tools ripser, giotto-ph and
# gudhi). None of these is a dependency of the library. Builds the module
# first if needed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
PY="$(.venv/bin/python -c 'import sys; print(sys._base_executable)')"
[ -x .venv-bench/bin/python ] || "$PY" -m venv .venv-bench
.venv-bench/bin/python -m pip install -q --upgrade pip
.venv-bench/bin/python -m pip install -q numpy scipy ripser giotto-ph gudhi
# The benchmarks import the module built into .venv.
SITE="$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
echo "==> run e.g.: PYTHONPATH=$SITE .venv-bench/bin/python bench/bench_pdist.py"
