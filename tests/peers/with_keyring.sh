#!/bin/sh
# Runs a command against a Secret Service of its own: a private D-Bus session with
# gnome-keyring's secrets component, its keyrings in a temporary folder removed afterwards, so
# that a test never sees or touches the user's own keyring.
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
mkdir -m 700 "$dir/run"
export HOME="$dir" XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir/run"
# The unlock creates the login keyring, unlocked, as the default collection.
dbus-run-session -- sh -c \
  'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' \
  sh "$@"
