#!/usr/bin/env bash
# Installs the browser driver of the end-to-end tests, once, into the peers cache (see
# test_peers_lib.sh): playwright-core from the npm registry, driving Debian's chromium, whose
# own browser download is never used. Prints the absolute path of the playwright-core package
# folder (its parent folder is what NODE_PATH takes).
#
# 1.61.1 is the last release that still runs on Node.js 18, Debian 12's own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/test_peers_lib.sh
source "$here/test_peers_lib.sh"

version=${KESTRIX_PLAYWRIGHT_VERSION:-1.61.1}

ensure_node
ensure_debian_packages chromium

root=$(peers_root)
mkdir -p "$root"
root=$(cd "$root" && pwd)
dir="$root/playwright-core-$version"
package="$dir/node_modules/playwright-core"
marker="$dir/.installed"

installed() {
  [[ -f "$marker" && -f "$package/package.json" ]]
}

if ! installed; then
  lock_peer "playwright-core-$version"
  if ! installed; then
    started=$(date +%s)
    say "Installing playwright-core $version into $dir"
    rm -rf "$dir"
    mkdir -p "$dir"
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 \
      npm install --prefix "$dir" --no-audit --no-fund "playwright-core@$version" >&2
    [[ -f "$package/package.json" ]] || die "the install left no $package"
    printf 'playwright-core %s\n' "$version" >"$marker"
    say "playwright-core $version installed in $(($(date +%s) - started)) s, $(du -sh "$dir" | cut -f1)"
  fi
fi
printf '%s\n' "$package"
