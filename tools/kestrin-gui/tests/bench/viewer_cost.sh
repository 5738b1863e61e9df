#!/usr/bin/env bash
# What the viewer costs at a market rate (a benchmark, not a test; it builds nothing): the real
# viewer as it ships (WebKit's sandbox on, its own fresh home) on a display of its own (Xvfb),
# connected over QUIC at start to the loopback relay peer sending a change every --interval-ms.
# After the warm-up it counts, over the duration, the CPU time of the viewer's process and of
# every process under it ("web": WebKit's web and network processes and their sandbox), the
# changes the relay sent (the peer's own count) and the frames that reached the screen (the X
# server's damage reports, see screen_frames.py). Ends with
#   viewer cost: <P>% of a core (viewer <A>%, web <B>%) at <R> msg/s, <F> frames/s
#
#   viewer_cost.sh [--viewer F] [--peer F] [--interval-ms N] [--duration S] [--warmup S]
#                  [--depth N] [--symbol S] [--soak S] [--out DIR]
#
# --soak S measures over S seconds instead of --duration and prints the memory of the viewer and
# of its web process (RssAnon and PSS) at the start, every minute and at the end. Defaults: the
# Release build's binaries (build-rel/, else build/), 1 ms, 20 s after 10 s, depth 50, ABAT.
set -euo pipefail

root=$(cd "$(dirname "$0")/../../../.." && pwd)
here=$(cd "$(dirname "$0")" && pwd)
pick() { if [ -x "$root/build-rel/$1" ]; then echo "$root/build-rel/$1"; else echo "$root/build/$1"; fi; }
viewer=$(pick tools/kestrin-gui/shell/kestrin-gui)
peer=$(pick tools/kestrin/relay-peer)
interval_ms=1
duration=20
warmup=10
depth=50
symbol=ABAT
soak=0
out=

usage() {
  sed -n '/^#   viewer_cost.sh/,/^#  *\[--depth/p' "$0" | sed 's/^#  //' >&2
  exit 2
}
while (($#)); do
  case $1 in
    --viewer) viewer=$2; shift 2 ;;
    --peer) peer=$2; shift 2 ;;
    --interval-ms) interval_ms=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --depth) depth=$2; shift 2 ;;
    --symbol) symbol=$2; shift 2 ;;
    --soak) soak=$2; duration=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) usage ;;
  esac
done
for f in "$viewer" "$peer"; do
  [ -x "$f" ] || { echo "viewer_cost: no executable $f (build the Release folder first)" >&2; exit 2; }
done
for tool in Xvfb python3; do
  command -v "$tool" >/dev/null || { echo "viewer_cost: needs $tool" >&2; exit 2; }
done
if [ -z "$out" ]; then
  out=$(mktemp -d /tmp/viewer-cost.XXXXXX)
else
  rm -rf "$out"
  mkdir -p "$out"
fi
mkdir -p "$out/home"
ticks_per_s=$(getconf CLK_TCK)

xvfb_pid='' peer_pid='' viewer_pid='' launcher_pid='' frames_pid=''
cleanup() {
  set +e
  for pid in $frames_pid $viewer_pid $peer_pid; do kill "$pid" 2>/dev/null; done
  [ -n "$launcher_pid" ] && wait "$launcher_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  true
}
trap cleanup EXIT

# Polls `cmd` every 0.2 s for up to $1 seconds.
wait_until() {
  local limit=$1; shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS >= deadline)) && return 1
    sleep 0.2
  done
}
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }

# A display of our own: Xvfb picks a free number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$out/display" >"$out/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_until 20 test -s "$out/display" || { echo "viewer_cost: Xvfb did not start" >&2; cat "$out/xvfb.log" >&2; exit 1; }
DISPLAY=:$(head -n 1 "$out/display")
export DISPLAY

"$peer" --ca-dir "$out/ca" --interval-ms "$interval_ms" >"$out/peer.out" 2>"$out/peer.err" &
peer_pid=$!
wait_until 30 grep -q '^wss ' "$out/peer.out" || { echo "viewer_cost: the relay peer did not start" >&2; cat "$out/peer.err" >&2; exit 1; }
quic=$(sed -n 's/^quic //p' "$out/peer.out")

