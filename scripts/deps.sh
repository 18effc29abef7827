#!/usr/bin/env bash
# Installs the Debian packages the build, the app and the tests need; does nothing when
# everything is there already.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache mold pkg-config git python3 python3-gi gir1.2-atspi-2.0
  libglib2.0-dev libglibmm-2.4-dev libsoup-3.0-dev glib-networking libgtkmm-3.0-dev
  nlohmann-json3-dev libsecret-1-dev libhttp-parser-dev
  libgtest-dev libgmock-dev googletest
  xvfb xauth dbus-daemon dbus-x11 gnome-keyring
  librsvg2-bin librsvg2-common desktop-file-utils appstream
  dpkg-dev fakeroot lintian xdotool imagemagick
  zsh fish
  lighttpd lighttpd-mod-openssl openssl
  clang libclang-rt-14-dev
  chromium
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if ((EUID != 0)); then
  sudo_cmd=(sudo)
fi
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
