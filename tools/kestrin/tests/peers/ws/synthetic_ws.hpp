// The synthetic relay over WebSocket: the same changing book as the QUIC test relay
// (SyntheticFeed), served to every client that subscribes, for the relay-peer program and the
// end-to-end tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "kestrin/result.hpp"
#include "kestrin/runtime/core.hpp"
#include "ws_relay_peer.hpp"

namespace kestrin::testing {

struct WsFeedOptions {
    std::uint64_t seed = 1;
    std::chrono::microseconds interval{20000};   // between changes; 0: as fast as the client takes them
    std::size_t max_messages = 0;                // after the initial ones; 0: until the client goes
    std::optional<std::string> required_key;     // refuse upgrades without this "api_key" (HTTP 401)
    std::set<std::string> symbols;               // served symbols; empty: any
    std::set<std::string> info_symbols;          // symbols with company, status texts and bands; empty: all
    std::chrono::milliseconds heartbeat{15000};  // a {"type":"Ping"} text this often; 0: never
};

// Listens on 127.0.0.1:`port` (0: any free port), over TLS when `tls` is set, and serves every
// client: after its {"action":"subscribe","symbol":...} text the symbol's initial messages and
// then its changes, one binary frame each, with heartbeat texts in between. Serves while the
// returned peer lives; its url() is the address to give the viewer.
Result<std::unique_ptr<WsRelayPeer>> serve_synthetic_ws(rt::Executor ex, std::uint16_t port,
                                                        std::optional<WsPeerTls> tls, WsFeedOptions options = {});

}  // namespace kestrin::testing
