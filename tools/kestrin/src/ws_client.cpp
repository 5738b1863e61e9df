// The WebSocket relay client. All Beast and OpenSSL code of the library is in this one file:
// it is by far the slowest unit to compile, so nothing else includes these headers.
//
// Shape: one coroutine (the task) on a strand of its own. Network operations that must not be
// cancelled half-way (the connect sequence, reads, the closing handshake) are started as
// independent operations whose outcome lands in a one-slot channel; the task then waits on
// that channel next to the stop signal and timers with rt::select. A wait the task gives up on
// is ended by closing the socket, never by cancelling a Beast operation in the middle.
#include "kestrin/ws_client.hpp"

#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "kestrin/log.hpp"
#include "kestrin/relay.hpp"
#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/select.hpp"
#include "kestrin/runtime/sockets.hpp"
#include "kestrin/text.hpp"

namespace kestrin::ws_client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Duration = std::chrono::steady_clock::duration;

constexpr std::string_view kTarget = log::target::ws_client;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Outcome of opening a connection (default-constructible, so it can travel through co_spawn).
struct OpenOutcome {
    bool ok = false;
    std::string error;
};

// One WebSocket connection, plain or over TLS. Every operation is started on the task's
// strand; at most one read, one text write, one ping and one close are in flight at a time
// (Beast's rule). Completion handlers hold the link, so it outlives every pending operation.
class Link : public std::enable_shared_from_this<Link> {
public:
    virtual ~Link() = default;

    // Resolves, connects, secures (wss) and performs the opening handshake. Takes its
    // arguments by value: an abandoned connect may still be winding down after the task ended.
    virtual rt::awaitable<OpenOutcome> open(WsUrl url, bool key_in_query, Options options) = 0;
    // Reads the next message into `buffer`.
    virtual void start_read(std::function<void(error_code)> done) = 0;
    virtual rt::awaitable<error_code> write_text(std::string_view text) = 0;
    // Sends a ping frame unless one is still on its way.
    virtual void start_ping() = 0;
    // Starts the closing handshake: a close frame without payload.
    virtual void start_close(std::function<void(error_code)> done) = 0;
    // Closes the socket; every pending operation completes at once, and an open() under way
    // goes no further.
    virtual void abort() = 0;
    virtual bool got_text() const = 0;

    beast::flat_buffer buffer;
    bool heard_control = false;  // a ping, pong or close frame arrived (set during reads)
};

template <typename Ws>
class LinkImpl final : public Link {
public:
    static constexpr bool kTls = !std::is_same_v<Ws, websocket::stream<tcp::socket>>;

    explicit LinkImpl(const rt::Executor& ex) requires(!kTls) : resolver_(ex), ws_(ex) {}
    LinkImpl(const rt::Executor& ex, std::shared_ptr<ssl::context> tls) requires(kTls)
        : tls_(std::move(tls)), resolver_(ex), ws_(ex, *tls_) {}