# The viewer as a user starts it, with a home and a session bus of its own (WebKit's sandbox
# proxies the bus), no accessibility bridge in the viewer itself; it trusts the peer's test CA.
(
  export HOME=$out/home XDG_CONFIG_HOME=$out/home/config XDG_CACHE_HOME=$out/home/cache XDG_DATA_HOME=$out/home/data
  export NO_AT_BRIDGE=1 SSL_CERT_FILE
  SSL_CERT_FILE=$(sed -n 's/^ca //p' "$out/peer.out")
  exec dbus-run-session -- "$viewer" "$symbol" --depth "$depth" --protocol quic --quic-url "quic://$quic"
) >"$out/viewer.log" 2>&1 &
launcher_pid=$!
viewer_started() {
  viewer_pid=$(pgrep -P "$launcher_pid" -x "$(basename "$viewer" | cut -c1-15)" || true)
  [ -n "$viewer_pid" ]
}
wait_until 20 viewer_started || { echo "viewer_cost: the viewer did not start" >&2; cat "$out/viewer.log" >&2; exit 1; }
if ! wait_until 60 grep -q "subscribed to $symbol" "$out/viewer.log"; then
  echo "viewer_cost: the viewer did not connect" >&2; tail -n 20 "$out/viewer.log" >&2; exit 1
fi
sleep "$warmup"

# /proc/<id>/stat lines as "id ppid ticks name" (utime + stime; the name may hold spaces and
# parentheses, so the fields are counted from the last ") ").
stat_fields() {
  awk '{
    n = split($0, part, ") "); split(part[n], f, " ")
    name = substr($0, index($0, "(") + 1); name = substr(name, 1, length(name) - length(part[n]) - 2)
    gsub(/ /, "_", name)
    print $1, f[2], f[12] + f[13], name
  }'
}
# Every process, read at once (one cat) so that a sample is close to its timestamp.
proc_table() { cat /proc/[0-9]*/stat 2>/dev/null | stat_fields; }
# The viewer and everything under it, from a process table: "pid ticks comm", the viewer first.
tree_of() {
  awk -v top="$viewer_pid" '
    { ppid[$1] = $2; ticks[$1] = $3; comm[$1] = $4; order[NR] = $1 }
    END {
      inside[top] = 1; grew = 1
      while (grew) { grew = 0; for (i = 1; i <= NR; i++) { p = order[i]; if (!(p in inside) && (ppid[p] in inside)) { inside[p] = 1; grew = 1 } } }
      if (top in ticks) print top, ticks[top], comm[top]
      for (i = 1; i <= NR; i++) { p = order[i]; if (p != top && (p in inside)) print p, ticks[p], comm[p] }
    }' <(proc_table)
}
# The viewer's threads: "tid ticks name", its main (GTK) thread first.
viewer_threads() { cat /proc/"$viewer_pid"/task/[0-9]*/stat 2>/dev/null | stat_fields | awk '{ print $1, $3, $4 }' | sort -n; }
web_pid() { tree_of | awk '$3 ~ /^WebKitWebProces/ { print $1; exit }'; }
kib() { awk -v k="$1" '$1 == k":" { print $2; exit }' "$2" 2>/dev/null || true; }
memory() {
  local web
  web=$(web_pid)
  awk -v label="$1" -v va="$(kib RssAnon "/proc/$viewer_pid/status")" -v vp="$(kib Pss "/proc/$viewer_pid/smaps_rollup")" \
      -v wa="${web:+$(kib RssAnon "/proc/$web/status")}" -v wp="${web:+$(kib Pss "/proc/$web/smaps_rollup")}" 'BEGIN {
    printf "memory %s: viewer RssAnon %.1f MB, PSS %.1f MB; web RssAnon %.1f MB, PSS %.1f MB\n", label, va / 1024, vp / 1024, wa / 1024, wp / 1024
  }'
}
counts_beyond() { [ "$(grep -c '^sent ' "$out/peer.out")" -gt "$1" ]; }
# The peer's count of changes sent so far (it prints one on SIGUSR1).
sent_count() {
  local lines
  lines=$(grep -c '^sent ' "$out/peer.out" || true)
  kill -USR1 "$peer_pid"
  wait_until 5 counts_beyond "$lines" || { echo "viewer_cost: the peer gave no count" >&2; exit 1; }
  sed -n 's/^sent //p' "$out/peer.out" | tail -n 1
}

