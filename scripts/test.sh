#!/usr/bin/env bash
# Installs everything and runs every test: the C++ unit tests (built with the
# address and undefined-behaviour sanitizers) under ctest, the executor tests
# under the thread sanitizer, a short fuzzing run of the file loaders, then
# pytest against each extension module. Exits non-zero if anything fails.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh || exit 1

JOBS="$(nproc)"
status=0
stage_start=$SECONDS

# Each stage says what it runs and, when it ends, how long it took.
stage() {
    if [ -n "${stage_name:-}" ]; then echo "<== ${stage_name}: $((SECONDS - stage_start)) s"; fi
    stage_name="$1"
    stage_start=$SECONDS
    [ -n "$stage_name" ] && echo "==> $stage_name"
}

stage "C++ formatting (clang-format, .clang-format)"
if ! command -v clang-format >/dev/null 2>&1; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang-format
fi
if ! git ls-files -z '*.cpp' '*.hpp' '*.cu' '*.cuh' '*.h' | xargs -0 clang-format --dry-run --Werror; then
    echo "C++ files differ from .clang-format: run clang-format -i on them" >&2
    status=1
fi

stage "C++ unit tests (sanitized)"
if cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_SANITIZE=ON -DMW_BUILD_TESTS=ON \
        -DMW_BUILD_PYTHON=OFF -G Ninja -DCMAKE_MAKE_PROGRAM="$ROOT/.venv/bin/ninja" >/dev/null &&
   cmake --build build/sanitize -j "$JOBS"; then
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        ctest --test-dir build/sanitize --output-on-failure -j "$JOBS" || status=1
else
    echo "C++ test build failed" >&2
    status=1
fi

stage "Executor and task tests (thread sanitizer)"
if cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_TSAN=ON -DMW_BUILD_TESTS=ON \
        -DMW_BUILD_PYTHON=OFF -G Ninja -DCMAKE_MAKE_PROGRAM="$ROOT/.venv/bin/ninja" >/dev/null &&
   cmake --build build/tsan -j "$JOBS" --target test_executor; then
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/cpp/test_executor --gtest_brief=1 ||
        status=1
else
    echo "thread-sanitizer test build failed" >&2
    status=1
fi

stage "Fuzzing the file loaders"
bash "$ROOT/tests/fuzz/run.sh" 60 || status=1

# -rs lists every skipped test with its reason.
PYTEST=("$ROOT/.venv/bin/python" -m pytest -q -rs -p no:cacheprovider .)
stage "Python tests against _mw_cpu"
(cd "$ROOT/tests/python" && "${PYTEST[@]}") || status=1

if "$ROOT/.venv/bin/python" -c 'import importlib.util, sys; sys.exit(importlib.util.find_spec("_mw_cuda12") is None)'; then
    stage "Python tests against _mw_cuda12"
    (cd "$ROOT/tests/python" && MW_TEST_MODULE=_mw_cuda12 "${PYTEST[@]}") || status=1
fi
stage ""

if [ "$status" -eq 0 ]; then echo "==> all tests passed"; else echo "==> some tests FAILED" >&2; fi
exit $status
