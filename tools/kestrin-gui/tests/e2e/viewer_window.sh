#!/usr/bin/env bash
# The real viewer, as a user starts it:
#  - without a display it fails with the shell's message and status 101;
#  - under Xvfb, started with a symbol against the loopback relay peer over QUIC, it shows its
#    window "main", connects at start, and the QUIC relay client subscribes; closing the window
#    ends the process with status 0.
#
#  - the viewer's connections stay its own: after auto-connect over QUIC and over the tunnel
#    (to the tunnel endpoint peer, with the gateway peer behind it), no child process of the
#    viewer holds one of its TCP or UDP sockets; a tunnel that refuses the key is named at once.
#
#  - with an accessibility bus that is gone advertised in AT_SPI_BUS_ADDRESS, on the root window
#    or by the session bus's launcher, the viewer (sandbox on) stays up with its web process and
#    connects, and names the bus it goes without.
#
#   xvfb-run -a -s "-screen 0 1280x1024x24 -noreset -r" viewer_window.sh <kestrin-gui> <relay-peer> <output folder> [<tunnel-peer>]
set -uo pipefail

viewer=$1
peer=$2
out=$3
tunnel_peer=${4:-}
. "$(dirname "$0")/harness.sh"
. "$(dirname "$0")/descriptors.sh"

# 1. No display.
env -u DISPLAY -u WAYLAND_DISPLAY "$viewer" >"$out/nodisplay.out" 2>"$out/nodisplay.err"
status=$?
if [ "$status" -eq 101 ] && grep -q '^error while running webshell application: ' "$out/nodisplay.err"; then
  pass "no display: status 101 and the shell's message"
else
  fail "no display: status $status"; cat "$out/nodisplay.err"
fi

# 2. A real window connected to the relay peer.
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

# 3. The viewer's connections stay its own (with WebKit's sandbox on, as shipped: its bwrap,
#    xdg-dbus-proxy and web processes are the children that would inherit them), over QUIC and
#    over the tunnel; and a tunnel that refuses the key is named at once.
sandboxed_viewer_pid=
tunnel_peer_pid=
cleanup_sandboxed() {
  [ -n "$sandboxed_viewer_pid" ] && kill "$sandboxed_viewer_pid" 2>/dev/null && wait "$sandboxed_viewer_pid" 2>/dev/null
  [ -n "$tunnel_peer_pid" ] && kill "$tunnel_peer_pid" 2>/dev/null && wait "$tunnel_peer_pid" 2>/dev/null
  sandboxed_viewer_pid= tunnel_peer_pid=
}
trap 'cleanup; cleanup_sandboxed' EXIT

# start_sandboxed_viewer <log name> <trusted CA> <arguments...>
start_sandboxed_viewer() {
  local name=$1 ca=$2; shift 2
  env -u WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS SSL_CERT_FILE="$ca" "$viewer" "$@" >"$out/$name.log" 2>&1 &
  sandboxed_viewer_pid=$!
}

# Whether a web content process runs below process $1.
web_process_runs() {
  local child
  for child in $(descendants "$1"); do
    [ "$(cat /proc/"$child"/comm 2>/dev/null)" = WebKitWebProces ] && return 0
  done
  return 1
}

# check_sandboxed_viewer <what> <log name> <line of a live connection>: once the connection is up
# and the web process runs, no child holds the viewer's sockets.
check_sandboxed_viewer() {
  local what=$1 name=$2 line=$3
  if wait_until 60 grep -q "$line" "$out/$name.log" &&
     wait_until 60 web_process_runs "$sandboxed_viewer_pid"; then
    check_sockets_stay_with_viewer "$what" "$sandboxed_viewer_pid"
  else
    fail "$what: no live connection with the web process running"; cat "$out/$name.log"
  fi
}

# start_tunnel_peer <name> [--deny TEXT]: sets $tunnel_url and $tunnel_ca.
start_tunnel_peer() {
  local name=$1; shift
  "$tunnel_peer" "$@" >"$out/$name-peer.out" 2>"$out/$name-peer.err" &
  tunnel_peer_pid=$!
  wait_until 30 grep -q '^gateway ' "$out/$name-peer.out" || return 1
  tunnel_url=$(sed -n 's/^tunnel //p' "$out/$name-peer.out")
  tunnel_ca=$(sed -n 's/^ca //p' "$out/$name-peer.out")
}

# The gateway's address behind the tunnel endpoint comes from the settings file only.
tunnel_settings() {
  mkdir -p "$HOME/.config/brantle"
  echo '{"tunnel_ibkr_host":"gateway.test:4001"}' >"$HOME/.config/brantle/kestrin-gui.json"
}

start_sandboxed_viewer viewer-sandboxed "$SSL_CERT_FILE" ABAT --protocol quic --quic-url "quic://$quic" \
  --api-key viewer-test-key
check_sandboxed_viewer "over QUIC" viewer-sandboxed 'L2 QUIC: authenticated and subscribed to ABAT'
cleanup_sandboxed

if [ -z "$tunnel_peer" ]; then
  echo "SKIP over the tunnel: no tunnel peer given"
elif ! start_tunnel_peer tunnel; then
  fail "the tunnel peer did not start"; cat "$out/tunnel-peer.err"
