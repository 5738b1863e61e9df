// The QUIC layer: client connections (and, for the test peers, server connections) with
// bidirectional and unidirectional streams, unreliable datagrams and close with a code and a
// reason, plus the set-up every QUIC user of the library goes through:
//
//   parse_quic_url -> connect_quic -> Connecting::async_established -> authenticate_quic
//   (kestrin/quic_auth.hpp) -> the user's own work -> close (code 0, "shutdown") or release.
//
// Engine-neutral: nothing here names ngtcp2 or GnuTLS. Each connection is driven on a strand of
// its own, so any number of tasks may use its streams at once; every operation below may be
// started from any task and completes on that task's executor.
//
// Asynchronous operations complete with (error_code, Result<T>). The error_code is set only
// when the wait was cancelled before it took anything (operation_aborted); otherwise it is
// success and the Result holds the value or a readable error. A cancelled wait has consumed
// nothing, so these operations can be raced in rt::select without losing a datagram or a
// stream. (async_read_exact is the exception: bytes it had already copied before a
// cancellation are consumed.)
//
// Lifetime: a connection lives while a Connection handle to it exists (copies share it) or it
// is still being established through its Connecting. When the last handle goes, the connection
// is closed with application code 0 and an empty reason. Stream handles do not keep a
// connection open; their operations fail once it has ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>

#include "kestrin/result.hpp"
#include "kestrin/runtime/core.hpp"
#include "kestrin/runtime/watch.hpp"

namespace kestrin::quic {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using udp = asio::ip::udp;

// Application protocols of the relay and of the tunnel endpoint.
inline constexpr std::string_view relay_alpn = "brantle-l2";
inline constexpr std::string_view tunnel_alpn = "brantle-tunnel";

// What a user sends when it closes a connection because it was told to stop.
inline constexpr std::uint64_t shutdown_code = 0;
inline constexpr std::string_view shutdown_reason = "shutdown";

namespace detail {
class Core;
class StreamHandle;
class ConnectionOwner;
struct Access;
}  // namespace detail

template <typename T>
using Handler = asio::any_completion_handler<void(error_code, Result<T>)>;

// ---------------------------------------------------------------------------------------------
// URL and address

struct ServerTarget {
    udp::endpoint address;    // where the packets go
    std::string server_name;  // TLS server name, checked against the certificate
};

// Looks a host up; the result lists the addresses in the resolver's order (possibly none), or
// the resolver's error text. The default asks the operating system's resolver without blocking
// the calling thread; tests pass their own, so nothing leaves the machine.
using Resolver = std::function<rt::awaitable<Result<std::vector<udp::endpoint>>>(std::string host, std::uint16_t port)>;
Resolver system_resolver();

// parse_quic_url within `limit`, beside the stop signal `stop`: its result, the error "the name
// lookup timed out", or nothing once the signal changed (a stop). A lookup given up on is left
// to end unheard; it holds nothing of the caller's.
rt::awaitable<std::optional<Result<ServerTarget>>> look_up_server(std::string url, Resolver resolver,
                                                                  std::chrono::milliseconds limit,
                                                                  rt::ShutdownReceiver& stop);

// Turns "quic://host:port" into the server address and name. Error texts:
//   "QUIC URL must start with quic://"
//   "QUIC URL must include port: {address text}"
//   "Invalid port '{port text}': {cannot parse integer from empty string | invalid digit found
//    in string | number too large to fit in target type}"
//   "DNS resolution failed for '{host}': {resolver text}", "No addresses found for '{host}'"
// A literal socket address (192.0.2.7:4433, [2001:db8::7]:4433) and a host that is an IP
// address text are used without a lookup.
rt::awaitable<Result<ServerTarget>> parse_quic_url(std::string_view url, Resolver resolver = {});

// "192.0.2.7:4433", "[2001:db8::7]:4433".
std::string format_address(const udp::endpoint& address);

// ---------------------------------------------------------------------------------------------
// Streams

// Receiving side of a stream. Move-only. Dropping it before the stream's end stops the peer's
// sending (STOP_SENDING with code 0); unread data is discarded.
class RecvStream {
public:
    RecvStream() = default;
    explicit RecvStream(std::shared_ptr<detail::StreamHandle> h);
    RecvStream(RecvStream&&) noexcept;
    RecvStream& operator=(RecvStream&&) noexcept;
    RecvStream(const RecvStream&) = delete;
    RecvStream& operator=(const RecvStream&) = delete;
    ~RecvStream();

