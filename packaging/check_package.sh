#!/usr/bin/env bash
# Builds the Debian package from a finished build folder and checks it: file name, layout,
# dependencies, run path, lintian (errors fail; the overrides shipped in the package cover
# what the /opt layout forces), the AppStream data, and that the installed programs start.
# Usage: check_package.sh BUILD_DIR APP_ID VERSION
set -euo pipefail
build=$1
app_id=$2
version=$3
arch=$(dpkg --print-architecture)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb="$work/out/kestrix_${version}_${arch}.deb"
[[ -f "$deb" ]] || { ls "$work/out"; fail "no $deb"; }
echo "built $(basename "$deb") ($(du -h "$deb" | cut -f1))"

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for path in ./opt/kestrix/kestrix ./opt/kestrix/kestrix-cli ./opt/kestrix/lib/libtoolbox-core.so \
            ./opt/kestrix/resources/app_icon.png ./opt/kestrix/share/metainfo/$app_id.metainfo.xml \
            ./usr/share/doc/kestrix/copyright ./usr/share/doc/kestrix/changelog.gz \
            ./usr/share/lintian/overrides/kestrix; do
  grep -qxF "$path" <<<"$contents" || fail "missing $path"
done
for size in 32 48 64 128 256; do
  path=./opt/kestrix/share/icons/hicolor/${size}x${size}/apps/$app_id.png
  grep -qxF "$path" <<<"$contents" || fail "missing $path"
done

depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
for needed in libgtk-3-0 libgtkmm-3.0-1v5 libsoup-3.0-0 libsecret-1-0 glib-networking librsvg2-common desktop-file-utils; do
  grep -q "\b$needed\b" <<<"$depends" || fail "Depends lacks $needed"
done

dpkg-deb --extract "$deb" "$work/root"
runpath=$(readelf -d "$work/root/opt/kestrix/kestrix" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[[ "$runpath" == '$ORIGIN/lib' ]] || fail "run path is '$runpath'"
# The installed command-line tool finds the library beside it and runs.
"$work/root/opt/kestrix/kestrix-cli" --help >/dev/null || fail "kestrix-cli does not start"

appstreamcli validate --no-net --explain "$work/root/opt/kestrix/share/metainfo/$app_id.metainfo.xml" \
  || fail "AppStream data"

lintian --fail-on error --display-info "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian"; }
cat "$work/lintian.log"
echo "package checks passed"
