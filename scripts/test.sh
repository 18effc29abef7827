#!/usr/bin/env bash
# Sets everything up and runs every test: the whole suite on the normal build, then the
# unit and integration tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/deps.sh"

# Screens are tested in a virtual X server with its own session bus.
run_headless() {
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$@"
}

"$root/scripts/build.sh" release
run_headless ctest --test-dir "$root/build" --output-on-failure --parallel "$jobs" --timeout 300

"$root/scripts/build.sh" asan
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}
run_headless ctest --test-dir "$root/build-asan" --output-on-failure --parallel "$jobs" --timeout 600 -L 'unit|integration'

# The HTTP engine's parsing under libFuzzer (clang, ASan+UBSan), a bounded time per target.
cmake -S "$root/fuzz" -B "$root/build-fuzz" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DLUMORA_FUZZ_SECONDS="${LUMORA_FUZZ_SECONDS:-30}"
cmake --build "$root/build-fuzz" --parallel "$jobs"
ctest --test-dir "$root/build-fuzz" --output-on-failure --parallel "$jobs"
