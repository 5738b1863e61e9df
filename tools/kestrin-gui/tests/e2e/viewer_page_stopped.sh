#!/usr/bin/env bash
# A page that stops answering holds none of the viewer's memory: the real viewer, auto-connected
# to the relay peer at a market rate (a change every millisecond, depth 50), has its web process
# stopped for a minute. Meanwhile the viewer's memory stays flat (what waits for the page is kept
# to what the page will show of it); once the web process goes on, the ladder is live again.
#
#   xvfb-run -a -s "-screen 0 1280x1024x24 -noreset -r" viewer_page_stopped.sh <kestrin-gui> <relay-peer> <output folder>
set -uo pipefail

viewer=$1
peer=$2
out=$3
. "$(dirname "$0")/harness.sh"

stop_for=${KESTRIN_PAGE_STOP_SECONDS:-60}
# Growth allowed over the stop, after its first 5 s. A viewer that kept every event for the page
# grew by about 60 kB a second here, 3.3 MB over this span. What the shell keeps stays bounded
# (202 events at this rate), but WebKit's own messages to a stopped web process still pile up in
# the viewer when the stop catches the page with a frame requested: up to about 37 kB a second
# (2 MB over this span), given back when the process goes on.
allowed_kib=2560

web_pid=
resume_web() { [ -n "$web_pid" ] && kill -CONT "$web_pid" 2>/dev/null; }
trap 'resume_web; cleanup' EXIT

start_relay_peer --interval-ms 1
"$viewer" ABAT --depth 50 --protocol quic --quic-url "quic://$quic" >"$out/viewer.log" 2>&1 &
viewer_pid=$!

wid=
wait_until 60 sh -c "xdotool search --name '^ABAT — Vyra v' >/dev/null 2>&1" &&
  wid=$(xdotool search --name '^ABAT — Vyra v' | head -n 1)
if [ -z "$wid" ] || ! wait_until 60 grep -q 'subscribed to ABAT' "$out/viewer.log"; then
  fail "the viewer did not open its window and connect"; tail -n 30 "$out/viewer.log"; exit 1
fi

# The web process: the viewer's descendant of that name.
find_web() {
  local pids=$viewer_pid p child
  while [ -n "$pids" ]; do
    set -- $pids; pids=
    for p in "$@"; do
      for child in $(pgrep -P "$p"); do
        if [ "$(cut -c1-15 "/proc/$child/comm" 2>/dev/null)" = WebKitWebProces ]; then web_pid=$child; return 0; fi
        pids="$pids $child"
      done
    done
  done
  return 1
}
wait_until 30 find_web || { fail "no web process under the viewer"; exit 1; }

# The ladder's region of the window, as a checksum of its pixels: it changes while the page draws.
ladder_sum() {
  import -window "$wid" "$out/now.png" 2>/dev/null || return 1
  convert "$out/now.png" -crop 300x150+0+90 +repage -format '%#' info: 2>/dev/null
}
ladder_moves() {
  local a b
  a=$(ladder_sum) || return 1
  sleep 0.5
  b=$(ladder_sum) || return 1
  [ -n "$a" ] && [ "$a" != "$b" ]
}
if wait_until 30 ladder_moves; then pass "the ladder is live before the stop"; else fail "the ladder never moved"; fi
sleep 5

rss_anon() { awk '$1 == "RssAnon:" { print $2 }' "/proc/$viewer_pid/status"; }
kill -STOP "$web_pid"
sleep 5
first=$(rss_anon)
samples=$first
for ((s = 5; s < stop_for; s += 5)); do
  sleep 5
  samples="$samples $(rss_anon)"
done
last=$(rss_anon)
echo "viewer RssAnon (kB) every 5 s of the stop: $samples"
grew=$((last - first))
if ((grew <= allowed_kib)); then
  pass "the viewer's memory stays flat while the page does not answer (grew ${grew} kB in $((stop_for - 5)) s)"
else
  fail "the viewer's memory grew ${grew} kB in $((stop_for - 5)) s while the page did not answer"
fi

kill -CONT "$web_pid"
web_pid_stopped=$web_pid
web_pid=
if wait_until 30 ladder_moves; then pass "the ladder is live again once the page answers"; else fail "the ladder stayed still after the page went on"; fi
kill -0 "$viewer_pid" 2>/dev/null && kill -0 "$web_pid_stopped" 2>/dev/null &&
  pass "the viewer and its web process are still running" || fail "the viewer or its web process ended"
import -window "$wid" "$out/after.png" 2>/dev/null

echo "$failures failure(s)"
((failures == 0))
