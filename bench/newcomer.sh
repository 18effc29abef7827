#!/usr/bin/env bash
# Newcomer benchmark: from the README's first command (scripts/run.sh, warm build) to the
# sign-in screen, and from the click on "sign in" to the projects grid, for a newcomer with an
# empty home and a local platform that starts for the first time. The first sign-in on a
# machine checks every developer tool before the first snapshot; a second figure shows the
# same path on a machine whose tools were checked before (`kestrix-cli tools`). Prints medians.
# Usage: bench/newcomer.sh [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}

# Warm: the build, the packages and code-server are there before the clock starts.
"$root/scripts/deps.sh"
"$root/scripts/build.sh" local >/dev/null
"$root/scripts/code_server_peer.sh" >/dev/null
# The newcomers below get empty homes, but share the installed code-server.
export KESTRIX_TEST_PEERS_DIR=${KESTRIX_TEST_PEERS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrix-test-peers}

if [[ -z "${NEWCOMER_INNER:-}" ]]; then
  exec env NEWCOMER_INNER=1 xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$0" "$@"
fi

# shellcheck source=bench/desktop_keyring.sh
source "$root/bench/desktop_keyring.sh"
now() { date +%s.%N; }
wait_for() {  # FILE PATTERN SECONDS
  local deadline=$(($(date +%s) + $3))
  until grep -q -- "$2" "$1" 2>/dev/null; do
    (($(date +%s) < deadline)) || return 1
    sleep 0.01
  done
}

# Runs a program until MARKER appears in its output, then ends it with its group; prints the
# seconds from exec to the marker, and keeps when the projects grid was drawn in LOG.times.
time_to() {  # LOG MARKER PROGRAM
  local log=$1 marker=$2 begin end grid=""
  begin=$(now)
  setsid "$3" >"$1" 2>&1 &
  local pid=$!
  wait_for "$log" "$marker" 30 || { cat "$log" >&2; kill -- -"$pid" 2>/dev/null; return 1; }
  end=$(now)
  if [[ "$marker" == "Screen /home drawn" ]] && wait_for "$log" "Projects grid drawn" 30; then grid=$(now); fi
  printf 'start=%s\ngrid=%s\n' "$begin" "${grid:-$end}" >"$log.times"
  kill -- -"$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  awk -v a="$end" -v b="$begin" 'BEGIN { print a - b }'
}

first=()
signin=()
checked=()
restart=()
grid_again=()
minimal=()
for attempt in $(seq $((2 * runs))); do
  run=$(((attempt + 1) / 2))
  seeded=$((attempt % 2 == 0))
  work=$(mktemp -d /tmp/kestrix-newcomer-XXXXXX)
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
  export NEWCOMER_PLATFORM_DATA="$work/platform" KESTRIX_LOCAL_PLATFORM_DATA="$work/platform"
  export NEWCOMER_BROWSER_LOG="$work/browser.log" LUMORA_TOOLBOX_LOG=1
  mkdir -p "$HOME/.local/share/applications" "$XDG_CONFIG_HOME"
  cat >"$XDG_DATA_HOME/applications/newcomer-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Newcomer browser
Exec=/usr/bin/python3 $root/bench/newcomer_browser.py %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
DESKTOP
  printf '[Default Applications]\nx-scheme-handler/http=newcomer-browser.desktop\nx-scheme-handler/https=newcomer-browser.desktop\n' \
    >"$XDG_CONFIG_HOME/mimeapps.list"

  start_desktop_keyring "$work/keyring"

  if ((seeded)); then "$root/build-local/kestrix-cli" tools >/dev/null 2>&1 || true; fi

  log="$work/app.log"
  start=$(now)
  setsid "$root/scripts/run.sh" >"$log" 2>&1 &
  app=$!
  if ! wait_for "$log" "\[main\] Screen / drawn" 30; then
    echo "run $run: no sign-in screen; log:" >&2
    cat "$log" >&2
    kill -- -"$app" 2>/dev/null || true
    exit 1
  fi
  shown=$(now)

  # The click goes through the accessibility bus, by the button's identifier.
  clicked=$(now)
  "$root/bench/newcomer_click.py" "$(pgrep -n -x kestrix)" local-auth-sign-in 2>/dev/null
  if ! wait_for "$log" "\[main\] Projects grid drawn" 30; then
    echo "run $run: no projects grid; log:" >&2
    cat "$log" "$NEWCOMER_BROWSER_LOG" >&2
    kill -- -"$app" 2>/dev/null || true
    exit 1
  fi
  grid=$(now)
  took=$(awk -v a="$grid" -v b="$clicked" 'BEGIN { print a - b }')
  if ((seeded)); then
    checked+=("$took")
    printf 'run %d, tools checked before: sign-in -> projects grid %.2f s\n' "$run" "$took"
  else
    first+=("$(awk -v a="$shown" -v b="$start" 'BEGIN { print a - b }')")
    signin+=("$took")
    printf 'run %d: first command -> sign-in screen %.2f s, sign-in -> projects grid %.2f s\n' "$run" \
      "${first[-1]}" "$took"
  fi

  # Closing the window ends run.sh, which stops the platform.
  kill -TERM "$(pgrep -n -x kestrix)" 2>/dev/null || true
  wait "$app" 2>/dev/null || true

  if ((seeded)); then
    # The next start of the same user: signed in, against the platform started on its own;
    # alternated with the minimal gtkmm window for the ratio.
    "$root/build-local/kestrix-local-platform" --data-dir "$work/platform" >"$work/platform.log" 2>&1 &
    platform=$!
    wait_for "$work/platform.log" "^Local platform ready" 20
    for _ in 1 2 3; do
      restart+=("$(time_to "$work/restart.log" "Screen /home drawn" "$root/build-local/kestrix")")
      grid_again+=("$(awk -v a="$(grep -m1 -o '^grid=.*' "$work/restart.log.times" | cut -d= -f2)" \
        -v b="$(grep -m1 -o '^start=.*' "$work/restart.log.times" | cut -d= -f2)" 'BEGIN { print a - b }')")
      minimal+=("$(time_to "$work/minimal.log" "first-frame" "$root/build-local/bench/startup_minimal_window")")
    done
    kill "$platform" 2>/dev/null || true
    wait "$platform" 2>/dev/null || true
  fi
  kill "$keyring" 2>/dev/null || true
  pgrep -f "kestrix-local-platform --data-dir $work/platform" >/dev/null && echo "run $run: platform still running" >&2
  if [[ -n "${NEWCOMER_KEEP_LOGS:-}" ]]; then cp "$log" "/tmp/newcomer-run-$attempt.log"; fi
  rm -rf "$work"
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
printf 'first command -> sign-in screen: median %.2f s over %d runs (target <= 5 s)\n' "$(median "${first[@]}")" "$runs"
printf 'sign-in -> projects grid:        median %.2f s over %d runs (target <= 2 s)\n' "$(median "${signin[@]}")" "$runs"
printf '  same, tools checked before:     median %.2f s over %d runs\n' "$(median "${checked[@]}")" "$runs"
main=$(median "${restart[@]}")
base=$(median "${minimal[@]}")
printf 'signed-in start -> main window:  median %.3f s, minimal gtkmm window %.3f s (%.2fx), over %d starts\n' \
  "$main" "$base" "$(awk -v a="$main" -v b="$base" 'BEGIN { print a / b }')" "${#restart[@]}"
printf 'signed-in start -> projects grid: median %.3f s\n' "$(median "${grid_again[@]}")"
