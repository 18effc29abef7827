#!/usr/bin/env bash
# Sets everything up and starts the application window (build/kestrix). Arguments go to
# the program unchanged, e.g. --workspace-mode or a lumora:// link.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" release
exec "$root/build/kestrix" "$@"
