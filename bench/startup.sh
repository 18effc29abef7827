#!/usr/bin/env bash
# Start-up benchmark: exec to first drawn frame and idle PSS of kestrix, each as a ratio
# against a minimal gtkmm window built in the same tree, measured in one run under Xvfb.
# Usage: bench/startup.sh [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" release
build="$root/build"
xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  "$build/bench/startup_bench" "$build/kestrix" "$build/bench/startup_minimal_window" "${1:-21}"