    rt::awaitable<OpenOutcome> open(WsUrl url, bool key_in_query, Options options) override {
        auto self = shared_from_this();
        if (aborted_) co_return abandoned();
        Lookup found = co_await look_up(url.host, url.port, options);
        if (aborted_) co_return abandoned();
        if (!found.ok) co_return OpenOutcome{false, std::move(found.error)};

        // The key never crosses the network in clear: over ws:// only loopback peers get it.
        std::vector<tcp::endpoint> endpoints;
        for (const auto& endpoint : found.endpoints) {
            if (kTls || !key_in_query || endpoint.address().is_loopback()) endpoints.push_back(endpoint);
        }
        if (endpoints.empty()) {
            co_return OpenOutcome{false,
                                  "refusing to send the API key unencrypted over ws:// to a host that is not "
                                  "loopback; use a wss:// URL"};
        }

        // Every phase of the connect has a limit, like the opening handshake below: a peer that
        // stalls in any of them costs one limit, then the attempt fails and is retried.
        // Each address in turn, on a socket opened close-on-exec (Asio's range connect would
        // open its own).
        const auto connect_phase = begin_phase(options.connect_limit);
        auto& socket = beast::get_lowest_layer(ws_);
        error_code cec = asio::error::host_not_found;
        for (const auto& endpoint : endpoints) {
            if (late_phase_ == connect_phase || aborted_) break;
            error_code ignored;
            socket.close(ignored);
            rt::open_socket(socket, endpoint.protocol(), cec);
            if (cec) continue;
            auto [ec] = co_await socket.async_connect(endpoint, as_tuple_awaitable);
            cec = ec;
            if (!cec) break;
        }
        const bool connect_late = end_phase(connect_phase);
        if (connect_late) co_return OpenOutcome{false, "the TCP connect timed out"};
        if (aborted_) co_return abandoned();
        if (cec) co_return OpenOutcome{false, cec.message()};

        if constexpr (kTls) {
            auto failure = prepare_tls(url.host);
            if (!failure.empty()) co_return OpenOutcome{false, std::move(failure)};
            const auto tls_phase = begin_phase(options.tls_handshake_limit);
            auto [hec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::client, as_tuple_awaitable);
            const bool tls_late = end_phase(tls_phase);
            if (tls_late) co_return OpenOutcome{false, "the TLS handshake timed out"};
            if (aborted_) co_return abandoned();
            if (hec) co_return OpenOutcome{false, tls_error_text(hec)};
        }

        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = options.handshake_limit;
        limits.idle_timeout = websocket::stream_base::none();  // silence is probed by the task
        limits.keep_alive_pings = false;
        ws_.set_option(limits);
        ws_.read_message_max(options.max_message_size);
        ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard_control = true; });

        auto [wec] = co_await ws_.async_handshake(url.host_header, url.target, as_tuple_awaitable);
        if (aborted_) co_return abandoned();
        if (wec) co_return OpenOutcome{false, wec.message()};
        ws_.text(true);
        co_return OpenOutcome{true, {}};
    }

    void start_read(std::function<void(error_code)> done) override {
        ws_.async_read(buffer,
                       [self = shared_from_this(), done = std::move(done)](error_code ec, std::size_t) { done(ec); });
    }

    rt::awaitable<error_code> write_text(std::string_view text) override {
        auto self = shared_from_this();
        auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), as_tuple_awaitable);
        (void)n;
        co_return ec;
    }

    void start_ping() override {
        if (ping_in_flight_) return;
        ping_in_flight_ = true;
        ws_.async_ping({}, [self = shared_from_this(), this](error_code) { ping_in_flight_ = false; });
    }

    void start_close(std::function<void(error_code)> done) override {
        ws_.async_close(websocket::close_code::none,
                        [self = shared_from_this(), done = std::move(done)](error_code ec) { done(ec); });
    }

    void abort() override {
        aborted_ = true;
        error_code ignored;
        resolver_.cancel();
        phase_timer_.cancel();  // ends a name lookup's wait
        beast::get_lowest_layer(ws_).close(ignored);
    }

    bool got_text() const override { return ws_.got_text(); }

