#!/usr/bin/env bash
# The real viewer built with AddressSanitizer and UndefinedBehaviorSanitizer (leaks included),
# as a user runs it (WebKit's sandbox on): under a window manager it connects at start to the
# loopback relay peer sending a change every millisecond, changes symbol, disconnects and stays up
# while idle, reconnects, saves WebSocket settings through the dialog (which restarts the session
# over WebSocket) and closes with Ctrl+W. Any report of a sanitizer, in the viewer or in the peer,
# fails the run; so does a viewer that exports its code to the engine's libraries.
#
#   xvfb-run -a -s "-screen 0 1280x1024x24 -noreset -r" viewer_sanitized.sh <kestrin-gui> <relay-peer> <output folder>
set -uo pipefail

viewer=$1
peer=$2
out=$3
. "$(dirname "$0")/harness.sh"
unset WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS
settings_file=$HOME/.config/brantle/kestrin-gui.json

# AddressSanitizer's reports (memory errors, and leaks at exit) go to files of their own
# (asan.<pid>), whatever a process does with its stderr; UndefinedBehaviorSanitizer's go to stderr
# (the viewer's log, the peer's stderr) in this runtime. What the system libraries keep to the end
# is suppressed by name (lsan.supp).
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$out/asan"
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

if ! ldd "$viewer" | grep libasan >/dev/null; then
  echo "$viewer is not built with AddressSanitizer"; exit 1
fi
# The viewer exports none of its code (only data of the libraries it links, by copy relocation):
# the engine's libraries bind to their own copies of inline library functions, never to the
# viewer's instrumented ones.
exported=$(nm -D --defined-only "$viewer" | awk '$2 ~ /^[TWiu]$/')
if [ -z "$exported" ]; then
  pass "the viewer exports none of its code"
else
  fail "the viewer exports $(wc -l <<<"$exported") symbols of its code, e.g. $(head -n 3 <<<"$exported" | awk '{print $3}' | tr '\n' ' ')"
fi

count() { grep -c -- "$1" "$log" 2>/dev/null || true; }
log_reaches() { [ "$(count "$1")" -ge "$2" ]; }
viewer_runs() { kill -0 "$viewer_pid" 2>/dev/null; }
title_is() { xdotool getwindowname "$wid" 2>/dev/null | grep -q "$1"; }
keys() { xdotool key --delay 60 "$@"; }
type_text() { xdotool type --delay 40 "$1"; }
# The page has loaded and styled itself: the symbol field's frame and the empty best bid are
# drawn in the bid colour.
page_drawn() {
  import -window "$wid" "$out/probe.png" 2>/dev/null || return 1
  [ "$(pixels_of "$out/probe.png" '#00c850')" -gt 40 ]
}

start_window_manager
start_relay_peer --interval-ms 1

log=$out/viewer.log
started=$SECONDS
"$viewer" ABAT --protocol quic --quic-url "quic://$quic" >"$log" 2>&1 &
viewer_pid=$!

# A sanitized viewer starts slower: bounds of two minutes.
wid=
wait_until 120 sh -c "xdotool search --onlyvisible --name '^ABAT — Vyra v' >/dev/null 2>&1" &&
  wid=$(xdotool search --onlyvisible --name '^ABAT — Vyra v' | head -n 1)
if [ -n "$wid" ] && wait_until 120 log_reaches 'L2 QUIC: authenticated and subscribed to ABAT' 1; then
  pass "auto-connect: the window, titled ABAT, and the QUIC session"
else
  fail "no window or no QUIC session for ABAT"
fi