    explicit operator bool() const { return h_ != nullptr; }
    std::int64_t id() const;

    // Up to buffer.size() bytes as soon as any are there; 0 means the stream has ended.
    template <typename Token>
    auto async_read_some(asio::mutable_buffer buffer, Token&& token) {
        return asio::async_initiate<Token, void(error_code, Result<std::size_t>)>(
            [this, buffer](auto h) { read_impl(buffer, false, Handler<std::size_t>(std::move(h))); }, token);
    }
    // Exactly buffer.size() bytes; the error "stream finished early" when the stream ends first.
    template <typename Token>
    auto async_read_exact(asio::mutable_buffer buffer, Token&& token) {
        return asio::async_initiate<Token, void(error_code, Result<std::size_t>)>(
            [this, buffer](auto h) { read_impl(buffer, true, Handler<std::size_t>(std::move(h))); }, token);
    }
    rt::awaitable<Result<std::size_t>> read_some(asio::mutable_buffer buffer);
    rt::awaitable<Status> read_exact(asio::mutable_buffer buffer);

    // Tells the peer to stop sending (STOP_SENDING with `code`) and discards what is buffered.
    void stop(std::uint64_t code = 0);

    // Lets the stream go without asking the peer to stop sending it (dropping the handle asks):
    // the stream waits for its end, and whatever more arrives meanwhile is discarded. Only for a
    // peer that ends its streams: one whose end never comes waits a bounded time (half a minute
    // at least), and while thousands wait so the peer gets no credit for new streams. The handle
    // is empty afterwards.
    void release_at_end();

private:
    void read_impl(asio::mutable_buffer buffer, bool exact, Handler<std::size_t> handler);
    std::shared_ptr<detail::StreamHandle> h_;
};

// Sending side of a stream. Move-only. Dropping it before finish() or reset() finishes it.
class SendStream {
public:
    SendStream() = default;
    explicit SendStream(std::shared_ptr<detail::StreamHandle> h);
    SendStream(SendStream&&) noexcept;
    SendStream& operator=(SendStream&&) noexcept;
    SendStream(const SendStream&) = delete;
    SendStream& operator=(const SendStream&) = delete;
    ~SendStream();

    explicit operator bool() const { return h_ != nullptr; }
    std::int64_t id() const;

    // Completes once every byte is queued on the stream (a bounded send buffer: this waits for
    // the peer's flow-control credit). The buffer is copied; it may be reused at once.
    template <typename Token>
    auto async_write_all(asio::const_buffer buffer, Token&& token) {
        return asio::async_initiate<Token, void(error_code, Result<Ok>)>(
            [this, buffer](auto h) { write_impl(buffer, Handler<Ok>(std::move(h))); }, token);
    }
    rt::awaitable<Status> write_all(asio::const_buffer buffer);
    rt::awaitable<Status> write_all(std::string_view text) { return write_all(asio::buffer(text)); }

    // Ends the stream after what was written (FIN). Completes once that is queued.
    template <typename Token>
    auto async_finish(Token&& token) {
        return asio::async_initiate<Token, void(error_code, Result<Ok>)>(
            [this](auto h) { finish_impl(Handler<Ok>(std::move(h))); }, token);
    }
    rt::awaitable<Status> finish();

    // Abandons the stream (RESET_STREAM with `code`): unsent data is dropped.
    void reset(std::uint64_t code = 0);

private:
    void write_impl(asio::const_buffer buffer, Handler<Ok> handler);
    void finish_impl(Handler<Ok> handler);
    std::shared_ptr<detail::StreamHandle> h_;
};

struct BiStream {
    SendStream send;
    RecvStream recv;
};

// A unidirectional stream the peer opened, as async_accept_uni_streams hands it over: the bytes
// that had arrived of it by then, taken (they count as read), and the rest of it.
struct IncomingUni {
    std::vector<std::byte> head;
    // `head` is the whole stream: its end had arrived as well. Such a stream is let go at once
    // (as one read to its end and dropped would be), and `rest` is empty.
    bool whole = false;
    RecvStream rest;  // read on from the end of `head`
};

// ---------------------------------------------------------------------------------------------
// Connections

// How a connection ended through a CONNECTION_CLOSE frame, sent or received.
struct CloseInfo {
    bool by_peer = false;
    bool application = false;  // application close (else a transport error)
    std::uint64_t code = 0;
    std::string reason;
};

class Connection {
public:
    Connection() = default;
    explicit Connection(std::shared_ptr<detail::ConnectionOwner> owner);

