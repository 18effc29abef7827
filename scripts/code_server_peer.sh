#!/usr/bin/env bash
# Installs the real code-server that end-to-end tests run against, once, into the peers cache
# (see test_peers_lib.sh), and prints the absolute path of its `code-server` executable.
#
# The release follows the running Node.js, since code-server's install refuses any other
# major: 20 takes 4.100.3, 18 (Debian 12's own) takes the last release made for 18.
# KESTRIX_CODE_SERVER_VERSION picks another one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/test_peers_lib.sh
source "$here/test_peers_lib.sh"

ensure_node
major=$(node_major)
case "$major" in
  18) default_version=4.89.1 ;;
  20) default_version=4.100.3 ;;
  *) default_version="" ;;
esac
version=${KESTRIX_CODE_SERVER_VERSION:-$default_version}
[[ -n "$version" ]] || die "no code-server release is known to install on Node.js $major; set KESTRIX_CODE_SERVER_VERSION"

root=$(peers_root)
mkdir -p "$root"
root=$(cd "$root" && pwd)
dir="$root/code-server-$version"
executable="$dir/node_modules/.bin/code-server"
marker="$dir/.installed"
# The native modules are built for one Node.js ABI; another major means a new install.
stamp="code-server $version node $major"

installed() {
  [[ -x "$executable" && -f "$marker" && "$(cat "$marker")" == "$stamp" ]]
}

if installed; then
  printf '%s\n' "$executable"
  exit 0
fi

lock_peer "code-server-$version"
if installed; then  # another run finished it while this one waited
  printf '%s\n' "$executable"
  exit 0
fi

# Native modules (kerberos, node-pty, argon2) are compiled here; ripgrep comes from Debian.
ensure_debian_packages build-essential python3 pkg-config libkrb5-dev ripgrep
case "$(uname -m)" in
  x86_64) rg_target=x86_64-unknown-linux-musl ;;
  aarch64) rg_target=aarch64-unknown-linux-musl ;;
  *) die "no ripgrep target known for $(uname -m)" ;;
esac
# node-gyp builds against the running Node.js's installed headers (Debian's and NodeSource's
# packages both ship them); left to itself it fetches a headers tarball from outside the
# registry.
node_prefix=$(dirname "$(dirname "$(readlink -f "$(command -v node)")")")
if [[ -z "${npm_config_nodedir:-}" && -f "$node_prefix/include/node/common.gypi" ]]; then
  export npm_config_nodedir="$node_prefix"
fi
# The kerberos module of the releases for Node.js 18 turns on experimental Node-API, whose
# finalizer type Debian's Node.js 18.20 headers have made const; its node-addon-api predates
# that. The headers' own opt-out keeps the older type (and changes nothing for the others).
export CXXFLAGS="${CXXFLAGS:-} -DNODE_API_EXPERIMENTAL_NOGC_ENV_OPT_OUT"

started=$(date +%s)
say "Installing code-server $version for Node.js $(node --version) into $dir"
rm -rf "$dir"
tmp="$root/.code-server-$version.tmp"
rm -rf "$tmp"
mkdir -p "$tmp/pack"
trap 'rm -rf "$tmp"' EXIT

# @vscode/ripgrep's install fetches a prebuilt rg from outside the npm registry unless
# $TMPDIR/vscode-ripgrep-cache-<its version>/ already holds the archive, so the archive is
# made from Debian's rg under the name that version asks for. Both names come from the
# packages themselves (npm keeps the tarballs in its cache for the install that follows).
(cd "$tmp/pack" && npm pack --loglevel=error "code-server@$version" >/dev/null)
rg_package_version=$(tar -xzOf "$tmp/pack/code-server-$version.tgz" package/lib/vscode/npm-shrinkwrap.json |
  node -e 'const s = JSON.parse(require("fs").readFileSync(0, "utf8"));
           const p = s.packages && s.packages["node_modules/@vscode/ripgrep"];
           if (!p) process.exit(1);
           console.log(p.version);') ||
  die "code-server $version names no @vscode/ripgrep version"
(cd "$tmp/pack" && npm pack --loglevel=error "@vscode/ripgrep@$rg_package_version" >/dev/null)
rg_release=$(tar -xzOf "$tmp/pack/vscode-ripgrep-$rg_package_version.tgz" package/lib/postinstall.js |
  sed -n "s/^const VERSION = '\([^']*\)'.*/\1/p")
[[ -n "$rg_release" ]] || die "@vscode/ripgrep $rg_package_version names no ripgrep release"
rg_cache="$tmp/vscode-ripgrep-cache-$rg_package_version"
mkdir -p "$rg_cache"
tar -czf "$rg_cache/ripgrep-$rg_release-$rg_target.tar.gz" -C "$(dirname "$(command -v rg)")" rg
rg_version=$(rg --version)
say "ripgrep: Debian's ${rg_version%%$'\n'*} as $rg_release for @vscode/ripgrep $rg_package_version"

mkdir -p "$dir"
# The scripts run in the foreground so a failing native build shows its compiler output.
TMPDIR="$tmp" npm_config_unsafe_perm=true npm_config_yes=true \
  npm install --prefix "$dir" --no-audit --no-fund --foreground-scripts \
  "code-server@$version" >&2

[[ -x "$executable" ]] || die "the install left no $executable"
# Run with a throwaway HOME: code-server writes a default config file into it at every start.
HOME="$tmp" XDG_CONFIG_HOME="$tmp/config" "$executable" --version >&2 ||
  die "the installed code-server does not start"
printf '%s\n' "$stamp" >"$marker"
say "code-server $version installed in $(($(date +%s) - started)) s, $(du -sh "$dir" | cut -f1)"
printf '%s\n' "$executable"
