#!/usr/bin/env bash
# Configures (once) and builds incrementally. Usage: scripts/build.sh [release|asan|local]
# "local" is the app for the local platform (the CMake preset of that name) with the platform
# program beside it, and without the tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}

case "$flavour" in
  release) dir="$root/build"; extra=() ;;
  asan) dir="$root/build-asan"; extra=(-DLUMORA_SANITIZE=ON -DLUMORA_BUILD_BENCH=OFF "-DLUMORA_TEST_LABELS=unit;integration") ;;
  local) dir="$root/build-local"; extra=() ;;
  *) echo "unknown build flavour: $flavour" >&2; exit 2 ;;
esac

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Relative paths in the cache key let fresh clones in other folders reuse compiled objects.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

if [[ ! -f "$dir/build.ninja" ]]; then
  if [[ "$flavour" == local ]]; then
    (cd "$root" && cmake --preset local)
  else
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}"
  fi
fi
cmake --build "$dir" --parallel "$(nproc)"
