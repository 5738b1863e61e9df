// What start-up hands to the application: the merged connection settings and start values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrin_gui {

// The connection settings in use.
struct ConnectionSettings {
    std::string remote;                  // relay WebSocket URL
    std::optional<std::string> api_key;  // absent when none is set
    std::string protocol;                // "quic-tunnel", "quic", anything else: WebSocket relay
    std::string quic_url;                // relay QUIC URL
    std::string tunnel_quic_url;         // QUIC URL of the tunnel endpoint
    std::string tunnel_ibkr_host;        // broker gateway behind the tunnel; empty when not set

    bool operator==(const ConnectionSettings&) const = default;
};

// Built by start-up from the command line and the settings file; consumed by the setup hook.
struct StartupOptions {
    ConnectionSettings settings;
    std::optional<std::string> symbol;  // as typed on the command line (not trimmed)
    std::uint64_t depth = 0;
    std::int32_t ibkr_rows = 10;
    bool luld_enabled = false;

    bool operator==(const StartupOptions&) const = default;
};

}  // namespace kestrin_gui
