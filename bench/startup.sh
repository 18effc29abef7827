#!/usr/bin/env bash
# Start-up benchmark: exec to first drawn frame and idle PSS of kestrix, each as a ratio
# against a minimal gtkmm window built in the same tree, measured in one run under Xvfb.
# As on a desktop, an unlocked keyring already serves the session bus, so a signed-out start
# asks it for a stored session instead of waiting for one to be started on demand.
# Usage: bench/startup.sh [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [[ -z "${STARTUP_BENCH_INNER:-}" ]]; then
  "$root/scripts/deps.sh"
  "$root/scripts/build.sh" release
  exec env STARTUP_BENCH_INNER=1 xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$0" "$@"
fi

build="$root/build"
keyring_home=$(mktemp -d /tmp/kestrix-bench-keyring-XXXXXX)
keyring=""
trap 'kill "$keyring" 2>/dev/null || true; rm -rf "$keyring_home"' EXIT
# shellcheck source=bench/desktop_keyring.sh
source "$root/bench/desktop_keyring.sh"
start_desktop_keyring "$keyring_home"
"$build/bench/startup_bench" "$build/kestrix" "$build/bench/startup_minimal_window" "${1:-21}"
