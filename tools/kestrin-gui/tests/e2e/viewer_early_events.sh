#!/usr/bin/env bash
# What a session sends before the page listens reaches the page: the real viewer, auto-connected
# at start, against the loopback relay peer, which sends its initial messages (book, company,
# depth-status text and, when asked for, a band) right after the subscribe and then nothing more
# for a minute. So everything on screen was sent while the page was still loading.
#  - band display off: the depth-status bar and the ladder show, and no band is sent: no band
#    row, the band light stays out;
#  - band display on (--luld-enabled): the band light is lit and the band row shows (the ladder
#    starts one row lower than without it).
#
#   xvfb-run -a -s "-screen 0 1280x1024x24 -noreset -r" viewer_early_events.sh <kestrin-gui> <relay-peer> <output folder>
set -uo pipefail

viewer=$1
peer=$2
out=$3
. "$(dirname "$0")/harness.sh"

start_relay_peer --interval-ms 60000

# The first row (y) of the ladder: the first level's colour in the column x=30 of the window.
ladder_top() {
  convert "$1" -crop "1x$(identify -format '%h' "$1")+30+0" +repage txt:- 2>/dev/null \
    | awk -F'[,:]' 'tolower($0) ~ /#2f9755/ { print $2; exit }'
}
depth_status_pixels() { pixels_in "$1" '#c8902a' "$(identify -format '%wx%h+0+0' "$1")"; }
# The band light sits at the right end of the toolbar, lit in the bid colour.
band_light_pixels() {
  local w
  w=$(identify -format '%w' "$1")
  pixels_in "$1" '#00c850' "140x40+$((w - 140))+0"
}

# Runs the viewer with the extra arguments until the depth-status bar and the ladder are on screen
# (and, with $1 = on, the band light is lit), screenshots into $shot; sets $top.
run_viewer() {
  local mode=$1; shift
  "$viewer" ABAT --protocol quic --quic-url "quic://$quic" "$@" >"$out/viewer-$mode.log" 2>&1 &
  viewer_pid=$!
  wid=
  wait_until 60 sh -c "xdotool search --name '^ABAT — Vyra v' >/dev/null 2>&1" &&
    wid=$(xdotool search --name '^ABAT — Vyra v' | head -n 1)
  shot=$out/$mode.png
  drawn() {
    import -window "$wid" "$shot" 2>/dev/null || return 1
    top=$(ladder_top "$shot")
    [ -n "$top" ] && [ "$(depth_status_pixels "$shot")" -gt 1000 ] || return 1
    [ "$mode" = off ] || [ "$(band_light_pixels "$shot")" -gt 15 ]
  }
  top=
  if [ -n "$wid" ] && wait_until 30 drawn; then
    pass "band display $mode: the ladder and the depth-status bar sent before the page listened are on screen"
  else
    fail "band display $mode: the screen lacks what was sent at the start (ladder top '${top}', depth-status pixels $(depth_status_pixels "$shot" 2>/dev/null))"
  fi
  sleep 1  # anything late would show now
  import -window "$wid" "$shot" 2>/dev/null
  top=$(ladder_top "$shot")
  kill "$viewer_pid" 2>/dev/null
  wait "$viewer_pid" 2>/dev/null
  viewer_pid=
}

run_viewer off
top_off=$top
lit_off=$(band_light_pixels "$shot")
[ "${lit_off:-0}" -eq 0 ] && pass "band display off: the band light stays out" || fail "band display off: the band light is lit ($lit_off pixels)"

run_viewer on --luld-enabled
top_on=$top
lit_on=$(band_light_pixels "$shot")
[ "${lit_on:-0}" -gt 15 ] && pass "band display on: the band light is lit ($lit_on pixels)" || fail "band display on: the band light is out ($lit_on pixels)"
if [ -n "$top_off" ] && [ -n "$top_on" ] && ((top_on >= top_off + 12)); then
  pass "band display on: the band row shows (the ladder starts at y=$top_on, without bands at y=$top_off)"
else
  fail "band display on: no band row (ladder top y=${top_on:-none}, without bands y=${top_off:-none})"
fi
grep -q 'subscribed to ABAT (with LULD)' "$out/viewer-on.log" && pass "the relay client asked for bands" \
  || fail "the relay client did not ask for bands"

if ((failures)); then
  for m in off on; do echo "--- viewer log ($m)"; cat "$out/viewer-$m.log"; done
  echo "$failures failed"
  exit 1
fi
echo "all passed"
