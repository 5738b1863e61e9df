#!/usr/bin/env bash
# The run command (scripts/run), started twice on one X display that has no session bus, as root
# on a bare machine runs it: WebKit's sandbox on, no accessibility settings, no runtime folder.
# Each time:
#  - the window shows a live ladder (rows on screen that keep changing) from the loopback relay,
#    and the viewer keeps the accessibility bus of the run (it answers);
#  - Ctrl+W closes the window and the run ends with status 0;
#  - nothing the run started is left running (relay, viewer, web processes, any session or
#    accessibility bus), and the display advertises no accessibility bus that is gone.
#
#   xvfb-run -a -s "-screen 0 1280x1024x24 -noreset -r" viewer_run_twice.sh <build folder> <build type> <output folder>
set -uo pipefail

build_dir=$1
build_type=$2
out=$3
root=$(cd "$(dirname "$0")/../../../.." && pwd)
. "$(dirname "$0")/harness.sh"

# What a user's shell on such a display has: none of the harness's settings for the viewer.
rmdir "$XDG_RUNTIME_DIR"
unset WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS DBUS_SESSION_BUS_ADDRESS NO_AT_BRIDGE AT_SPI_BUS_ADDRESS \
  XDG_RUNTIME_DIR XDG_DATA_HOME XDG_CACHE_HOME XDG_CONFIG_HOME

# Every process a run starts inherits its environment, so this mark finds them all, wherever they
# were reparented and whatever session they made.
mark=KESTRIN_RUN_TWICE_MARK=$$-$SRANDOM
marked_processes() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    grep -qzxF -- "$mark" "$environ" 2>/dev/null && echo "$pid"
  done
}
none_marked() { [ -z "$(marked_processes)" ]; }
describe() { local pid; for pid in "$@"; do ps -o pid=,comm=,args= -p "$pid" 2>/dev/null | cut -c1-160; done; }
end_marked() { local pids; pids=$(marked_processes); [ -n "$pids" ] && kill -KILL $pids 2>/dev/null; }

run_pid=
trap 'cleanup; [ -n "$run_pid" ] && kill "$run_pid" 2>/dev/null; sleep 1; end_marked' EXIT
# A desktop's window manager, which also holds the display: what a run leaves on it stays there.
start_window_manager

# A display that advertises an accessibility bus names one that answers.
advertised_bus_answers() {
  local address path
  address=$(xprop -root AT_SPI_BUS 2>/dev/null | sed -n 's/^AT_SPI_BUS(STRING) = "\(.*\)"$/\1/p')
  [ -z "$address" ] && return 0
  path=$(sed -n 's/^unix:path=\([^,]*\).*/\1/p' <<<"$address")
  [ -n "$path" ] && [ -S "$path" ]
}

# run_once <n>: one run of the run command from start to close.
run_once() {
  local n=$1 log=$out/run$1.log wid= status pixels shot=$out/run$1-ladder.png
  env "$mark" KESTRIN_BUILD_DIR="$build_dir" KESTRIN_BUILD_TYPE="$build_type" "$root/scripts/run" ABAT \
    >"$log" 2>&1 </dev/null &
  run_pid=$!
  run_ended() { ! kill -0 "$run_pid" 2>/dev/null; }
  window_or_end() { run_ended || xdotool search --name '^ABAT — Vyra v' >/dev/null 2>&1; }
  # Set-up and build come first; both have nothing to do here.
  wait_until 180 window_or_end
  wid=$(xdotool search --name '^ABAT — Vyra v' 2>/dev/null | head -n 1)
  ladder_or_end() {
    run_ended && return 0
    import -window "$wid" "$shot" 2>/dev/null && [ "$(ladder_pixels "$shot")" -gt 500 ]
  }
  if [ -n "$wid" ] && wait_until 60 ladder_or_end && ! run_ended; then
    sleep 1
    import -window "$wid" "$out/run$n-later.png" 2>/dev/null
    pixels=$(ladder_pixels "$shot")
    if ! compare -metric AE "$shot" "$out/run$n-later.png" null: 2>/dev/null; then
      pass "run $n: a live ladder ($pixels pixels of the first level colour, changing)"
    else
      fail "run $n: the ladder does not change"
    fi
  else
    fail "run $n: no ladder on screen"
    grep -v '^\[[0-9]*/[0-9]*\]' "$log" | tail -n 20
  fi
  if grep -q 'does not answer: the web view goes without one' "$log"; then
    fail "run $n: the viewer set the run's accessibility bus aside: $(grep 'does not answer' "$log")"
  else
    pass "run $n: the viewer keeps the run's accessibility bus"
  fi

  if [ -n "$wid" ] && ! run_ended; then
    xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || xdotool windowfocus --sync "$wid"
    xdotool key ctrl+w
  fi
  if wait_until 30 run_ended; then
    wait "$run_pid"
    status=$?
    [ "$status" -eq 0 ] && pass "run $n: Ctrl+W ends the run with status 0" || fail "run $n: the run ended with status $status"
  else
    fail "run $n: the run outlived Ctrl+W"
    kill "$run_pid" 2>/dev/null
    wait "$run_pid"
  fi
  run_pid=

  if wait_until 20 none_marked; then
    pass "run $n: nothing the run started is left running"
  else
    # Left as they are until the script ends: the next run meets what a user's would.
    fail "run $n: left running:"
    describe $(marked_processes)
  fi
  if advertised_bus_answers; then
    pass "run $n: the display advertises no accessibility bus that is gone"
  else
    fail "run $n: the display advertises a gone accessibility bus: $(xprop -root AT_SPI_BUS)"
  fi
}

run_once 1
run_once 2

if ((failures)); then
  for f in "$out"/run*.log; do echo "--- $f"; grep -v '^\[[0-9]*/[0-9]*\]' "$f"; done
  echo "$failures failed"
  exit 1
fi
echo "all passed"
