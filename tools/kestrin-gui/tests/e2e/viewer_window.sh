#!/usr/bin/env bash
# The real viewer, as a user starts it:
#  - without a display it fails with the shell's message and status 101;
#  - under Xvfb, started with a symbol against the loopback relay peer over QUIC, it shows its
#    window "main", connects at start, and the QUIC relay client subscribes; closing the window
#    ends the process with status 0.
#
#   xvfb-run -a -s "-screen 0 1280x1024x24" viewer_window.sh <kestrin-gui> <relay-peer> <output folder>
set -uo pipefail

viewer=$1
peer=$2
out=$3
. "$(dirname "$0")/harness.sh"

# 1. No display.
env -u DISPLAY -u WAYLAND_DISPLAY "$viewer" >"$out/nodisplay.out" 2>"$out/nodisplay.err"
status=$?
if [ "$status" -eq 101 ] && grep -q '^error while running webshell application: ' "$out/nodisplay.err"; then
  pass "no display: status 101 and the shell's message"
else
  fail "no display: status $status"; cat "$out/nodisplay.err"
fi

# 2. A real window connected to the relay peer.
viewer_pid=
peer_pid=
cleanup() {
  [ -n "$viewer_pid" ] && kill "$viewer_pid" 2>/dev/null
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null
}
trap cleanup EXIT
start_relay_peer

"$viewer" " abat " --protocol quic --quic-url "quic://$quic" --api-key viewer-test-key >"$out/viewer.log" 2>&1 &
viewer_pid=$!

if wid=$(wait_until 60 xdotool search --name '^ABAT — Vyra v' 2>/dev/null && xdotool search --name '^ABAT — Vyra v' | head -n 1) && [ -n "$wid" ]; then
  pass "the window shows, titled after the auto-connected symbol"
else
  fail "no window titled 'ABAT — Vyra v...'"; xdotool search --name . getwindowname %@ 2>/dev/null
fi
if wait_until 30 grep -q 'L2 GUI: connecting via QUIC to quic://127.0.0.1:[0-9]* for ABAT' "$out/viewer.log"; then
  pass "auto-connect starts the QUIC relay client"
else
  fail "no auto-connect line"
fi
if wait_until 30 grep -qi 'subscribed' "$out/viewer.log"; then
  pass "the relay client subscribes"
else
  fail "the relay client did not subscribe"
fi
if grep -q 'viewer-test-key' "$out/viewer.log"; then
  fail "the API key reached the log"
else
  pass "the API key stays out of the log"
fi

import -window root "$out/screen.png" 2>/dev/null || true

# Closing the window ends the program.
[ -n "${wid:-}" ] && xdotool windowkill "$wid" 2>/dev/null
if wait_until 30 sh -c "! kill -0 $viewer_pid 2>/dev/null"; then
  pass "closing the window ends the program"
else
  fail "the program outlived its window"
fi
viewer_pid=

if ((failures)); then
  echo "--- viewer log"; cat "$out/viewer.log"
  echo "$failures failed"
  exit 1
fi
echo "all passed"
