#!/usr/bin/env bash
# A relay that goes away is shown as gone, not as a live feed. The real viewer as shipped
# (WebKit's sandbox on), with a window manager, auto-connected over QUIC to the loopback relay
# peer at a 1 ms interval; the peer sends ABAT no status texts of its own, so the depth-status bar
# is empty while the feed is live. The peer is stopped for 10 s and started again on the same
# ports:
#  - within two seconds of the client's "disconnected ... reconnecting" line (before its next
#    attempt, 3 s later) the bar says so, and it stays while the relay is away;
#  - once the client has subscribed again the bar is empty again and the ladder changes.
# Then the peer is stopped once more and, while the bar shows the loss, Disconnect is pressed in
# the page: nothing reconnects any more, so within two seconds the bar is gone (the peer sent no
# text of its own to show instead) and the page shows the session disconnected, and it stays so.
#
#   xvfb-run -a -s "-screen 0 1280x1024x24 -noreset -r" viewer_relay_loss.sh <kestrin-gui> <relay-peer> <output folder>
set -uo pipefail

viewer=$1
peer=$2
out=$3
. "$(dirname "$0")/harness.sh"

start_window_manager
start_relay_peer --interval-ms 1 --info-symbols OTHER
quic_port=${quic##*:}
wss_port=${wss##*:}
log=$out/viewer.log

start_shipped_viewer ABAT --protocol quic --quic-url "quic://$quic"
if [ -z "$wid" ]; then
  fail "no window titled 'ABAT — Vyra v...'"; cat "$log"; exit 1
fi

shot=$out/probe.png
bar=0
ladder=0
look() {
  import -window "$wid" "$shot" 2>/dev/null || return 1
  bar=$(pixels_of "$shot" '#c8902a')
  ladder=$(ladder_pixels "$shot")
}
bar_shown() { look && [ "$bar" -gt 2000 ]; }
live_without_bar() { look && [ "$bar" -eq 0 ] && [ "$ladder" -gt 1000 ]; }
count() { grep -c -- "$1" "$log" 2>/dev/null || true; }
# Seconds since the epoch of the first log line holding $1 (its UTC time stamp).
line_time() {
  local stamp
  stamp=$(grep -m1 -- "$1" "$log" | cut -d' ' -f1)
  [ -n "$stamp" ] && date -u -d "${stamp%Z}" +%s.%N
}
# Takes up to 40 screenshots, 50 ms apart, until "$@" holds. held_at: when the one that made it
# hold was started (empty when none did); missed_at: when the last one that did not was started
# (empty when the first one did). A screenshot shows the window as it was at some moment between
# its start and its end, and on a loaded machine one takes a second or two (writing and counting
# its pixels as well): so only a screenshot started after a bound that did not show the change
# proves the change late, and one that shows it proves that it came before that one ended.
held_at=
missed_at=
first_shot_where() {
  local started
  held_at=
  missed_at=
  for _ in $(seq 1 40); do
    started=$(date -u +%s.%N)
    if "$@"; then held_at=$started; return 0; fi
    missed_at=$started
    sleep 0.05
  done
  return 1
}
# Whether it held, and no screenshot that did not show it was started more than $2 seconds after
# the time $1; and how long after that time the last one that missed it and the one that showed it
# were started.
held_within() {
  [ -n "$held_at" ] && { [ -z "$missed_at" ] || awk -v m="$missed_at" -v b="$1" -v l="$2" 'BEGIN { exit !(m - b <= l) }'; }
}
held_after() {
  awk -v a="$held_at" -v m="$missed_at" -v b="$1" \
    'BEGIN { if (m != "") printf "not shown %.2f s after, ", m - b; if (a != "") printf "shown %.2f s after", a - b; else printf "never shown" }'
}

if wait_until 60 live_without_bar; then
  pass "live: the ladder shows and the status bar is empty"
else
  fail "not live at the start (ladder $ladder pixels, bar $bar pixels)"; cat "$log"; exit 1
fi

kill "$peer_pid"
wait "$peer_pid" 2>/dev/null
peer_pid=
lost_line='L2 QUIC disconnected for ABAT, reconnecting in 3s...'
if wait_until 40 grep -q -- "$lost_line" "$log"; then
  # The first screenshot that shows the bar is taken within two seconds of the line's own time stamp.
  first_shot_where bar_shown
  logged_at=$(line_time "$lost_line")
  if held_within "$logged_at" 2.0; then
    pass "the loss shows within two seconds of the client's line ($(held_after "$logged_at"))"
  else
    fail "the loss did not show within two seconds of the client's line ($(held_after "$logged_at"), bar $bar pixels)"
  fi
  cp "$shot" "$out/lost.png"
else
  fail "the client did not notice the relay's end"
fi

sleep 8
if bar_shown; then
  pass "the loss still shows while the relay is away"
else
  fail "the loss no longer shows while the relay is away (bar $bar pixels)"
fi

"$peer" --quic-port "$quic_port" --ws-port "$wss_port" --cert "$out/ca/server.pem" --key "$out/ca/server.key" \
  --interval-ms 1 --info-symbols OTHER >"$out/peer2.out" 2>"$out/peer2.err" &
peer_pid=$!
if wait_until 40 sh -c "[ \$(grep -c 'L2 QUIC: authenticated and subscribed to ABAT' '$log') -ge 2 ]"; then
  pass "the client subscribed again once the relay was back"
else
  fail "no second subscription"; cat "$out/peer2.err"
fi
if wait_until 10 live_without_bar; then
  first=$(ladder_pixels "$shot")
  cp "$shot" "$out/back.png"
  changed() { look && [ "$bar" -eq 0 ] && ! cmp -s "$shot" "$out/back.png"; }
  if wait_until 10 changed; then
    pass "live again: the status bar is empty and the ladder changes"
  else
    fail "live again, but the ladder does not change (or the bar came back: $bar pixels)"
  fi
else
  fail "the bar still shows after the relay came back ($bar pixels)"
fi

# The page's connection dot is the only thing in the toolbar in the bid colour while a session
# runs (the symbol field's focus ring has it too, so the focus is not left there).
toolbar=$out/toolbar.png
dot=0
look_toolbar() {
  convert "$shot" -crop 100000x40+0+0 +repage "$toolbar" 2>/dev/null || return 1
  dot=$(pixels_of "$toolbar" '#00c850')
}
disconnected_without_bar() {
  look && look_toolbar && [ "$bar" -eq 0 ] && [ "$dot" -eq 0 ] &&
    xdotool getwindowname "$wid" | grep -q '^Vyra v'
}

kill "$peer_pid"
wait "$peer_pid" 2>/dev/null
peer_pid=
lost_twice() { [ "$(count "$lost_line")" -ge 2 ]; }
if wait_until 40 lost_twice && wait_until 5 bar_shown &&
   look_toolbar && [ "$dot" -gt 0 ]; then
  pass "the loss shows again while the session runs"
  xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || xdotool windowfocus --sync "$wid"
  xdotool mousemove --window "$wid" 40 21 click 1  # into the symbol field, then to Disconnect
  sleep 0.3
  xdotool key --clearmodifiers --delay 30 Tab space
  pressed_at=$(date -u +%s.%N)
  first_shot_where disconnected_without_bar
  if held_within "$pressed_at" 2.0; then
    pass "Disconnect during the loss: the bar is gone and the page shows Disconnected ($(held_after "$pressed_at"))"
    # Past the client's pause between connections (3 s): nothing puts the notice back.
    sleep 4
    if disconnected_without_bar; then
      pass "the bar stays gone after the disconnect"
    else
      fail "after the disconnect: bar $bar pixels, connection dot $dot pixels, title '$(xdotool getwindowname "$wid")'"
    fi
  else
    fail "Disconnect during the loss: bar $bar pixels, connection dot $dot pixels, title '$(xdotool getwindowname "$wid")' ($(held_after "$pressed_at") the press)"
  fi
  cp "$shot" "$out/disconnected.png"
else
  fail "the second loss did not show (bar $bar pixels, connection dot $dot pixels)"
fi

if ((failures)); then
  echo "--- viewer log (last 40 lines)"; tail -n 40 "$log"
  echo "$failures failed"
  exit 1
fi
echo "all passed"
