# What the viewer's end-to-end scripts share; sourced, with $out set to the run's output folder.
# Gives the viewer a home of its own under $out, PASS/FAIL bookkeeping, polling, the loopback
# relay peer, a window manager, colour counts of screenshots, and the ending of the viewer, the
# peer and the window manager with the script.

rm -rf "$out"
mkdir -p "$out/home"
export NO_AT_BRIDGE=1 NO_COLOR=1
# WebKit's web-process sandbox starts D-Bus proxies whose start-up races on a loaded machine (the
# web process then fails to launch). These runs check the program end to end and go without it;
# the shell's own conformance run keeps the sandbox on. No session bus either: nothing here needs
# the Secret Service.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export DBUS_SESSION_BUS_ADDRESS=disabled:
export HOME=$out/home XDG_DATA_HOME=$out/home/data XDG_CACHE_HOME=$out/home/cache XDG_CONFIG_HOME=$out/home/config
# The sandbox's proxy sockets go in the runtime folder (the cache folder when none is set), and a
# socket's path may not pass 108 bytes: a short folder of its own, not one under the output folder.
XDG_RUNTIME_DIR=$(mktemp -d /tmp/kestrin-run.XXXXXX)
export XDG_RUNTIME_DIR

failures=0
pass() { echo "PASS $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# How long what the page does with typed keys is waited for. The web view hands the page one key
# event at a time, each once the page has taken the one before, so on a loaded machine the page
# falls behind the keyboard: it was seen taking a typed address's Save 27 s after the last key.
keys_limit=60

# Polls `cmd` every 0.2 s for up to $1 seconds.
wait_until() {
  local limit=$1; shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS >= deadline)) && return 1
    sleep 0.2
  done
}

# Pixels of one colour in a screenshot.
pixels_of() {
  convert "$1" -fill black +opaque "$2" -fill white -opaque "$2" -format '%[fx:int(mean*w*h)]' info: 2>/dev/null || echo 0
}
# Pixels of colour $2 in the region $3 (WxH+X+Y) of screenshot $1.
pixels_in() {
  convert "$1" -crop "$3" +repage -fill black +opaque "$2" -fill white -opaque "$2" \
    -format '%[fx:int(mean*w*h)]' info: 2>/dev/null || echo 0
}
# The toolbar's left end in screenshot $1: the symbol field, with its focus ring in the bid colour
# while it has the focus; beside it the Connect button and the connection dot. In a session the dot
# is in the bid colour and the button, once enabled, in the ask colour; out of one the dot is in
# the ask colour and the button in neither.
field_ring_pixels() { pixels_in "$1" '#00c850' 95x40+0+0; }
button_and_dot_pixels() { pixels_in "$1" "$2" 165x40+95+0; }
# Ladder rows are painted in the price-level colours; count the pixels of the first one.
ladder_pixels() { pixels_of "$1" '#2f9755'; }

# The viewer, the relay peer and the window manager a script starts (their ids here) end with it.
viewer_pid=
peer_pid=
wm_pid=
cleanup() {
  [ -n "$viewer_pid" ] && kill "$viewer_pid" 2>/dev/null
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
}
trap cleanup EXIT

# Starts a window manager (jwm) on the display, as a desktop has one; sets $wm_pid. It also holds
# the display, where the X server was started without -noreset: such a server resets (its root
# window's properties go) whenever its last client leaves, and refuses connections for a moment
# while it does: a window manager that could not open it is started again.
start_window_manager() {
  printf '<?xml version="1.0"?><JWM></JWM>\n' >"$out/jwmrc"
  local try
  for try in 1 2 3 4 5; do
    jwm -f "$out/jwmrc" >"$out/wm.log" 2>&1 &
    wm_pid=$!
    wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" || ! kill -0 "$wm_pid" 2>/dev/null; }
    wait_until 10 wm_ready
    kill -0 "$wm_pid" 2>/dev/null && break
    sleep 0.5
  done
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" || echo "note: no window manager ($(cat "$out/wm.log"))"
}

# Starts the relay peer (extra arguments go to it) with a test CA under $out; sets $peer_pid,
# $quic and $wss to its addresses and exports SSL_CERT_FILE so the viewer trusts it. Exits the
# script when the peer does not come up.
start_relay_peer() {
  "$peer" --ca-dir "$out/ca" "$@" >"$out/peer.out" 2>"$out/peer.err" &
  peer_pid=$!
  if ! wait_until 30 grep -q '^wss ' "$out/peer.out"; then
    echo "the relay peer did not start"; cat "$out/peer.err"; exit 1
  fi
  quic=$(sed -n 's/^quic //p' "$out/peer.out")
  wss=$(sed -n 's/^wss //p' "$out/peer.out")
  SSL_CERT_FILE=$(sed -n 's/^ca //p' "$out/peer.out")
  export SSL_CERT_FILE
}

# Saves WebSocket settings for the relay peer ($wss) through the settings dialog: the remote URL,
# then past the key field, its show/hide button and the protocol list (WebSocket first), the QUIC
# URL, Save. The focus must be on the page.
save_ws_settings_in_dialog() {
  xdotool key --delay 60 ctrl+comma
  sleep 1
  xdotool key --delay 60 shift+Tab ctrl+a
  xdotool type --delay 40 "wss://$wss/api/ws/l2"
  xdotool key --delay 60 Tab Tab Tab Home
  xdotool key --delay 60 Tab Tab Return
}

# Starts the viewer as shipped (WebKit's sandbox on) with these arguments, logging to $log, and
# waits for its window, titled for the symbol $1 (its first argument); sets $viewer_pid and $wid
# (empty when no window showed).
start_shipped_viewer() {
  local symbol=$1
  env -u WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS "$viewer" "$@" >"$log" 2>&1 &
  viewer_pid=$!
  wid=
  wait_until 60 sh -c "xdotool search --name '^$symbol — Vyra v' >/dev/null 2>&1" &&
    wid=$(xdotool search --name "^$symbol — Vyra v" | head -n 1)
}
