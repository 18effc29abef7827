#!/usr/bin/env bash
# Sets everything up and runs every test: the whole suite on the normal build, then the
# unit and integration tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/deps.sh"

# The tests' session bus activates what a desktop's would, except a Secret Service: tests
# that want one start their own keyring, and an activated one would wait for a password
# prompt under the virtual X server.
bus_dir="$root/build/test-session-bus"
rm -rf "$bus_dir"
mkdir -p "$bus_dir/services"
for file in /usr/share/dbus-1/services/*.service; do
  [[ -e "$file" ]] || continue
  if grep -qE '^Name=(org\.freedesktop\.secrets|org\.gnome\.keyring.*|org\.freedesktop\.impl\.portal\.Secret)$' "$file"; then
    continue
  fi
  ln -s "$file" "$bus_dir/services/"
done
cat >"$bus_dir/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$bus_dir/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF

# Screens are tested in a virtual X server with its own session bus.
run_headless() {
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session --config-file="$bus_dir/session.conf" -- "$@"
}

say() { printf '\n==> %s\n' "$*"; }

# The real peers of the end-to-end tests (code-server, the browser driver) are installed once
# into the user's cache before the clock of any test starts, while the build runs; later runs
# find them there.
peers_log="$root/build/peers.log"
("$root/scripts/code_server_peer.sh" && "$root/scripts/browser_driver.sh") >"$peers_log" 2>&1 </dev/null &
peers_pid=$!

say "Building the test build (build/)"
"$root/scripts/build.sh" release
if ! wait "$peers_pid"; then
  cat "$peers_log" >&2
  echo "The end-to-end tests' peers could not be installed" >&2
  exit 1
fi

say "Running every test in a virtual X server"
run_headless ctest --test-dir "$root/build" --output-on-failure --parallel "$jobs" --timeout 300

say "Building the sanitizer build (build-asan/: unit and integration tests only)"
"$root/scripts/build.sh" asan
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}
say "Running the unit and integration tests under AddressSanitizer"
run_headless ctest --test-dir "$root/build-asan" --output-on-failure --parallel "$jobs" --timeout 600 -L 'unit|integration'

say "Fuzzing"
# The HTTP engine's parsing under libFuzzer (clang, ASan+UBSan), a bounded time per target.
cmake -S "$root/fuzz" -B "$root/build-fuzz" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DLUMORA_FUZZ_SECONDS="${LUMORA_FUZZ_SECONDS:-30}"
cmake --build "$root/build-fuzz" --parallel "$jobs"
ctest --test-dir "$root/build-fuzz" --output-on-failure --parallel "$jobs"
