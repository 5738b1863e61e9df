#!/bin/sh
# Runs a program on a private D-Bus session with gnome-keyring's Secret Service, its login
# keyring created and unlocked with a throw-away password, in a throw-away HOME that is removed
# afterwards. Usage: with_secret_service.sh <program> [args...]
set -eu
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestrin-keyring-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY XDG_DATA_HOME XDG_CONFIG_HOME
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c '
  printf %s throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' sh "$@"
