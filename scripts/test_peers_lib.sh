# shellcheck shell=bash
# Sourced by the scripts that install the outside programs the end-to-end tests drive
# (code-server, the browser driver). They keep these outside the clone, in one cache folder
# that every build tree and every later run reuses, and print only the path a test needs on
# stdout: everything else goes to stderr.

# KESTRIX_TEST_PEERS_DIR wins over the XDG default because the test processes get a private
# HOME and XDG_CACHE_HOME; whoever starts them exports it so they find the warm cache.
peers_root() {
  printf '%s\n' "${KESTRIX_TEST_PEERS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrix-test-peers}"
}

say() {
  printf '%s\n' "$*" >&2
}

die() {
  say "$(basename "$0"): $*"
  exit 1
}

# Installs the Debian packages among the arguments that are missing, through sudo when not
# root; touches nothing when all are there.
ensure_debian_packages() {
  local missing=() package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  ((${#missing[@]} == 0)) && return 0
  say "Installing: ${missing[*]}"
  local sudo_cmd=()
  ((EUID != 0)) && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update >&2
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}" >&2
}

# A fresh Debian 12 has no Node.js; the archive's (18) is enough for everything here. A Node.js
# from elsewhere (NodeSource's bundles npm) is used as it is.
ensure_node() {
  command -v node >/dev/null || ensure_debian_packages nodejs
  command -v npm >/dev/null || ensure_debian_packages npm
}

node_major() {
  node -p 'process.versions.node.split(".")[0]'
}

# Holds an exclusive lock on NAME in the cache root until the calling script exits, so tests
# started in parallel wait for one install instead of writing over each other.
lock_peer() {
  local root
  root=$(peers_root)
  mkdir -p "$root"
  exec 9>"$root/.$1.lock"
  if ! flock -n 9; then
    say "Waiting for another install of $1 to finish..."
    flock 9
  fi
}