if [ -n "$wid" ]; then
  xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || xdotool windowfocus --sync "$wid"
  # The page asks for the state when it loads and draws it.
  wait_until 120 page_drawn || echo "note: the page did not show its focused symbol field"
  sleep 1

  # A change of symbol in the field, which has no focus while connected: the first Tab gives it.
  keys Tab ctrl+a
  type_text msft
  keys Return
  if wait_until 60 log_reaches 'L2 QUIC: authenticated and subscribed to MSFT' 1 &&
     wait_until 30 title_is '^MSFT — Vyra v'; then
    pass "a change of symbol connects to MSFT"
  else
    fail "no QUIC session for MSFT (title: $(xdotool getwindowname "$wid" 2>/dev/null))"
  fi

  # Disconnected with the button next to the field, the viewer stays up while nothing comes: the
  # web engine lets its JavaScript context go about 10 s after the last call into the page (an
  # engine that called into the viewer's instrumented code ended the viewer there). The button
  # is disabled until the page hears that the new session is up, and Tab passes over it
  # meanwhile: the keys wait until the page shows it up and the button enabled (in the ask
  # colour), with the focus in the field. A click gives the field the focus where it lacks it,
  # and the keys then wait for its focus ring: the web view hands the page its mouse and its key
  # events each in a queue of its own, so a key sent after a click may reach the page first.
  shot=$out/probe.png
  session_up() {
    import -window "$wid" "$shot" 2>/dev/null &&
      [ "$(button_and_dot_pixels "$shot" '#00c850')" -gt 0 ] && [ "$(button_and_dot_pixels "$shot" '#dc3232')" -gt 0 ]
  }
  field_focused() { import -window "$wid" "$shot" 2>/dev/null && [ "$(field_ring_pixels "$shot")" -gt 0 ]; }
  stops=$(count 'L2 QUIC: shutdown signal for MSFT')
  if wait_until "$keys_limit" session_up; then
    field_focused || xdotool mousemove --window "$wid" 30 21 click 1
    wait_until "$keys_limit" field_focused || echo "note: no focus ring in the symbol field"
    keys Tab space
  else
    echo "note: the page did not show the session up with the button enabled"
  fi
  if wait_until "$keys_limit" log_reaches 'L2 QUIC: shutdown signal for MSFT' $((stops + 1)) &&
     wait_until 30 title_is '^Vyra v'; then
    idle_from=$SECONDS
    while viewer_runs && ((SECONDS - idle_from < 20)); do sleep 1; done
    if viewer_runs; then pass "disconnected, the viewer stays up for 20 s"; else fail "the viewer ended by itself while idle"; fi
  else
    fail "no disconnect"
  fi
  keys shift+Tab Return
  if viewer_runs && wait_until 60 log_reaches 'L2 QUIC: authenticated and subscribed to MSFT' 2; then
    pass "reconnects"
  else
    fail "no reconnect"
  fi

  # Save in the settings dialog: WebSocket to the peer, which restarts the session over it.
  save_ws_settings_in_dialog
  if wait_until "$keys_limit" grep -q '"protocol": "ws"' "$settings_file" 2>/dev/null &&
     wait_until 60 log_reaches 'L2 WS' 1; then
    pass "Save writes the settings and restarts the session over WebSocket"
  else
    fail "no save or no WebSocket session (settings: $(cat "$settings_file" 2>/dev/null))"
  fi
fi

# Closing the window (Ctrl+W in the page) ends the program with status 0.
if viewer_runs; then
  keys ctrl+w
  if wait_until 60 sh -c "! kill -0 $viewer_pid 2>/dev/null"; then
    wait "$viewer_pid"
    status=$?
    if [ "$status" -eq 0 ]; then pass "closing the window ends the program"; else fail "the program ended with status $status"; fi
  else
    fail "the program outlived its window"
  fi
else
  wait "$viewer_pid"
  fail "the viewer ended by itself with status $?"
fi
viewer_pid=
kill "$peer_pid" 2>/dev/null && wait "$peer_pid" 2>/dev/null
peer_pid=

reports=$(find "$out" -maxdepth 1 -name 'asan.*')
pattern='ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|runtime error: '
if [ -z "$reports" ] && ! grep -qE "$pattern" "$log" "$out/peer.err"; then
  pass "no sanitizer report"
else
  fail "sanitizer reports"
  for f in $reports; do echo "--- $f"; cat "$f"; done
  grep -A 30 -E "$pattern" "$out/peer.err"
fi

if ((failures)); then
  echo "--- viewer log"; tail -n 200 "$log"
  echo "$failures failed"
  exit 1
fi
echo "all passed"
