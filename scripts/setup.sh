#!/usr/bin/env bash
# Installs what morrowlark needs on a fresh machine and builds the Python
# modules into the project's virtual environment (.venv). Safe to re-run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

# System packages: compiler, CMake, oneTBB, GoogleTest.
missing=()
for pkg in g++ cmake libtbb-dev libgtest-dev; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if ((${#missing[@]})); then
    echo "==> installing system packages: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# CPython 3.12: an explicit MW_PYTHON, a python3.12 on PATH, or pyenv's.
find_python() {
    local c
    for c in "${MW_PYTHON:-}" "$(command -v python3.12 2>/dev/null || true)"; do
        if [ -n "$c" ] && "$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
            echo "$c"; return 0
        fi
    done
    if command -v pyenv >/dev/null 2>&1; then
        for c in "$(pyenv root)"/versions/3.12*/bin/python3.12; do
            if [ -x "$c" ]; then echo "$c"; return 0; fi
        done
    fi
    for c in "$HOME"/.pyenv/versions/3.12*/bin/python3.12 /usr/bin/python3.12 /usr/local/bin/python3.12; do
        if [ -x "$c" ]; then echo "$c"; return 0; fi
    done
    return 1
}
no_python() {
    cat >&2 <<'EOF'
error: CPython 3.12 not found. Debian 12 ships 3.11 and has no python3.12 package: build 3.12 with
pyenv (`pyenv install 3.12`, after the build packages that README.md lists under Prerequisites),
which this script then finds, or name any CPython 3.12 with MW_PYTHON=/path/to/python3.12.
EOF
    exit 1
}
PY="$(find_python)" || no_python

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))'; then
    echo "==> creating .venv with $PY"
    rm -rf .venv
    "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q -r requirements-dev.txt

# _mw_cuda12 is built next to _mw_cpu where a CUDA toolkit is found (nvcc on
# PATH, $CUDACXX or /usr/local/cuda); its test reads the kernel images with cuobjdump.
if command -v nvcc >/dev/null 2>&1 || [ -n "${CUDACXX:-}" ] || [ -x /usr/local/cuda/bin/nvcc ]; then
    .venv/bin/python -m pip install -q nvidia-cuda-cuobjdump || echo "warning: cuobjdump not installed" >&2
fi

# The build takes minutes: show the compiler's progress (one line per file) and
# keep the whole output in a log, whose end is printed when the build fails.
echo "==> building and installing the extension modules (full log: build/pip-install.log)"
mkdir -p build
started=$SECONDS
set +e
CMAKE_BUILD_PARALLEL_LEVEL="$(nproc)" .venv/bin/python -m pip install -v --no-build-isolation . 2>&1 |
    tee build/pip-install.log |
    grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] |morrowlark: |CMake (Warning|Error)'
pip_status=${PIPESTATUS[0]}
set -e
if [ "$pip_status" -ne 0 ]; then
    echo "error: building the extension modules failed; the end of build/pip-install.log:" >&2
    tail -n 60 build/pip-install.log >&2
    exit "$pip_status"
fi
echo "==> extension modules built in $((SECONDS - started)) s"
if .venv/bin/python -c 'import importlib.util, sys; sys.exit(importlib.util.find_spec("_mw_cuda12") is None)'; then
    echo "==> built _mw_cpu and _mw_cuda12"
else
    echo "==> built _mw_cpu only (no CUDA toolkit found, so no _mw_cuda12)"
fi
