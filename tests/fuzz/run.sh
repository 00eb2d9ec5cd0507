#!/usr/bin/env bash
# Builds the loader's fuzz harness with clang (libFuzzer, ASan, UBSan), writes
# the seed corpus of valid records and fuzzes for the given number of seconds
# (default 60). Exits non-zero when the fuzzer finds a crash, a leak or a
# sanitizer report; the input that caused it is kept under build/fuzz/artifacts/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SECONDS_TO_RUN="${1:-60}"
BUILD="$ROOT/build/fuzz"

# clang and its fuzzer runtime, from Debian's packages when missing.
probe_fuzzer() {
    local dir
    dir="$(mktemp -d)"
    printf '#include <cstdint>\n#include <cstddef>\nextern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n' \
        >"$dir/probe.cpp"
    clang++ -fsanitize=fuzzer,address,undefined "$dir/probe.cpp" -o "$dir/probe" >/dev/null 2>&1
    local ok=$?
    rm -rf "$dir"
    return $ok
}
if ! command -v clang++ >/dev/null 2>&1 || ! probe_fuzzer; then
    echo "==> installing clang and its fuzzer runtime"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang libclang-rt-dev
    probe_fuzzer || { echo "error: clang++ -fsanitize=fuzzer does not link" >&2; exit 1; }
fi

GENERATOR=()
if [ -x "$ROOT/.venv/bin/ninja" ]; then
    GENERATOR=(-G Ninja -DCMAKE_MAKE_PROGRAM="$ROOT/.venv/bin/ninja")
elif command -v ninja >/dev/null 2>&1; then
    GENERATOR=(-G Ninja)
fi
cmake -S "$ROOT/tests/fuzz" -B "$BUILD" "${GENERATOR[@]}" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$BUILD" -j "$(nproc)"

rm -rf "$BUILD/seeds"
"$BUILD/make_seeds" "$BUILD/seeds"
mkdir -p "$BUILD/corpus" "$BUILD/artifacts"

# The fuzzer reports every new input it finds; that goes to a log, and only its
# final figures (or, on a finding, the end of the log) are printed.
echo "==> fuzzing the loaders for ${SECONDS_TO_RUN} s (log: $BUILD/fuzz.log)"
set +e
ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$BUILD/fuzz_load" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/" "$BUILD/corpus" "$BUILD/seeds" >"$BUILD/fuzz.log" 2>&1
fuzz_status=$?
set -e
if [ "$fuzz_status" -ne 0 ]; then
    tail -n 80 "$BUILD/fuzz.log" >&2
    echo "error: the fuzzer found a failure (exit $fuzz_status); inputs kept in $BUILD/artifacts/" >&2
    exit "$fuzz_status"
fi
grep -E '^(Done |stat::(number_of_executed_units|new_units_added|peak_rss_mb))' "$BUILD/fuzz.log" || true