# The measured window.
python3 "$here/screen_frames.py" "$duration" >"$out/frames" 2>"$out/frames.err" &
frames_pid=$!
tree_of >"$out/cpu.start"
viewer_threads >"$out/threads.start"
t0=$(now)
sent0=$(sent_count)
((soak > 0)) && memory "at 0 s"
end=$((SECONDS + duration))
next_minute=$((SECONDS + 60))
while ((SECONDS < end)); do
  kill -0 "$viewer_pid" 2>/dev/null || { echo "viewer_cost: the viewer ended" >&2; tail -n 20 "$out/viewer.log" >&2; exit 1; }
  if ((soak > 0 && SECONDS >= next_minute && SECONDS < end)); then
    memory "at $((SECONDS - end + duration)) s"
    next_minute=$((next_minute + 60))
  fi
  sleep 1
done
tree_of >"$out/cpu.end"
viewer_threads >"$out/threads.end"
t1=$(now)
sent1=$(sent_count)
((soak > 0)) && memory "at $duration s (end)"
wait "$frames_pid" 2>/dev/null || true
frames_pid=

echo "  over $(elapsed "$t0" "$t1") s, $((sent1 - sent0)) changes sent"
# Per process: ticks over the window (a process that started within it counts from zero).
awk -v top="$viewer_pid" -v secs="$(elapsed "$t0" "$t1")" -v hz="$ticks_per_s" '
  NR == FNR { start[$1] = $2; next }
  {
    used = $2 - (($1 in start) ? start[$1] : 0)
    pct = 100 * used / hz / secs
    printf "  %-16s pid %-7s %6.1f%%\n", $3, $1, pct
  }' "$out/cpu.start" "$out/cpu.end" | tee "$out/cpu.processes"
# The viewer's own time split between its main thread (GTK, the page's bridge) and the others
# (the runtime's workers, GLib's and WebKit's helpers).
awk -v top="$viewer_pid" -v secs="$(elapsed "$t0" "$t1")" -v hz="$ticks_per_s" '
  NR == FNR { start[$1] = $2; next }
  {
    used = $2 - (($1 in start) ? start[$1] : 0)
    if ($1 == top) main += used; else { rest += used; if (used > 0) busy++ }
  }
  END { printf "  viewer threads: main %.1f%%, the others %.1f%% (%d of them busy)\n", 100 * main / hz / secs, 100 * rest / hz / secs, busy }
' "$out/threads.start" "$out/threads.end"
read -r frames frame_secs <<<"$(sed -n 's/^frames //p' "$out/frames")"
awk -v top="$viewer_pid" -v secs="$(elapsed "$t0" "$t1")" -v hz="$ticks_per_s" \
    -v sent="$((sent1 - sent0))" -v frames="${frames:-}" -v frame_secs="${frame_secs:-0}" '
  NR == FNR { start[$1] = $2; next }
  {
    used = $2 - (($1 in start) ? start[$1] : 0)
    if ($1 == top) viewer += used; else web += used
  }
  END {
    a = 100 * viewer / hz / secs; b = 100 * web / hz / secs
    f = (frames == "" || frame_secs <= 0) ? "n/a" : sprintf("%.1f", frames / frame_secs)
    printf "viewer cost: %.1f%% of a core (viewer %.1f%%, web %.1f%%) at %.0f msg/s, %s frames/s\n", a + b, a, b, sent / secs, f
  }' "$out/cpu.start" "$out/cpu.end"
