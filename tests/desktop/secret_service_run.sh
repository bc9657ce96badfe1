#!/bin/sh
# Runs the network test's Secret Service case inside a private session bus,
# with a gnome-keyring of a temporary home unlocked by a test password: the
# user's own keyring and bus are never touched. Skips (77) without them.
# Usage: secret_service_run.sh TEST_BINARY
set -u
test_binary=$1
for program in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$program" >/dev/null 2>&1; then
    echo "skipped: $program is not installed (Debian: dbus, gnome-keyring)"
    exit 77
  fi
done
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/data" "$home/config" "$home/cache" "$home/run"
chmod 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run"
unset DISPLAY WAYLAND_DISPLAY
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
# The keyring goes away with the bus when dbus-run-session ends.
dbus-run-session -- sh -c '
  printf "%s" "test-keyring-password" |
    gnome-keyring-daemon --unlock --components=secrets >"$HOME/keyring.out" 2>&1 || {
    echo "skipped: gnome-keyring-daemon would not start"; cat "$HOME/keyring.out"; exit 77; }
  TARNEL_TEST_SECRET_SERVICE=1 "$1" secretServiceKeepsPasswordsAcrossSessions
' sh "$test_binary"