private:
    // Server name (SNI) and the name or address the certificate must carry. Empty: done.
    std::string prepare_tls(const std::string& host) requires(kTls) {
        SSL* handle = ws_.next_layer().native_handle();
        error_code not_ip;
        (void)asio::ip::make_address(host, not_ip);
        if (!not_ip) {
            if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) != 1) {
                return "cannot set the address to verify";
            }
            return {};
        }
        // SSL_set_tlsext_host_name, spelled out: the macro hides a C cast.
        char* name = const_cast<char*>(host.c_str());
        if (SSL_ctrl(handle, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name) != 1 ||
            SSL_set1_host(handle, host.c_str()) != 1) {
            return "cannot set the TLS server name";
        }
        return {};
    }

    // OpenSSL's text, with the reason of a failed certificate check appended.
    std::string tls_error_text(const error_code& ec) requires(kTls) {
        std::string out = ec.message();
        const long verify = SSL_get_verify_result(ws_.next_layer().native_handle());
        if (verify != X509_V_OK) {
            out += ": ";
            out += X509_verify_cert_error_string(verify);
        }
        return out;
    }

    static OpenOutcome abandoned() { return OpenOutcome{false, "the connect was abandoned"}; }

    // The addresses of a host, or the error text (default-constructible, so it can travel
    // through co_spawn).
    struct Lookup {
        bool ok = false;
        std::vector<tcp::endpoint> endpoints;
        std::string error;
    };

    // The name lookup, bounded by its limit like every phase of the connect; abort() ends the
    // wait at once. A lookup given up on is cancelled when it is the system's, or left to end
    // unheard when it was passed in.
    rt::awaitable<Lookup> look_up(const std::string& host, std::uint16_t port, const Options& options) {
        const rt::Executor ex = resolver_.get_executor();
        auto [done_tx, done_rx] = rt::channel<Lookup>(ex, 1);
        asio::co_spawn(ex, run_lookup(host, port, options.resolve),
                       [tx = std::move(done_tx)](std::exception_ptr e, Lookup found) mutable {
                           if (e) found = Lookup{false, {}, "unexpected failure while looking the host up"};
                           (void)tx.try_send(std::move(found));
                       });
        phase_timer_.expires_after(options.resolve_limit);
        auto got = co_await rt::select(done_rx.async_recv(asio::deferred), phase_timer_.async_wait(asio::deferred));
        if (got.template ok<0>() && got.template value<0>()) co_return std::move(*got.template value<0>());
        resolver_.cancel();
        if (got.template ok<1>()) co_return Lookup{false, {}, "the name lookup timed out"};
        co_return Lookup{false, {}, "the connect was abandoned"};  // abort() ended the wait
    }

    rt::awaitable<Lookup> run_lookup(std::string host, std::uint16_t port, Resolver resolve) {
        auto self = shared_from_this();
        if (resolve) {
            auto found = co_await resolve(host, port);
            if (!found) co_return Lookup{false, {}, found.error()};
            co_return Lookup{true, std::move(found.value()), {}};
        }
        auto [ec, results] = co_await resolver_.async_resolve(host, std::to_string(port), as_tuple_awaitable);
        if (ec) co_return Lookup{false, {}, ec.message()};
        Lookup out{true, {}, {}};
        for (const auto& entry : results) out.endpoints.push_back(entry.endpoint());
        co_return out;
    }

    // Starts the limit of one connect phase: when it passes first, the socket is closed, so the
    // phase's operation fails at once. Returns the phase's number for end_phase.
    std::uint64_t begin_phase(Duration limit) {
        const std::uint64_t phase = ++phase_;
        phase_timer_.expires_after(limit);
        phase_timer_.async_wait([self = shared_from_this(), this, phase](error_code ec) {
            if (ec || phase != phase_ || aborted_) return;  // over in time, or a later phase runs
            late_phase_ = phase;
            error_code ignored;
            beast::get_lowest_layer(ws_).close(ignored);
        });
        return phase;
    }
    // Ends the phase; true when its limit had passed.
    bool end_phase(std::uint64_t phase) {
        ++phase_;  // a limit that fires from now on finds a later number and does nothing
        phase_timer_.cancel();
        return late_phase_ == phase;
    }

    std::shared_ptr<ssl::context> tls_;  // declared first: the stream refers to it
    tcp::resolver resolver_;
    Ws ws_;
    bool ping_in_flight_ = false;
    bool aborted_ = false;
    asio::steady_timer phase_timer_{resolver_.get_executor()};
    std::uint64_t phase_ = 0;
    std::uint64_t late_phase_ = 0;
};

using PlainLink = LinkImpl<websocket::stream<tcp::socket>>;
using TlsLink = LinkImpl<websocket::stream<ssl::stream<tcp::socket>>>;

Result<std::shared_ptr<ssl::context>> make_tls_context(const std::string& ca_file) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    if (ca_file.empty()) {
        ctx->set_default_verify_paths(ec);  // honours SSL_CERT_FILE / SSL_CERT_DIR
    } else {
        ctx->load_verify_file(ca_file, ec);
    }
    if (ec) return make_error(fmt::format("cannot load the trusted certificates: {}", ec.message()));
    ctx->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return make_error(ec.message());
    return ctx;
}

