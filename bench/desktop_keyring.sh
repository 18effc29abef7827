# Sourced by the benchmarks: an unlocked keyring on the session bus, as a desktop has one
# (a keyring started on demand would ask for a password nobody can type).
# start_desktop_keyring FOLDER: keeps its files in FOLDER and sets `keyring` to its pid.
start_desktop_keyring() {
  mkdir -p "$1/data"
  printf 'bench' | HOME="$1" XDG_DATA_HOME="$1/data" XDG_RUNTIME_DIR="$1" \
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  keyring=$!
  for _ in $(seq 100); do
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true && return 0
    sleep 0.05
  done
}
