#!/usr/bin/env bash
# A change of symbol shows only the new symbol's own lines. The real viewer as shipped (WebKit's
# sandbox on), with a window manager, against the loopback relay peer at a 1 ms interval that
# sends company information, status texts and bands for DRILL only (NOBAND gets its book, trades
# and volume alone), band display on. The viewer starts on NOBAND, then switches between DRILL
# and NOBAND ten times, by Enter in the symbol field and by the Connect button (a disconnect,
# then a connect). After each switch the window must show, and keep showing:
#  - DRILL: the depth-status bar, the company line and the band row;
#  - NOBAND: none of them (the ladder starts where it did at a fresh start on NOBAND).
#
#   xvfb-run -a -s "-screen 0 1280x1024x24 -noreset -r" viewer_switch.sh <kestrin-gui> <relay-peer> <output folder> [switches]
set -uo pipefail

viewer=$1
peer=$2
out=$3
switches=${4:-10}
. "$(dirname "$0")/harness.sh"

start_window_manager
start_relay_peer --interval-ms 1 --info-symbols DRILL

# The first row (y) of the ladder: the first level's colour in the column x=30 of the window.
ladder_top() {
  convert "$1" -crop "1x$(identify -format '%h' "$1")+30+0" +repage txt:- 2>/dev/null \
    | awk -F'[,:]' 'tolower($0) ~ /#2f9755/ { print $2; exit }'
}
# The depth-status bar's background and the company line's text share this colour.
info_pixels() { pixels_of "$1" '#c8902a'; }

log=$out/viewer.log
start_shipped_viewer NOBAND --protocol quic --quic-url "quic://$quic" --luld-enabled
if [ -z "$wid" ]; then
  fail "no window titled 'NOBAND — Vyra v...'"; cat "$out/viewer.log"; exit 1
fi
xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || xdotool windowfocus --sync "$wid"

shot=$out/probe.png
top=
measure() {
  import -window "$wid" "$shot" 2>/dev/null || return 1
  top=$(ladder_top "$shot")
  info=$(info_pixels "$shot")
  [ -n "$top" ]
}

# A fresh start on NOBAND: where its ladder starts with nothing above it.
if wait_until 60 measure && sleep 2 && measure && [ "$info" -eq 0 ]; then
  plain_top=$top
  pass "fresh NOBAND: ladder at y=$plain_top, no status bar, no company line"
else
  fail "fresh NOBAND: ladder top '${top}', $info pixels of status bar or company line"
  cat "$out/viewer.log"; exit 1
fi
cp "$shot" "$out/fresh-noband.png"
info_top=

# What the window must show for symbol $1.
shows() {
  measure || return 1
  if [ "$1" = DRILL ]; then
    # The status bar is a full-width band of its colour; the band row and company line push the
    # ladder down (measured once the window has settled, then held to: the lines above the ladder
    # come one after another).
    [ "$info" -gt 2000 ] || return 1
    if [ -z "$info_top" ]; then
      ((top >= plain_top + 30)) || return 1
      local first=$top
      sleep 1.5
      measure && [ "$info" -gt 2000 ] && [ "$top" -eq "$first" ] || return 1
      info_top=$top
      return
    fi
    [ "$top" -eq "$info_top" ]
  else
    [ "$info" -eq 0 ] && [ "$top" -eq "$plain_top" ]
  fi
}

keys() { xdotool key --clearmodifiers --delay 30 "$@"; }
toolbar_bid=0
toolbar_ask=0
look_toolbar() {
  import -window "$wid" "$shot" 2>/dev/null || return 1
  toolbar_bid=$(button_and_dot_pixels "$shot" '#00c850')
  toolbar_ask=$(button_and_dot_pixels "$shot" '#dc3232')
}
field_focused() { look_toolbar && [ "$(field_ring_pixels "$shot")" -gt 0 ]; }
# Out of a session: the page has taken the end of the session (the dot in the ask colour) and the
# button says Connect again.
page_disconnected() { look_toolbar && [ "$toolbar_bid" -eq 0 ] && [ "$toolbar_ask" -gt 0 ]; }

# A session started at launch leaves the focus on the page: a click puts it in the symbol field
# (at the toolbar's left end); from there on each switch leaves it there. The keys wait for the
# field's focus ring: the web view hands the page its mouse and its key events each in a queue of
# their own, so on a busy machine a key sent after the click may reach the page before the click.
xdotool mousemove --window "$wid" 40 21 click 1
if ! wait_until "$keys_limit" field_focused; then
  fail "the click did not put the focus in the symbol field"; cat "$out/viewer.log"; exit 1
fi

symbol=NOBAND
for ((i = 1; i <= switches; i++)); do
  [ "$symbol" = NOBAND ] && symbol=DRILL || symbol=NOBAND
  if ((((i - 1) / 2) % 2 == 0)); then  # Enter twice (to each symbol), then the button twice
    how="Enter"
    keys ctrl+a
    xdotool type --delay 20 "$symbol"
    keys Return
  else
    how="the Connect button"
    keys Tab space           # Disconnect
    # The same button connects once the page has taken the end of the session.
    if ! wait_until "$keys_limit" page_disconnected; then
      fail "switch $i: the page did not show the session ended ($toolbar_bid bid, $toolbar_ask ask pixels at the button and the dot)"
      break
    fi
    keys shift+Tab ctrl+a
    xdotool type --delay 20 "$symbol"
    keys Tab space shift+Tab # Connect, then back to the symbol field
  fi
  if wait_until "$keys_limit" sh -c "xdotool getwindowname $wid | grep -q '^$symbol — Vyra v'" &&
     wait_until 20 shows "$symbol" &&
     sleep 1.5 && shows "$symbol"; then
    pass "switch $i to $symbol by $how: the window shows $symbol's own lines (ladder at y=$top, $info status/company pixels)"
  else
    fail "switch $i to $symbol by $how: ladder at y=${top:-none} (NOBAND alone: $plain_top, DRILL: ${info_top:-unknown}), $info status/company pixels"
    cp "$shot" "$out/switch-$i-$symbol.png"
  fi
done

if ((failures)); then
  echo "--- viewer log (last 60 lines)"; tail -n 60 "$out/viewer.log"
  echo "$failures failed"
  exit 1
fi
echo "all passed"
