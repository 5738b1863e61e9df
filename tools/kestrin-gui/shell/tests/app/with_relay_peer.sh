#!/bin/sh
# Runs a test program beside a loopback relay peer: starts the peer with a fresh test CA, waits
# for its addresses, and hands them to the program through the environment
# (SSL_CERT_FILE, KESTRIN_TEST_QUIC, KESTRIN_TEST_WSS).
#   with_relay_peer.sh <relay-peer> <program> [args...]
set -eu
peer=$1
shift
dir=$(mktemp -d)
# The file is there before the peer starts: on a busy machine the count below may come before the
# peer's own redirection has made it.
: >"$dir/out"
"$peer" --ca-dir "$dir/ca" --interval-ms 20 >"$dir/out" 2>"$dir/err" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT INT TERM
i=0
lines() { grep -c . "$dir/out" 2>/dev/null || true; }
while [ "$(lines)" -lt 3 ]; do
    i=$((i + 1))
    if [ "$i" -gt 300 ] || ! kill -0 "$pid" 2>/dev/null; then
        echo "relay peer did not start:" >&2
        cat "$dir/out" "$dir/err" >&2
        exit 1
    fi
    sleep 0.1
done
SSL_CERT_FILE=$(sed -n 's/^ca //p' "$dir/out")
KESTRIN_TEST_QUIC=$(sed -n 's/^quic //p' "$dir/out")
KESTRIN_TEST_WSS=$(sed -n 's/^wss //p' "$dir/out")
export SSL_CERT_FILE KESTRIN_TEST_QUIC KESTRIN_TEST_WSS
"$@"
