// The QUIC relay client: the feed task of a session whose protocol is "quic".
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "kestrin/feed.hpp"
#include "kestrin/quic.hpp"
#include "kestrin/runtime/watch.hpp"

namespace kestrin::quic_client {

struct Options {
    // Pause between connections (after any end that is not a stop).
    std::chrono::milliseconds reconnect_pause{3000};
    // Silence allowed while one relay stream's message (length and payload) is read: each
    // arriving piece starts it anew, so a slow but steady stream gets through, while a stream
    // whose bytes stop arriving is released after it and cannot hold the receive loop. The
    // stop request is seen during the wait as well.
    std::chrono::milliseconds stream_read_limit{10000};
    // Time allowed for the authentication answer and the subscribe lines. A relay that keeps
    // the connection alive but never answers ends the connection with an error after it (and
    // a reconnect after the pause); the stop request is seen during the wait.
    std::chrono::milliseconds auth_limit{30000};
    // Datagrams dropped by a full receive queue are logged (WARN) when first seen, then at most
    // once per this interval with the count since the last line, and once more at the end of
    // the connection if any are left unreported.
    std::chrono::milliseconds drop_report_interval{5000};
    // A gap in the sequence numbers is reported (WARN) only if it is still open this long after
    // it was seen: the relay sends some messages (every trade) on streams, which may arrive
    // after the datagram that follows them, or a lost packet's retransmission later still.
    // 500 ms covers a retransmission on a link of a few hundred ms round trip. In a burst the
    // relay's streams may run seconds behind its datagrams: a gap then waits until a stream
    // message above it has come and this hold has passed again, and at most `stream_read_limit`
    // (the longest the client waits on a stream) after it opened. A gap is reported when it
    // falls due, whether or not another message comes (a timer of the receive loop, armed only
    // while a gap is held; while the loop reads on a stream whose message came in pieces, or
    // waits for room in the session's channels, it is reported once that is done); gaps still
    // open when the connection ends are reported then.
    std::chrono::milliseconds gap_hold{500};
    // Trust anchors and time-outs of the connection (tests); defaults are the product's.
    quic::ConnectOptions connect;
    // Name lookup; empty means the system's resolver.
    quic::Resolver resolver;
    // Time allowed for the name lookup: a lookup that outlasts it fails the connection with
    // "the name lookup timed out" (and a reconnect after the pause); the stop request is seen
    // during the wait as well.
    std::chrono::milliseconds resolve_limit{30000};
};

// Connects to the relay at `quic_url`, authenticates with `api_key` (absent: the empty key),
// subscribes to `symbol` (and to its limit-up/limit-down bands when `luld`), and puts every
// relay message that arrives as a datagram or as a length-prefixed unidirectional stream on
// `senders` (decode, sequence check, dispatch). Reconnects after `reconnect_pause` whenever a
// connection ends, until `shutdown` says stop; a connection running at that moment is closed
// with code 0 and the reason "shutdown". Logs under the target kestrin::quic_client.
// Arguments in the order run_ws_client takes them: where, what, then the session's ends.
rt::awaitable<void> run_quic_client(std::string quic_url, std::string symbol, std::optional<std::string> api_key,
                                    bool luld, feed::FeedSenders senders, rt::ShutdownReceiver shutdown,
                                    Options options = {});

}  // namespace kestrin::quic_client
