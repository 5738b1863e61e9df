// The tunnel endpoint's side of the tunnel protocol for loopback tests: a QUIC server with the
// tunnel's application protocol that checks the authentication line on each connection's first
// stream, answers each further stream's service line and then bridges the stream to a loopback
// TCP backend, byte for byte, with half-close in both directions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrin/quic.hpp"
#include "kestrin/runtime/core.hpp"
#include "quic/quic_server.hpp"

namespace kestrin::testing {

struct TunnelPeerOptions {
    std::uint16_t backend_port = 0;  // 127.0.0.1
    std::string auth_answer = R"({"status":"ok"})";
    std::string service_answer = R"({"status":"connected"})";
    std::string after_answer;    // bytes sent right behind the service answer's line feed
    bool answer_service = true;  // false: read the service line and never answer
};

class TunnelPeer {
public:
    // A server with the test certificate and the tunnel's application protocol.
    static Result<std::shared_ptr<TunnelPeer>> start(rt::Executor ex, TunnelPeerOptions options);

    std::string url() const { return server_->url(); }
    QuicServer& server() { return *server_; }

    std::size_t connections() const { return connections_; }
    std::vector<std::string> auth_lines() const { return auth_lines_; }
    std::vector<std::string> service_lines() const { return service_lines_; }
    // The connections accepted so far (a test may close them or look at how they ended).
    std::vector<quic::Connection> accepted() const { return accepted_; }
    // Waits until `conn` has ended on this side and gives the CONNECTION_CLOSE that ended it. The
    // endpoint hears a close a moment after the client has made it.
    static rt::awaitable<std::optional<quic::CloseInfo>> close_of(quic::Connection conn);
    TunnelPeerOptions& options() { return options_; }

    void stop();

private:
    TunnelPeer(rt::Executor ex, std::shared_ptr<QuicServer> server, TunnelPeerOptions options)
        : ex_(std::move(ex)), server_(std::move(server)), options_(std::move(options)) {}
    static rt::awaitable<void> serve(std::shared_ptr<TunnelPeer> self);
    static rt::awaitable<void> serve_connection(std::shared_ptr<TunnelPeer> self, quic::Connection conn);
    static rt::awaitable<void> serve_stream(std::shared_ptr<TunnelPeer> self, quic::BiStream stream);

    rt::Executor ex_;
    std::shared_ptr<QuicServer> server_;
    TunnelPeerOptions options_;
    std::size_t connections_ = 0;
    std::vector<std::string> auth_lines_;
    std::vector<std::string> service_lines_;
    std::vector<quic::Connection> accepted_;
};

}  // namespace kestrin::testing