    explicit operator bool() const { return owner_ != nullptr; }

    // Opens a bidirectional stream, waiting until the peer allows one more.
    template <typename Token>
    auto async_open_bi(Token&& token) {
        return asio::async_initiate<Token, void(error_code, Result<BiStream>)>(
            [this](auto h) { open_bi_impl(Handler<BiStream>(std::move(h))); }, token);
    }
    rt::awaitable<Result<BiStream>> open_bi();

    // Opens a unidirectional stream, waiting until the peer allows one more.
    template <typename Token>
    auto async_open_uni(Token&& token) {
        return asio::async_initiate<Token, void(error_code, Result<SendStream>)>(
            [this](auto h) { open_uni_impl(Handler<SendStream>(std::move(h))); }, token);
    }
    rt::awaitable<Result<SendStream>> open_uni();

    // The next unidirectional stream the peer opened. The peer may have at most 10,000 such
    // streams open that this side has not released: credit for new ones is given only as
    // streams are released, well before the peer runs out while this side keeps up.
    template <typename Token>
    auto async_accept_uni(Token&& token) {
        return asio::async_initiate<Token, void(error_code, Result<RecvStream>)>(
            [this](auto h) { accept_uni_impl(Handler<RecvStream>(std::move(h))); }, token);
    }
    rt::awaitable<Result<RecvStream>> accept_uni();

    // Every unidirectional stream the peer opened that has not been accepted yet (at least
    // one), oldest first, in one completion, each with what has arrived of it: a reader of many
    // small streams that keeps up pays for one wait per batch, and a stream that arrived whole
    // needs no read at all. Same credit as async_accept_uni.
    template <typename Token>
    auto async_accept_uni_streams(Token&& token) {
        return asio::async_initiate<Token, void(error_code, Result<std::vector<IncomingUni>>)>(
            [this](auto h) { accept_uni_streams_impl(Handler<std::vector<IncomingUni>>(std::move(h))); }, token);
    }

    // The next bidirectional stream the peer opened.
    template <typename Token>
    auto async_accept_bi(Token&& token) {
        return asio::async_initiate<Token, void(error_code, Result<BiStream>)>(
            [this](auto h) { accept_bi_impl(Handler<BiStream>(std::move(h))); }, token);
    }
    rt::awaitable<Result<BiStream>> accept_bi();

    // The next datagram. Received datagrams wait in a bounded queue (the oldest is dropped
    // when it is full: datagrams are unreliable by contract).
    template <typename Token>
    auto async_read_datagram(Token&& token) {
        return asio::async_initiate<Token, void(error_code, Result<std::vector<std::byte>>)>(
            [this](auto h) { read_datagram_impl(Handler<std::vector<std::byte>>(std::move(h))); }, token);
    }
    rt::awaitable<Result<std::vector<std::byte>>> read_datagram();

    // Every datagram that has arrived and not been read (at least one), oldest first, in one
    // completion: a reader that keeps up with a fast sender pays for one wait per batch.
    template <typename Token>
    auto async_read_datagrams(Token&& token) {
        return asio::async_initiate<Token, void(error_code, Result<std::vector<std::vector<std::byte>>>)>(
            [this](auto h) { read_datagrams_impl(Handler<std::vector<std::vector<std::byte>>>(std::move(h))); }, token);
    }

    // Queues a datagram (copied); waits while the send queue is full. Fails when the peer takes
    // no datagrams or the payload cannot fit in one packet.
    template <typename Token>
    auto async_send_datagram(std::span<const std::byte> payload, Token&& token) {
        return asio::async_initiate<Token, void(error_code, Result<Ok>)>(
            [this](auto h, std::vector<std::byte> copy) {
                send_datagram_impl(std::move(copy), Handler<Ok>(std::move(h)));
            },
            token, std::vector<std::byte>(payload.begin(), payload.end()));
    }
    rt::awaitable<Status> send_datagram(std::span<const std::byte> payload);

