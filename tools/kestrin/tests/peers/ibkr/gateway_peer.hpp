// A broker gateway for loopback tests, speaking the TWS API wire protocol: the handshake at a
// chosen server version, refusal of client ids in use (with or without the 326 message),
// scripted replies, and a record of every request and cancellation each client sent.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "kestrin/result.hpp"
#include "kestrin/runtime/channel.hpp"

namespace kestrin::testing {

using Fields = std::vector<std::string>;

// One frame: 4-byte big-endian length, then every field followed by a NUL.
std::string tws_frame(const Fields& fields);

enum class Refusal {
    Send326ThenClose,  // the error message 326 with the broker's text, then the close
    CloseOnly,         // the close alone, right after START_API
    InUseTextOnly,     // an error message of another code saying "already in use", then silence
};

struct GatewayOptions {
    int server_version = 176;
    std::map<std::int32_t, Refusal> ids_in_use;
    bool silent = false;         // accepts the TCP connection and never answers
    bool close_at_once = false;  // closes every connection before the version reply
};

class GatewaySession {
public:
    GatewaySession(boost::asio::ip::tcp::socket socket, std::int32_t client_id, rt::Executor ex);
    std::int32_t client_id() const { return client_id_; }

    // The next frame the client sent after the handshake (also kept in requests()); an error once
    // the client has closed the connection.
    rt::awaitable<Result<Fields>> next_request();
    std::vector<Fields> requests() const { return requests_; }
    bool client_closed() const { return closed_; }

    // Queues a message (or raw bytes) for the client, in call order; never waits. Not a
    // coroutine, so a braced list of fields can be passed straight in.
    void push(const Fields& fields);
    void push_raw(std::string bytes);
    void close();

    // Starts the recorder; called by the peer.
    void start();

private:
    static rt::awaitable<void> record(std::shared_ptr<GatewaySession> self);
    static rt::awaitable<void> write(std::shared_ptr<GatewaySession> self);
    std::deque<std::string> outgoing_;
    bool writing_ = false;
    boost::asio::ip::tcp::socket socket_;
    std::int32_t client_id_;
    std::vector<Fields> requests_;
    bool closed_ = false;
    rt::Sender<Fields> tx_;
    rt::Receiver<Fields> rx_;
    std::weak_ptr<GatewaySession> self_;
    friend class GatewayPeer;
};

class GatewayPeer {
public:
    static Result<std::shared_ptr<GatewayPeer>> start(rt::Executor ex, GatewayOptions options = {});

    std::uint16_t port() const { return port_; }
    // The next client that completed the handshake.
    rt::awaitable<Result<std::shared_ptr<GatewaySession>>> accept();
    std::size_t connections() const { return connections_; }
    // Client ids each connection asked for, in order (refused ones included).
    std::vector<std::int32_t> client_ids() const { return client_ids_; }
    void stop();

private:
    GatewayPeer(rt::Executor ex, GatewayOptions options);
    static rt::awaitable<void> accept_loop(std::shared_ptr<GatewayPeer> self);
    static rt::awaitable<void> handshake(std::shared_ptr<GatewayPeer> self, boost::asio::ip::tcp::socket socket);

    rt::Executor ex_;
    GatewayOptions options_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::size_t connections_ = 0;
    std::vector<std::int32_t> client_ids_;
    std::vector<boost::asio::ip::tcp::socket> held_;  // silent connections, kept open
    rt::Sender<std::shared_ptr<GatewaySession>> sessions_tx_;
    rt::Receiver<std::shared_ptr<GatewaySession>> sessions_rx_;
};

}  // namespace kestrin::testing
