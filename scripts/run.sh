#!/usr/bin/env bash
# Sets everything up and starts the application.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" release
if (($# == 0)); then
  set -- --help
fi
exec "$root/build/kestrix-cli" "$@"