// A close frame from the relay, or the transport ending without one.
bool is_end_of_stream(const error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

enum class ReadEnd { Reconnect, Finished };

class WsTask {
public:
    WsTask(std::string url, std::string symbol, bool luld_enabled, feed::FeedSenders senders,
           rt::ShutdownReceiver shutdown, Options options)
        : url_(std::move(url)),
          symbol_(std::move(symbol)),
          luld_enabled_(luld_enabled),
          senders_(std::move(senders)),
          shutdown_(std::move(shutdown)),
          options_(std::move(options)),
          redact_(url_),
          shown_url_(redact_(url_)),
          parsed_(parse_ws_url(url_)) {}
    WsTask(const WsTask&) = delete;  // its notice refers to its own status sender
    WsTask& operator=(const WsTask&) = delete;

    rt::awaitable<void> run() {
        ex_ = co_await asio::this_coro::executor;
        for (;;) {
            if (shutdown_.borrow()) {
                log::info(kTarget, "L2 WS task: shutdown before connect for {}", text::escape_for_log(symbol_));
                co_return;
            }

            std::shared_ptr<Link> link;
            std::string failure;
            const bool stopped = co_await connect(link, failure);
            if (stopped) {
                log::info(kTarget, "L2 WS task: shutdown during connect for {}", text::escape_for_log(symbol_));
                co_return;
            }

            if (!link) {
                log::warn(kTarget, "L2 WS connect failed ({}): {}", shown_url_, text::escape_for_log(redact_(failure)));
            } else {
                const std::string subscribe = subscribe_text("subscribe", symbol_);
                const auto sent = co_await link->write_text(subscribe);
                if (sent) {
                    log::warn(kTarget, "L2 WS subscribe send failed: {}",
                              text::escape_for_log(redact_(sent.message())));
                    co_await notice_.down();
                    const bool stop = co_await feed::reconnect_pause(shutdown_, options_.reconnect_pause);
                    link->abort();
                    if (stop) co_return;
                    continue;
                }
                if (luld_enabled_) {
                    const std::string subscribe_luld = subscribe_text("subscribe_luld", symbol_);
                    const auto luld_sent = co_await link->write_text(subscribe_luld);
                    if (luld_sent) {
                        log::warn(kTarget, "L2 WS LULD subscribe send failed: {}",
                                  text::escape_for_log(redact_(luld_sent.message())));
                    }
                }
                log::info(kTarget, "L2 WS connected, subscribed to {}{}", text::escape_for_log(symbol_),
                          luld_enabled_ ? " (with LULD)" : "");
                co_await notice_.live();

                const ReadEnd end = co_await read_loop(*link);
                link->abort();
                if (end == ReadEnd::Finished) co_return;
            }

            link.reset();
            log::info(kTarget, "L2 WS disconnected for {}, reconnecting in 5s...", text::escape_for_log(symbol_));
            co_await notice_.down();
            const bool stop = co_await feed::reconnect_pause(shutdown_, options_.reconnect_pause);
            if (stop) co_return;
        }
    }

private:
    // Opens a connection while watching the stop signal, which wins when both are ready.
    // Returns true when the signal's wait completed; otherwise `link` holds the connection, or
    // stays empty with `failure` set.
    rt::awaitable<bool> connect(std::shared_ptr<Link>& link, std::string& failure) {
        if (!parsed_) {
            failure = parsed_.error();
            co_return false;
        }
        std::shared_ptr<Link> candidate;
        if (parsed_->tls) {
            if (!tls_context_) {
                auto made = make_tls_context(options_.ca_file);
                if (!made) {
                    failure = made.error();
                    co_return false;
                }
                tls_context_ = std::move(made.value());
            }
            candidate = std::make_shared<TlsLink>(ex_, tls_context_);
        } else {
            candidate = std::make_shared<PlainLink>(ex_);
        }

        auto [done_tx, done_rx] = rt::channel<OpenOutcome>(ex_, 1);
        asio::co_spawn(ex_, candidate->open(*parsed_, redact_.has_key(), options_),
                       [keep = candidate, tx = std::move(done_tx)](std::exception_ptr e, OpenOutcome outcome) mutable {
                           if (e) outcome = OpenOutcome{false, "unexpected failure while connecting"};
                           (void)tx.try_send(std::move(outcome));
                       });

        auto got = co_await rt::select(shutdown_.async_changed(asio::deferred), done_rx.async_recv(asio::deferred));
        if (got.ok<0>()) {
            candidate->abort();  // abandons the connect wherever it is
            co_return true;
        }
        auto& opened = got.value<1>();
        if (!got.ok<1>() || !opened) {
            candidate->abort();
            failure = "the connect ended without an outcome";
            co_return false;
        }
        if (!opened->ok) {
            candidate->abort();
            failure = std::move(opened->error);
            co_return false;
        }
        link = std::move(candidate);
        co_return false;
    }

    rt::awaitable<ReadEnd> read_loop(Link& link) {
        feed::RelayPath path(senders_, &notice_);
        auto [frame_tx, frame_rx] = rt::channel<error_code>(ex_, 1);
        const auto start_read = [&link, tx = frame_tx]() {
            link.start_read([tx](error_code ec) mutable { (void)tx.try_send(ec); });
        };
        asio::steady_timer silence(ex_);
        bool probing = false;

        start_read();
        for (;;) {
            silence.expires_after(options_.idle_probe);
            auto got = co_await rt::select(shutdown_.async_changed(asio::deferred), frame_rx.async_recv(asio::deferred),
                                           silence.async_wait(asio::deferred));

            if (got.ok<0>() && rt::stop_requested(shutdown_)) {
                log::info(kTarget, "L2 WS task: shutdown signal for {}, closing", text::escape_for_log(symbol_));
                co_await close(link);
                co_return ReadEnd::Finished;
            }

            if (const auto& frame = got.value<1>(); got.ok<1>() && frame) {
                probing = false;
                const error_code ec = *frame;
                if (ec) {
                    if (!is_end_of_stream(ec))
                        log::error(kTarget, "L2 WS error: {}", text::escape_for_log(redact_(ec.message())));
                    co_return ReadEnd::Reconnect;
                }
                const bool receiver_gone = co_await handle_message(link, path);
                if (receiver_gone) {
                    log::debug(kTarget, "Receiver dropped, closing WS");
                    co_await close(link);
                    co_return ReadEnd::Finished;
                }
                start_read();
                continue;
            }

            if (got.ok<2>()) {
                // A whole period without a frame. The first one sends a probe; a second one in
                // which not even a pong came back means the connection is dead.
                if (probing && !link.heard_control) {
                    log::warn(kTarget, "L2 WS relay silent and ping unanswered for {}, dropping connection",
                              text::escape_for_log(symbol_));
                    co_return ReadEnd::Reconnect;
                }
                link.heard_control = false;
                probing = true;
                link.start_ping();
            }
        }
    }

    // One message in link.buffer. True when a depth, trade or RT Volume receiver is gone.
    rt::awaitable<bool> handle_message(Link& link, feed::RelayPath& path) {
        const auto data = link.buffer.data();
        if (link.got_text()) {
            const std::string text(static_cast<const char*>(data.data()), data.size());
            link.buffer.consume(link.buffer.size());
            switch (classify_text(text)) {
                case TextKind::Ping: {
                    const auto ignored = co_await link.write_text(pong_text);
                    (void)ignored;
                    break;
                }
                case TextKind::Status:
                    if (log::enabled(log::Level::Debug)) {
                        log::debug(kTarget, "L2 WS status message: {}", text::escape_for_log(redact_(text)));
                    }
                    break;
                case TextKind::Unknown:
                    if (log::enabled(log::Level::Debug)) {
                        log::debug(kTarget, "L2 WS unknown text message: {}", text::escape_for_log(redact_(text)));
                    }
                    break;
                case TextKind::NotJson: break;
            }
            co_return false;
        }

        const std::span<const std::byte> bytes(static_cast<const std::byte*>(data.data()), data.size());
        const auto step = path.start(
            bytes,
            [this](std::string_view error) {
                log::debug(kTarget, "Failed to decode msgpack L2 message: {}", text::escape_for_log(redact_(error)));
            },
            [](const feed::SeqGap& gap) {
                log::warn(kTarget, "L2 seq gap: {} messages missed (last={}, got={})", gap.missed, gap.last, gap.got);
            });
        link.buffer.consume(link.buffer.size());
        if (step != feed::RelayPath::Step::Wait) co_return step == feed::RelayPath::Step::ReceiverGone;
        const bool gone = co_await path.finish();
        co_return gone;
    }

    // Sends a close frame and gives the closing handshake a bounded time; its result is ignored.
    rt::awaitable<void> close(Link& link) {
        auto [done_tx, done_rx] = rt::channel<error_code>(ex_, 1);
        link.start_close([tx = std::move(done_tx)](error_code ec) mutable { (void)tx.try_send(ec); });
        asio::steady_timer limit(ex_, options_.close_limit);
        // Whichever ends first, the wait for the closing handshake is over.
        co_await rt::select(done_rx.async_recv(asio::deferred), limit.async_wait(asio::deferred));
        link.abort();
    }

    std::string url_;
    std::string symbol_;
    bool luld_enabled_;
    feed::FeedSenders senders_;
    feed::LinkNotice notice_{senders_.status};
    rt::ShutdownReceiver shutdown_;
    Options options_;
    Redactor redact_;
    std::string shown_url_;  // the URL as it may be logged
    Result<WsUrl> parsed_;
    std::shared_ptr<ssl::context> tls_context_;
    rt::Executor ex_;
};

rt::awaitable<void> run_on_strand(std::shared_ptr<WsTask> task) { co_await task->run(); }

}  // namespace

rt::awaitable<void> run_ws_client(std::string url, std::string symbol, bool luld_enabled, feed::FeedSenders senders,
                                  rt::ShutdownReceiver shutdown, Options options) {
    auto task = std::make_shared<WsTask>(std::move(url), std::move(symbol), luld_enabled, std::move(senders),
                                         std::move(shutdown), std::move(options));
    // The connection's operations and their handlers must never run concurrently: give the task
    // a strand of its own, whatever executor it was spawned on.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, run_on_strand(std::move(task)), asio::use_awaitable);
}

}  // namespace kestrin::ws_client
