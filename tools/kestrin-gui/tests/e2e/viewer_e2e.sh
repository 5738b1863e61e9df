#!/usr/bin/env bash
# The whole program as a user drives it: the real viewer under Xvfb with a window manager, the
# loopback relay peer, and the keyboard. Through its own page the viewer connects over QUIC,
# shows ladder rows that keep changing, disconnects and reconnects, saves WebSocket settings
# through the dialog (which restarts the session over WebSocket), and after a restart connects
# at start with the saved settings.
#
#   xvfb-run -a -s "-screen 0 1280x1024x24 -noreset -r" viewer_e2e.sh <kestrin-gui> <relay-peer> <output folder>
set -uo pipefail

viewer=$1
peer=$2
out=$3
. "$(dirname "$0")/harness.sh"
settings_file=$HOME/.config/brantle/kestrin-gui.json

count() { grep -c -- "$1" "$2" 2>/dev/null || true; }
# Lines of the log matching $1 reach $2.
log_reaches() { [ "$(count "$1" "$log")" -ge "$2" ]; }

# The page has loaded and styled itself: the focused symbol field's frame and the empty best bid
# are drawn in the bid colour.
page_drawn() {
  import -window "$wid" "$out/probe.png" 2>/dev/null || return 1
  [ "$(pixels_of "$out/probe.png" '#00c850')" -gt 40 ]
}

start_window_manager
start_relay_peer --interval-ms 50

# Starts the viewer with these arguments, logging to $log; sets $wid to its window.
start_viewer() {
  log=$1; shift
  "$viewer" "$@" >"$log" 2>&1 &
  viewer_pid=$!
  wid=
  wait_until 60 sh -c 'xdotool search --onlyvisible --name Vyra >/dev/null 2>&1' || return 1
  wid=$(xdotool search --onlyvisible --name Vyra | head -n 1)
  xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || xdotool windowfocus --sync "$wid"
  # The page asks for the state when it loads and then focuses the symbol field.
  wait_until 60 page_drawn || echo "note: the page did not show its focused symbol field"
  sleep 1
}
keys() { xdotool key --delay 60 "$@"; }
type_text() { xdotool type --delay 40 "$1"; }
shot() { import -window "$wid" "$1" 2>/dev/null; }

# 1. Connect over QUIC by typing a symbol.
if ! start_viewer "$out/viewer1.log" --protocol quic --quic-url "quic://$quic"; then
  fail "the viewer's window did not show"; cat "$out/viewer1.log"; exit 1
fi
type_text abat
keys Return
if wait_until "$keys_limit" log_reaches 'L2 QUIC: authenticated and subscribed to ABAT' 1; then
  pass "Enter in the symbol field connects over QUIC"
else
  fail "no QUIC session for ABAT"
fi
if wait_until "$keys_limit" sh -c "xdotool getwindowname $wid | grep -q '^ABAT — Vyra v'"; then
  pass "the title names the symbol"
else
  fail "title: $(xdotool getwindowname "$wid")"
fi
sleep 2
shot "$out/ladder-1.png"
sleep 1
shot "$out/ladder-2.png"
p1=$(ladder_pixels "$out/ladder-1.png")
if [ "${p1:-0}" -gt 500 ]; then pass "ladder rows on screen ($p1 pixels of the first level colour)"; else fail "no ladder rows on screen ($p1)"; fi
if ! compare -metric AE "$out/ladder-1.png" "$out/ladder-2.png" null: 2>/dev/null; then
  pass "the ladder keeps changing"
else
  fail "two screenshots a second apart are the same"
fi

# 2. Disconnect with the button next to the field, then reconnect with Enter.
stops=$(count 'LULD WS disconnected' "$log")
keys Tab space
if wait_until "$keys_limit" log_reaches 'LULD WS disconnected' $((stops + 1)) &&
   wait_until "$keys_limit" sh -c "xdotool getwindowname $wid | grep -q '^Vyra v'"; then
  pass "the button disconnects"
else
  fail "no disconnect"
fi
sleep 1
keys shift+Tab Return
if wait_until "$keys_limit" log_reaches 'L2 QUIC: authenticated and subscribed to ABAT' 2; then
  pass "reconnects"
else
  fail "no reconnect"
fi

# 3. Settings through the dialog: WebSocket to the peer. Saving restarts the session over it.
save_ws_settings_in_dialog
if wait_until "$keys_limit" grep -q '"protocol": "ws"' "$settings_file" 2>/dev/null &&
   grep -q "\"remote\": \"wss://$wss/api/ws/l2\"" "$settings_file"; then
  pass "the dialog saves the settings file"
else
  fail "settings file: $(cat "$settings_file" 2>/dev/null)"
fi
if wait_until 30 log_reaches 'L2 WS' 1; then
  pass "saving restarts the session over WebSocket"
else
  fail "no WebSocket session after the save"
fi
shot "$out/after-save.png"

# 4. Closing the window ends the program; a new start reads the saved settings back.
xdotool windowkill "$wid" 2>/dev/null
wait_until 30 sh -c "! kill -0 $viewer_pid 2>/dev/null" && pass "closing the window ends the program" || fail "the program outlived its window"
viewer_pid=
if ! start_viewer "$out/viewer2.log" abat; then
  fail "the viewer did not start again"
else
  if wait_until 30 log_reaches 'L2 WS' 1 && ! grep -q 'L2 GUI: connecting via QUIC' "$log"; then
    pass "after a restart the saved WebSocket settings are in force"
  else
    fail "the restart did not use the saved settings"
  fi
  sleep 2
  shot "$out/restarted.png"
  p3=$(ladder_pixels "$out/restarted.png")
  if [ "${p3:-0}" -gt 500 ]; then pass "ladder rows over WebSocket ($p3)"; else fail "no ladder rows over WebSocket ($p3)"; fi
  xdotool windowkill "$wid" 2>/dev/null
  wait_until 30 sh -c "! kill -0 $viewer_pid 2>/dev/null"
  viewer_pid=
fi

if ((failures)); then
  for f in "$out"/viewer*.log; do echo "--- $f"; cat "$f"; done
  echo "$failures failed"
  exit 1
fi
echo "all passed"
