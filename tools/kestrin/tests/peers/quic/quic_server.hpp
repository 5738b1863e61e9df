// A QUIC server for loopback tests, on ngtcp2's server API and the same connection engine as
// the client: connections it accepts are ordinary quic::Connection handles, so a test scripts
// the server side with the same stream and datagram operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrin/quic.hpp"
#include "kestrin/result.hpp"
#include "kestrin/runtime/core.hpp"

namespace kestrin::quic::detail {
struct Limits;
}

namespace kestrin::testing {

struct QuicServerOptions {
    std::string cert_file;
    std::string key_file;
    std::vector<std::string> alpns{std::string(quic::relay_alpn)};
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: chosen by the system
    std::chrono::milliseconds idle_timeout{30000};
    // When set, each connection sends a PING after this much quiet, keeping an idle client's
    // connection alive (a relay that pings but says nothing).
    std::optional<std::chrono::milliseconds> keep_alive;
    // Several datagrams to a packet when they fit (false: one datagram per packet).
    bool pack_datagrams = true;
    // Flow-control and stream limits each connection offers its client (none: the engine's).
    std::shared_ptr<const quic::detail::Limits> limits;
};

class QuicServer {
public:
    // Binds and starts receiving.
    static Result<std::shared_ptr<QuicServer>> start(rt::Executor ex, QuicServerOptions options);

    virtual ~QuicServer() = default;
    virtual std::uint16_t port() const = 0;
    virtual std::string url() const = 0;  // "quic://127.0.0.1:<port>"

    // The next connection whose handshake completed; an error once the server has stopped.
    virtual rt::awaitable<Result<quic::Connection>> accept() = 0;

    // Connection attempts seen, and the errors of those whose handshake failed (in order).
    virtual std::size_t attempts() const = 0;
    virtual std::vector<std::string> failed_handshakes() const = 0;

    // Closes every connection (application code 0) and the socket. Must be called before the
    // executor's context goes away.
    virtual void stop() = 0;
};

// The signature schemes (TLS code points) the client offered in its ClientHello, as seen by
// a connection this server accepted.
std::vector<std::uint16_t> peer_signature_schemes(const quic::Connection& conn);

}  // namespace kestrin::testing
