#!/usr/bin/env bash
# Shell conformance under Xvfb: runs the conformance program on the test assets, waits for the
# page's own checks, then checks the window from outside (title, size, minimum size,
# keep-above, icon, one window only, a screenshot that is not blank) and closes it through the
# shell's close command.
#
#   xvfb-run -a -s "-screen 0 1280x1024x24 -noreset -r" run.sh <conformance program> <assets folder> <output folder>
set -uo pipefail

program=$1
assets=$2
out=$3
rm -rf "$out"
mkdir -p "$out/home"
log=$out/program.log
export NO_AT_BRIDGE=1
export HOME=$out/home XDG_DATA_HOME=$out/home/data XDG_CACHE_HOME=$out/home/cache XDG_CONFIG_HOME=$out/home/config
# The sandbox's proxy sockets go in the runtime folder (the cache folder when none is set), and a
# socket's path may not pass 108 bytes: a short folder of its own, not one under the output folder.
XDG_RUNTIME_DIR=$(mktemp -d /tmp/kestrin-run.XXXXXX)
export XDG_RUNTIME_DIR

failures=0
pass() { echo "PASS $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# Polls `cmd` every 0.2 s for up to $1 seconds.
wait_until() {
  local limit=$1; shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS >= deadline)) && return 1
    sleep 0.2
  done
}

wm_pid=
if command -v jwm >/dev/null 2>&1; then
  # A window manager makes keep-above and the minimum size observable the way a desktop does.
  printf '<?xml version="1.0"?><JWM></JWM>\n' > "$out/jwmrc"
  jwm -f "$out/jwmrc" >"$out/wm.log" 2>&1 &
  wm_pid=$!
  wait_until 10 xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1 || true
  wait_until 10 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || echo "note: the window manager did not announce itself"
fi

"$program" "$assets" >"$log" 2>&1 &
pid=$!

cleanup() {
  kill "$pid" 2>/dev/null
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
}
trap cleanup EXIT

if ! wait_until 120 grep -q '^PAGE-DONE' "$log"; then
  fail "the page did not finish its checks"
  cat "$log"
  exit 1
fi

# The page's checks: every one must have reported, and passed.
expected=(
  bridge-is-global-and-frozen event-rules-reach-the-page listen-names-fail-alone setup-hook-called-once-before-load hashed-inline-script-runs
  unhashed-inline-script-blocked invoke-resolves-with-json invoke-without-arguments-sends-empty-object
  invoke-rejects-with-plain-text unknown-command-rejected-with-its-name shell-command-outside-grant-rejected
  unknown-shell-command-rejected set-title-allowed set-always-on-top-allowed events-from-several-threads-in-order
  emit-refuses-invalid-input navigation-away-refused new-window-refused message-from-other-origin-refused
  events-before-listen-held-in-order events-before-listen-held-across-reload
)
for name in "${expected[@]}"; do
  if grep -q "^CHECK PASS $name\$" "$log"; then pass "$name"; else fail "$name: $(grep "CHECK FAIL $name" "$log" || echo 'no report')"; fi
done
if grep '^CHECK FAIL' "$log"; then fail "the program reported failures"; fi
grep -q 'Refused navigation to https://example.org/' "$log" && pass "navigation refusal logged" || fail "navigation refusal not logged"
grep -q 'Refused a page message in window main' "$log" && pass "the frame's message reached the shell and was refused" \
  || fail "the frame's message was never seen by the shell"

# The window, seen from outside.
wid=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n 1)
if [ -z "$wid" ]; then
  fail "no visible window of the program"
else
  count=$(xdotool search --onlyvisible --pid "$pid" | wc -l)
  [ "$count" -eq 1 ] && pass "one window" || fail "$count windows"

  title_ok() { xprop -id "$wid" _NET_WM_NAME | grep -q '"Vyra ✓ conformance"'; }
  wait_until 10 title_ok && pass "title set by the page" || fail "title: $(xprop -id "$wid" _NET_WM_NAME WM_NAME)"

  geometry=$(xwininfo -id "$wid")
  width=$(awk '/Width:/ {print $2}' <<<"$geometry")
  height=$(awk '/Height:/ {print $2}' <<<"$geometry")
  [ "$width" = 760 ] && [ "$height" = 450 ] && pass "size 760 x 450" || fail "size ${width} x ${height}"

  xprop -id "$wid" WM_NORMAL_HINTS | grep -q 'program specified minimum size: 500 by 300' \
    && pass "minimum size 500 x 300" || fail "minimum size: $(xprop -id "$wid" WM_NORMAL_HINTS)"

  xprop -id "$wid" _NET_WM_ICON | head -c 200 | grep -q 'Icon (16 x 16)' \
    && pass "16 x 16 window icon" || fail "icon: $(xprop -id "$wid" _NET_WM_ICON | head -c 200)"

  if [ -n "$wm_pid" ]; then
    above() { xprop -id "$wid" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE; }
    wait_until 10 above && pass "keep-above" || fail "keep-above: $(xprop -id "$wid" _NET_WM_STATE)"

    # The window manager honours the minimum size: a smaller request ends at 500 x 300.
    xdotool windowsize "$wid" 300 200
    min_ok() { xwininfo -id "$wid" | grep -q 'Width: 500' && xwininfo -id "$wid" | grep -q 'Height: 300'; }
    wait_until 10 min_ok && pass "cannot shrink below 500 x 300" \
      || fail "after shrinking: $(xwininfo -id "$wid" | grep -E 'Width|Height' | tr '\n' ' ')"
    xdotool windowsize "$wid" 760 450
    wait_until 10 sh -c "xwininfo -id $wid | grep -q 'Width: 760'"
  else
    echo "SKIP keep-above and enforced minimum size: no window manager (jwm) installed"
  fi

  # The first paint can lag behind the page's scripts on a cold start: poll for it.
  shot=$out/window.png
  painted() {
    import -window "$wid" "$shot" 2>>"$out/import.log" || return 1
    colours=$(convert "$shot" -format '%k' info: 2>/dev/null)
    [ "${colours:-0}" -gt 20 ]
  }
  colours=0
  wait_until 30 painted && pass "screenshot has $colours colours ($shot)" || fail "screenshot looks blank: $colours colours"
fi

# Close through the page: the shell's close command ends the loop and the process.
kill -USR1 "$pid"
if wait_until 60 sh -c "! kill -0 $pid 2>/dev/null"; then
  wait "$pid"
  status=$?
  [ "$status" -eq 0 ] && pass "closed by the page, exit status 0" || fail "exit status $status"
  grep -q '^EXIT 0' "$log" && pass "runtime stopped after the loop" || fail "no EXIT line"
else
  fail "the program did not end after the close request"
fi

echo "--- program log ---"
cat "$log"
echo "conformance: $failures failure(s)"
[ "$failures" -eq 0 ]
