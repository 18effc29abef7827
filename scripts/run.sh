#!/usr/bin/env bash
# Sets everything up and starts the application window against the local platform: builds
# the `local` profile, starts kestrix-local-platform in the background (unless one already
# answers on its port) and stops it again when the window closes. Arguments go to the program
# unchanged, e.g. --workspace-mode or a lumora:// link.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
backend_port=47110
git_port=47111

say() { printf '\n==> %s\n' "$*"; }

say "Checking the Debian packages the build and the app need (installs what is missing)"
"$root/scripts/deps.sh"

# code-server for remote development, from the npm registry (about 300 MB), installed once into
# the user's cache while the build runs; the app finds it on PATH.
code_server_log=$(mktemp)
code_server_path=$(mktemp)
say "Installing code-server from the npm registry in the background unless it is there (about 300 MB, once)"
("$root/scripts/code_server_peer.sh" >"$code_server_path" 2>"$code_server_log" </dev/null) &
code_server_pid=$!

say "Building the app, its command-line tool and the local platform (build-local/; the first build takes about 10 minutes on 2 cores, later ones seconds)"
"$root/scripts/build.sh" local
build="$root/build-local"

say "Waiting for code-server (the first install takes a few minutes)"
if wait "$code_server_pid" && [[ -s "$code_server_path" ]]; then
  export PATH="$(dirname "$(cat "$code_server_path")"):$PATH"
else
  tail -5 "$code_server_log" >&2 || true
  echo "code-server could not be installed; remote development will say what is missing." >&2
fi
rm -f "$code_server_log" "$code_server_path"

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

data_dir=${KESTRIX_LOCAL_PLATFORM_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/kestrix-local-platform}
mkdir -p "$data_dir"
platform_pid=""
if answers "$backend_port"; then
  echo "A local platform already answers on port $backend_port; using it."
else
  say "Starting the local platform on ports $backend_port-$((backend_port + 2))"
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

say "Opening the window (closing it stops the local platform)"
"$build/kestrix" "$@"
