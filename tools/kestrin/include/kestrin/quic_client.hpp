// The QUIC relay client: the feed task of a session whose protocol is "quic".
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "kestrin/feed.hpp"
#include "kestrin/quic.hpp"
#include "kestrin/runtime.hpp"

namespace kestrin::quic_client {

struct Options {
    // Pause between connections (after any end that is not a stop).
    std::chrono::milliseconds reconnect_pause{3000};
    // Time allowed for one relay stream's whole message (length and payload). A stream whose
    // bytes stop arriving is released after it, so it cannot hold the receive loop; the stop
    // request is seen during the wait as well.
    std::chrono::milliseconds stream_read_limit{10000};
    // Trust anchors and time-outs of the connection (tests); defaults are the product's.
    quic::ConnectOptions connect;
    // Name lookup; empty means the system's resolver.
    quic::Resolver resolver;
};

// Connects to the relay at `quic_url`, authenticates with `api_key` (absent: the empty key),
// subscribes to `symbol` (and to its limit-up/limit-down bands when `luld`), and puts every
// relay message that arrives as a datagram or as a length-prefixed unidirectional stream on
// `senders` (decode, sequence check, dispatch). Reconnects after `reconnect_pause` whenever a
// connection ends, until `shutdown` says stop; a connection running at that moment is closed
// with code 0 and the reason "shutdown". Logs under the target kestrin::quic_client.
rt::awaitable<void> run_quic_client(std::string symbol, std::string quic_url, std::optional<std::string> api_key,
                                    rt::ShutdownReceiver shutdown, feed::FeedSenders senders, bool luld,
                                    Options options = {});

}  // namespace kestrin::quic_client