else
  tunnel_settings
  start_sandboxed_viewer viewer-tunnel "$tunnel_ca" ABAT --protocol quic-tunnel --tunnel-quic-url "$tunnel_url" \
    --api-key viewer-test-key
  check_sandboxed_viewer "over the tunnel" viewer-tunnel 'Subscribing to market depth for ABAT'
  cleanup_sandboxed

  # Well within the broker handshake's 15 s: the refusal, not a silent gateway, ends the start.
  if start_tunnel_peer refusing --deny "invalid api key"; then
    start_sandboxed_viewer viewer-refused "$tunnel_ca" ABAT --protocol quic-tunnel --tunnel-quic-url "$tunnel_url" \
      --api-key viewer-test-key
    if wait_until 10 grep -q 'Auto-connect failed: ' "$out/viewer-refused.log"; then
      line=$(grep 'Auto-connect failed: ' "$out/viewer-refused.log")
      if grep -q 'Tunnel auth failed: .*denied.*invalid api key' <<<"$line" &&
         ! grep -q -e 'no answer from the gateway' -e 'viewer-test-key' <<<"$line"; then
        pass "a refused key is named at once"
      else
        fail "a refused key: $line"
      fi
    else
      fail "a refused key: no 'Auto-connect failed' line within 10 s"; cat "$out/viewer-refused.log"
    fi
  else
    fail "the refusing tunnel peer did not start"
  fi
  cleanup_sandboxed
  rm -f "$HOME/.config/brantle/kestrin-gui.json"
fi

# 4. An accessibility bus that is gone, advertised where GTK and WebKit look for one. WebKit's
#    sandbox binds the folder of the bus's socket for its D-Bus proxy and ends the program when it
#    cannot; the viewer goes without the bus instead, as GTK does.
#    check_gone_bus <what> <log name> <address> [<environment>...]
check_gone_bus() {
  local what=$1 name=$2 address=$3; shift 3
  env -u WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS "$@" "$viewer" ABAT --protocol quic --quic-url "quic://$quic" \
    >"$out/$name.log" 2>&1 &
  sandboxed_viewer_pid=$!
  if wait_until 60 grep -q 'L2 QUIC: authenticated and subscribed to ABAT' "$out/$name.log" &&
     wait_until 60 web_process_runs "$sandboxed_viewer_pid" && sleep 2 && kill -0 "$sandboxed_viewer_pid" 2>/dev/null; then
    pass "$what: the viewer stays up with its web process and connects"
  else
    fail "$what: the viewer did not stay up"; cat "$out/$name.log"
  fi
  if grep -F "The accessibility bus $address" "$out/$name.log" | grep 'does not answer' >/dev/null; then
    pass "$what: a WARN line names the bus"
  else
    fail "$what: no line names the bus"
  fi
  cleanup_sandboxed
}

gone="unix:path=$out/gone/.cache/at-spi/bus_0,guid=d4f3fe248c10a58925fd8c8a6b212f98"
# A shell kept from a desktop session that has ended.
check_gone_bus "a gone bus in AT_SPI_BUS_ADDRESS" viewer-gone-env "$gone" AT_SPI_BUS_ADDRESS="$gone"

# A bus started for a session whose home folder was removed leaves the root window advertising
# it. A window manager holds the display meanwhile: Xvfb drops the property when its last client
# leaves.
start_window_manager
xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS "$gone"
check_gone_bus "a gone bus on the root window" viewer-gone-root "$gone"
xprop -root -remove AT_SPI_BUS

# A session bus whose accessibility launcher put its socket in a home folder that was then
# removed (root without a runtime folder: the launcher uses ~/.cache). A short folder of its own:
# past 108 bytes a socket path is refused, and the launcher takes /tmp instead. The bus and what
# it started form a process group of their own, ended after the check.
bus_home=$(mktemp -d /tmp/kestrin-home.XXXXXX)
env -u XDG_RUNTIME_DIR -u XDG_CACHE_HOME HOME="$bus_home" \
  setsid dbus-daemon --session --nofork --print-address=3 3>"$out/session-bus.address" 2>"$out/session-bus.err" &
bus_group=$!
trap 'cleanup; cleanup_sandboxed; kill -- "-$bus_group" 2>/dev/null' EXIT
if wait_until 10 test -s "$out/session-bus.address"; then
  bus_address=$(head -n 1 "$out/session-bus.address")
  a11y=$(DBUS_SESSION_BUS_ADDRESS=$bus_address dbus-send --session --print-reply=literal --dest=org.a11y.Bus \
           /org/a11y/bus org.a11y.Bus.GetAddress 2>&1 | tr -d ' ')
  if [[ $a11y == unix:path=$bus_home/* ]]; then
    rm -rf "$bus_home"
    check_gone_bus "a session bus whose accessibility bus is gone" viewer-gone-session "$a11y" \
      DBUS_SESSION_BUS_ADDRESS="$bus_address"
  else
    fail "the session bus's accessibility launcher gave '$a11y'"
  fi
else
  fail "the session bus did not start"; cat "$out/session-bus.err"
fi
kill -- "-$bus_group" 2>/dev/null
rm -rf "$bus_home"

if ((failures)); then
  echo "--- viewer log"; cat "$out/viewer.log"
  echo "$failures failed"
  exit 1
fi
echo "all passed"
