#!/usr/bin/env bash
# Sets everything up and starts the application window against the local platform: builds
# the `local` profile, starts kestrix-local-platform in the background (unless one already
# answers on its port) and stops it again when the window closes. Arguments go to the program
# unchanged, e.g. --workspace-mode or a lumora:// link.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
backend_port=47110
git_port=47111

"$root/scripts/deps.sh"
"$root/scripts/build.sh" local
build="$root/build-local"

# code-server for remote development, from the npm registry, installed once into the user's
# cache; the app finds it on PATH.
if code_server=$("$root/scripts/code_server_peer.sh" 2>/dev/null); then
  export PATH="$(dirname "$code_server"):$PATH"
else
  echo "code-server could not be installed; remote development will say what is missing." >&2
fi

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

data_dir=${KESTRIX_LOCAL_PLATFORM_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/kestrix-local-platform}
mkdir -p "$data_dir"
platform_pid=""
if answers "$backend_port"; then
  echo "A local platform already answers on port $backend_port; using it."
else
  log="$data_dir/platform.log"
  # The package of this tree, when one was made (cpack -G DEB in build-local/), is what the
  # platform's version manifest offers for download.
  package=()
  for deb in "$build"/kestrix_*.deb; do
    [[ -f "$deb" ]] && package=(--package "$deb")
  done
  "$build/kestrix-local-platform" --data-dir "$data_dir" "${package[@]}" >"$log" 2>&1 &
  platform_pid=$!
  trap 'kill "$platform_pid" 2>/dev/null || true; wait "$platform_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 200); do
    grep -q "^Local platform ready" "$log" && break
    if ! kill -0 "$platform_pid" 2>/dev/null; then
      cat "$log" >&2
      exit 1
    fi
    sleep 0.05
  done
  grep -q "^Local platform ready" "$log" || { cat "$log" >&2; exit 1; }
  cat "$log"
fi

# Git trusts the local platform's own CA for its Git server, and for nothing else.
index=${GIT_CONFIG_COUNT:-0}
export "GIT_CONFIG_KEY_$index=http.https://127.0.0.1:$git_port/.sslCAInfo"
export "GIT_CONFIG_VALUE_$index=$data_dir/git/ca.pem"
export GIT_CONFIG_COUNT=$((index + 1))

"$build/kestrix" "$@"
