// A WebSocket relay peer for tests and for the relay-peer program: a Beast server on loopback,
// plain (ws://) or over TLS (wss://), whose connections a test drives step by step:
//
//   WsRelayPeer peer(ex, {});
//   ... start the client with peer.url() ...
//   auto s = co_await peer.next_session();          // after the opening handshake
//   auto sub = co_await s->next();                  // the client's subscribe text
//   co_await s->send_binary(frame);                 // a relay message
//   co_await s->close();
//
// No Beast header here: the server lives in ws_relay_peer.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/result.hpp"
#include "kestrin/runtime/core.hpp"

namespace kestrin::testing {

using PeerDuration = std::chrono::steady_clock::duration;

struct WsPeerTls {
    std::string cert_file;  // PEM chain of the server certificate
    std::string key_file;   // PEM private key
};

struct WsPeerOptions {
    std::optional<WsPeerTls> tls;  // wss:// when set
    unsigned reject_status = 0;    // when not 0: answer every upgrade with this HTTP status
    // When set: an upgrade whose request target (path and query) it refuses is answered 401.
    std::function<bool(std::string_view target)> accept_target;
    bool silent = false;     // accept TCP connections and never answer anything
    std::uint16_t port = 0;  // 0: any free port
};

// A message from the client.
struct PeerMessage {
    bool text = false;
    std::string payload;
};

// One accepted WebSocket connection. Reading is on demand: a read is pending only while the
// test waits for a message or a pong (or after it called keep_reading()); while none is
// pending the peer does not answer the client's pings, which is how a test plays a relay
// that went silent.
class WsPeerSession {
public:
    virtual ~WsPeerSession() = default;

    // The request target of the opening handshake (path and query, as sent).
    virtual const std::string& target() const = 0;

    // The next message, or nullopt when none came within `limit` or the connection ended.
    virtual rt::awaitable<std::optional<PeerMessage>> next(PeerDuration limit = std::chrono::seconds(5)) = 0;
    // The payload of the next pong frame, or nullopt when none came within `limit`.
    virtual rt::awaitable<std::optional<std::string>> next_pong(PeerDuration limit = std::chrono::seconds(5)) = 0;
    // Keeps a read pending from now on (pings get answered, the end is noticed).
    virtual void keep_reading() = 0;
    // True once the client's close frame or the end of the stream was read.
    virtual bool ended() const = 0;
    // Waits until ended() or `limit` passes; returns ended().
    virtual rt::awaitable<bool> wait_end(PeerDuration limit = std::chrono::seconds(5)) = 0;
    // The close code the client sent; nullopt until a close frame came (0: none in it).
    virtual std::optional<unsigned> close_code() const = 0;

    // Each returns false when the write failed.
    virtual rt::awaitable<bool> send_text(std::string text) = 0;
    virtual rt::awaitable<bool> send_binary(std::vector<std::byte> bytes) = 0;
    virtual rt::awaitable<bool> ping(std::string payload) = 0;
    // The closing handshake, bounded by `limit`.
    virtual rt::awaitable<void> close(PeerDuration limit = std::chrono::seconds(2)) = 0;
    // Closes the TCP connection without a close frame.
    virtual void drop() = 0;
};

class WsRelayPeer {
public:
    // Called for each session instead of queueing it for next_session() (runs on the
    // session's strand).
    using Handler = std::function<rt::awaitable<void>(std::shared_ptr<WsPeerSession>)>;

    // Listens on 127.0.0.1 at once. Check ok() (a fixed port may be taken). With a handler,
    // sessions go to it instead of next_session().
    WsRelayPeer(rt::Executor ex, WsPeerOptions options = {}, Handler handler = {});
    ~WsRelayPeer();
    WsRelayPeer(const WsRelayPeer&) = delete;
    WsRelayPeer& operator=(const WsRelayPeer&) = delete;

    bool ok() const;
    const std::string& error() const;  // why listening failed
    std::uint16_t port() const;
    // "ws://127.0.0.1:<port><path>" or "wss://..."; `host` replaces the address.
    std::string url(std::string_view path = "/api/ws/l2", std::string_view host = "127.0.0.1") const;

    // The next session whose opening handshake succeeded, or nullptr after `limit`.
    rt::awaitable<std::shared_ptr<WsPeerSession>> next_session(PeerDuration limit = std::chrono::seconds(5));

    std::size_t tcp_accepted() const;          // every TCP connection, rejected and silent ones included
    std::size_t rejected() const;              // upgrades refused with an HTTP status
    std::vector<std::string> targets() const;  // request targets seen, in order

    // Stops listening and closes every connection. Also done by the destructor.
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace kestrin::testing
