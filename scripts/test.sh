#!/usr/bin/env bash
# Installs everything and runs every test: the C++ unit tests (built with the
# address and undefined-behaviour sanitizers) under ctest, then pytest.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh || exit 1

JOBS="$(nproc)"
status=0

echo "==> C++ unit tests (sanitized)"
if cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_SANITIZE=ON -DMW_BUILD_TESTS=ON \
        -DMW_BUILD_PYTHON=OFF -G Ninja -DCMAKE_MAKE_PROGRAM="$ROOT/.venv/bin/ninja" >/dev/null &&
   cmake --build build/sanitize -j "$JOBS"; then
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        ctest --test-dir build/sanitize --output-on-failure -j "$JOBS" || status=1
else
    echo "C++ test build failed" >&2
    status=1
fi

echo "==> Executor and task tests (thread sanitizer)"
if cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_TSAN=ON -DMW_BUILD_TESTS=ON \
        -DMW_BUILD_PYTHON=OFF -G Ninja -DCMAKE_MAKE_PROGRAM="$ROOT/.venv/bin/ninja" >/dev/null &&
   cmake --build build/tsan -j "$JOBS" --target test_executor; then
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/cpp/test_executor || status=1
else
    echo "thread-sanitizer test build failed" >&2
    status=1
fi

echo "==> Fuzzing the file loaders"
bash "$ROOT/tests/fuzz/run.sh" 60 || status=1

echo "==> Python tests"
(cd "$ROOT/tests/python" && "$ROOT/.venv/bin/python" -m pytest -q -p no:cacheprovider .) || status=1

if "$ROOT/.venv/bin/python" -c 'import importlib.util, sys; sys.exit(importlib.util.find_spec("_mw_cuda12") is None)'; then
    echo "==> Python tests against _mw_cuda12"
    (cd "$ROOT/tests/python" && MW_TEST_MODULE=_mw_cuda12 "$ROOT/.venv/bin/python" -m pytest -q -p no:cacheprovider .) ||
        status=1
fi

exit $status