    // Sends CONNECTION_CLOSE with the application `code` and `reason`, then lets the socket go.
    // Completes once the frame has been handed to the socket (or at once if already ended).
    template <typename Token>
    auto async_close(std::uint64_t code, std::string_view reason, Token&& token) {
        return asio::async_initiate<Token, void(error_code, Result<Ok>)>(
            [this](auto h, std::uint64_t c, std::string r) { close_impl(c, std::move(r), Handler<Ok>(std::move(h))); },
            token, code, std::string(reason));
    }
    rt::awaitable<void> close(std::uint64_t code, std::string_view reason);
    // The same without waiting.
    void close_now(std::uint64_t code, std::string_view reason);

    // Waits until the connection has ended, however it ended; gives close_reason()'s text.
    template <typename Token>
    auto async_wait_closed(Token&& token) {
        return asio::async_initiate<Token, void(error_code, Result<std::string>)>(
            [this](auto h) { wait_closed_impl(Handler<std::string>(std::move(h))); }, token);
    }

    // Once the connection has ended (closed by either side, timed out, failed): the text of why.
    std::optional<std::string> close_reason() const;
    // The CONNECTION_CLOSE that ended it, if one was sent or received.
    std::optional<CloseInfo> close_info() const;

    // Received datagrams dropped so far because the queue of unread ones was full (the oldest
    // go first). Any thread.
    std::uint64_t datagrams_dropped() const;

    udp::endpoint remote_address() const;
    std::string alpn() const;  // the negotiated application protocol

private:
    friend class Connecting;
    friend struct detail::Access;
    std::shared_ptr<detail::Core> core() const;
    void open_bi_impl(Handler<BiStream> handler);
    void open_uni_impl(Handler<SendStream> handler);
    void accept_uni_impl(Handler<RecvStream> handler);
    void accept_uni_streams_impl(Handler<std::vector<IncomingUni>> handler);
    void accept_bi_impl(Handler<BiStream> handler);
    void read_datagram_impl(Handler<std::vector<std::byte>> handler);
    void read_datagrams_impl(Handler<std::vector<std::vector<std::byte>>> handler);
    void wait_closed_impl(Handler<std::string> handler);
    void send_datagram_impl(std::vector<std::byte> payload, Handler<Ok> handler);
    void close_impl(std::uint64_t code, std::string reason, Handler<Ok> handler);
    std::shared_ptr<detail::ConnectionOwner> owner_;
};

// Settings of a client connection beyond the server and the application protocol.
struct ConnectOptions {
    // PEM file of trusted root certificates replacing the system's. When unset, the file named
    // by SSL_CERT_FILE (if set), else the system's trusted roots. Verification is never off.
    std::optional<std::string> trust_file;
    // Idle time-out; also bounds the handshake.
    std::chrono::milliseconds idle_timeout{30000};
    // Called by connect_quic once the configuration and the socket exist, just before the
    // connection attempt starts (a user that announces the attempt in its log does it here).
    std::function<void()> before_attempt;
};

// A connection being established. Dropping it abandons the attempt.
class Connecting {
public:
    Connecting() = default;
    explicit Connecting(Connection connection) : connection_(std::move(connection)) {}

    // Completes with the connection once the handshake is complete (and confirmed by the
    // server), or with the connection error (certificate refused, application protocol refused,
    // nothing heard within the idle time-out, refused by the server).
    template <typename Token>
    auto async_established(Token&& token) {
        return asio::async_initiate<Token, void(error_code, Result<Connection>)>(
            [this](auto h) { established_impl(Handler<Connection>(std::move(h))); }, token);
    }
    rt::awaitable<Result<Connection>> established();

    const Connection& connection() const { return connection_; }

private:
    void established_impl(Handler<Connection> handler);
    Connection connection_;
};

// Builds the TLS 1.3 client configuration (one application protocol, certificate and host
// name verification, the eleven signature schemes), binds a fresh UDP socket ("0.0.0.0:0", or
// "[::]:0" for an IPv6 server) and starts the handshake. Immediate failures are returned here:
// the configuration refused or the socket not bound (before options.before_attempt runs), or
// a server name that is neither a DNS name nor an address text ("invalid server name: {}",
// after it).
Result<Connecting> connect_quic(rt::Executor ex, const udp::endpoint& address, std::string_view server_name,
                                std::string_view alpn, const ConnectOptions& options = {});

}  // namespace kestrin::quic
