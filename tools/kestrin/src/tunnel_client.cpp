#include "kestrin/tunnel_client.hpp"

#include <array>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "kestrin/json.hpp"
#include "kestrin/log.hpp"
#include "kestrin/quic_auth.hpp"
#include "kestrin/runtime/select.hpp"
#include "kestrin/runtime/sockets.hpp"
#include "kestrin/runtime/task.hpp"
#include "kestrin/text.hpp"
#include "watchdog.hpp"

namespace kestrin::tunnel_client {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

constexpr std::string_view target = log::target::tunnel_client;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t copy_buffer = 8 * 1024;

std::string format_tcp(const tcp::endpoint& e) {
    if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
    return fmt::format("{}:{}", e.address().to_string(), e.port());
}

// Outside text in a log line: the key never shows, control characters are escaped.
std::string loggable(std::string_view text, const std::string& api_key) {
    return text::escape_for_log(api_key.empty() ? std::string(text) : text::redact(text, api_key));
}

// Holds the control stream of a connection, unused, until the connection has ended.
rt::awaitable<void> hold_auth_stream(quic::Connection conn, quic::BiStream control) {
    auto [ec, why] = co_await conn.async_wait_closed(tuple_awaitable);
    (void)ec;
    (void)why;
    (void)control;
}

rt::awaitable<CopyOutcome> copy_tcp_to_quic(tcp::socket& from, quic::SendStream& to) {
    CopyOutcome out;
    std::array<char, copy_buffer> buffer{};
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), tuple_awaitable);
        if (ec == asio::error::eof) break;
        if (ec) {
            out.ok = false;
            out.error = ec.message();
            break;
        }
        auto wrote = co_await to.write_all(asio::buffer(buffer.data(), n));
        if (!wrote) {
            out.ok = false;
            out.error = wrote.error();
            break;
        }
        out.bytes += n;
    }
    auto finished = co_await to.finish();
    (void)finished;
    co_return out;
}

rt::awaitable<CopyOutcome> copy_quic_to_tcp(quic::RecvStream& from, tcp::socket& to) {
    CopyOutcome out;
    std::array<char, copy_buffer> buffer{};
    for (;;) {
        auto got = co_await from.read_some(asio::buffer(buffer));
        if (!got) {
            out.ok = false;
            out.error = got.error();
            break;
        }
        if (*got == 0) break;
        auto [ec, n] = co_await asio::async_write(to, asio::buffer(buffer.data(), *got), tuple_awaitable);
        (void)n;
        if (ec) {
            out.ok = false;
            out.error = ec.message();
            break;
        }
        out.bytes += *got;
    }
    error_code ignored;  // a socket no longer connected counts as shut down
    to.shutdown(tcp::socket::shutdown_send, ignored);
    co_return out;
}

std::string stopped_or_timed_out(const detail::Watchdog& dog, std::string_view what, std::chrono::milliseconds limit) {
    if (dog.fired() == detail::Watchdog::Fired::Stop) return fmt::format("Tunnel stopped during {}", what);
    return fmt::format("Tunnel {} timed out after {} ms", what, limit.count());
}

}  // namespace

std::string service_request(std::string_view label) {
    json::Writer w;
    w.begin_object().member("service", label).end_object();
    return w.take() + "\n";
}

std::string CopyOutcome::debug() const {
    if (ok) return fmt::format("Ok({})", bytes);
    return fmt::format("Err({})", error);
}

// ---------------------------------------------------------------------------------------------
// Gate

TunnelGate::TunnelGate(rt::Executor ex) {
    auto [tx, rx] = rt::watch<int>(std::move(ex), 0);
    tx_ = std::move(tx);
    rx_ = rx;
}

void TunnelGate::admit(std::uint16_t local_port) {
    std::lock_guard l(mutex_);
    if (state_ == State::Open) ports_.insert(local_port);
}

bool TunnelGate::admits(std::uint16_t port) const {
    std::lock_guard l(mutex_);
    return state_ == State::Open && ports_.count(port) > 0;
}

void TunnelGate::stop_accepting() {
    std::lock_guard l(mutex_);
    if (state_ != State::Open) return;
    state_ = State::Closed;
    ports_.clear();
    tx_.send(static_cast<int>(state_));
}

void TunnelGate::tear_down() {
    std::lock_guard l(mutex_);
    if (state_ == State::TornDown) return;
    state_ = State::TornDown;
    ports_.clear();
    tx_.send(static_cast<int>(state_));
}

TunnelGate::State TunnelGate::state() const {
    std::lock_guard l(mutex_);
    return state_;
}

rt::WatchReceiver<int> TunnelGate::watch() const {
    std::lock_guard l(mutex_);
    return tx_.subscribe();
}

std::size_t TunnelGate::sessions() const {
    std::lock_guard l(mutex_);
    return sessions_;
}

void TunnelGate::session_started() {
    std::lock_guard l(mutex_);
    ++sessions_;
}

void TunnelGate::session_ended() {
    std::lock_guard l(mutex_);
    --sessions_;
}

void TunnelGate::session_failed(std::string why) {
    std::lock_guard l(mutex_);
    last_failure_ = std::move(why);
}

std::optional<std::string> TunnelGate::last_failure() const {
    std::lock_guard l(mutex_);
    return last_failure_;
}

// ---------------------------------------------------------------------------------------------
// Connection

rt::awaitable<Result<quic::Connection>> get_tunnel_connection(TunnelSlot& slot, const std::string& quic_url,
                                                              const std::string& api_key, rt::ShutdownReceiver shutdown,
                                                              const TunnelOptions& options) {
    auto ex = co_await asio::this_coro::executor;
    {
        auto lock = co_await slot.mutex.lock();
        if (slot.connection) {
            if (!slot.connection->close_reason()) co_return *slot.connection;
            log::info(target, "Tunnel QUIC connection lost, reconnecting...");
        }
    }
    if (shutdown.borrow()) co_return make_error("Tunnel stopped before connecting");

    // The lookup holds no lock: closing the tunnel needs the slot, and a stop ends the lookup.
    std::string url = quic_url;
    quic::Resolver resolver = options.resolver;
    auto looked_up =
        co_await quic::look_up_server(std::move(url), std::move(resolver), options.resolve_limit, shutdown);
    if (!looked_up) co_return make_error("Tunnel stopped before connecting");
    auto& server = *looked_up;
    if (!server) co_return Error{server.error()};

    auto lock = co_await slot.mutex.lock();
    if (slot.connection && !slot.connection->close_reason()) co_return *slot.connection;  // made meanwhile
    if (shutdown.borrow()) co_return make_error("Tunnel stopped before connecting");
    const std::string address = quic::format_address(server->address);
    quic::ConnectOptions connect = options.connect;
    connect.before_attempt = [&] { log::info(target, "Tunnel connecting to {} ({})", quic_url, address); };
    auto connecting = quic::connect_quic(ex, server->address, server->server_name, quic::tunnel_alpn, connect);
    if (!connecting) co_return Error{connecting.error()};

    asio::steady_timer timer(ex, options.setup_limit);
    quic::Connection conn;
    for (;;) {
        auto got = co_await rt::select(connecting->async_established(asio::deferred), timer.async_wait(asio::deferred),
                                       shutdown.async_changed(asio::deferred));
        if (got.ok<0>()) {
            auto& established = got.value<0>();
            if (!established) co_return Error{established.error()};
            conn = std::move(*established);
            break;
        }
        if (got.ok<2>() && rt::stop_requested(shutdown))
            co_return make_error("Tunnel stopped during the QUIC handshake");
        if (got.ok<1>()) {
            co_return make_error(
                fmt::format("Tunnel QUIC handshake timed out after {} ms", options.setup_limit.count()));
        }
    }
    log::info(target, "Tunnel QUIC connected to {}", address);

    auto dog = detail::Watchdog::arm(ex, options.setup_limit, shutdown,
                                     [conn]() mutable { conn.close_now(quic::shutdown_code, quic::shutdown_reason); });
    detail::WatchdogGuard guard(dog);
    const std::optional<std::string> key(api_key);
    auto control = co_await quic::authenticate_quic(conn, key, "Tunnel auth failed: ");
    dog->disarm();
    if (dog->fired() != detail::Watchdog::Fired::No) {
        co_return make_error(stopped_or_timed_out(*dog, "authentication", options.setup_limit));
    }
    if (!control) co_return Error{control.error()};
    log::info(target, "Tunnel authenticated with {}", quic_url);

    asio::co_spawn(ex, hold_auth_stream(conn, std::move(*control)), asio::detached);
    slot.connection = conn;  // releases a closed one held before
    co_return conn;
}

// ---------------------------------------------------------------------------------------------
// Session

namespace {

// The session on a connection its caller owns (and closes once it has heard the outcome).
rt::awaitable<Status> serve_tunnel_session(tcp::socket& stream, tcp::endpoint peer, std::string quic_url,
                                           std::string api_key, std::string label, std::shared_ptr<TunnelSlot> slot,
                                           rt::ShutdownReceiver shutdown, TunnelOptions options) {
    auto ex = co_await asio::this_coro::executor;
    auto conn = co_await get_tunnel_connection(*slot, quic_url, api_key, shutdown, options);
    if (!conn) co_return Error{conn.error()};

    asio::steady_timer timer(ex, options.setup_limit);
    std::optional<quic::BiStream> bi;
    for (;;) {
        auto got = co_await rt::select(conn->async_open_bi(asio::deferred), timer.async_wait(asio::deferred),
                                       shutdown.async_changed(asio::deferred));
        if (got.ok<0>()) {
            auto& opened = got.value<0>();
            if (!opened) {
                log::debug(target, "Tunnel stream not opened: {}", loggable(opened.error(), api_key));
                co_return make_error("Failed to open tunnel stream");
            }
            bi = std::move(*opened);
            break;
        }
        if ((got.ok<2>() && rt::stop_requested(shutdown)) || got.ok<1>()) {
            log::debug(target, "Tunnel stream not opened: {}", got.ok<1>() ? "timed out" : "stopped");
            co_return make_error("Failed to open tunnel stream");
        }
    }

    {
        auto dog = detail::Watchdog::arm(ex, options.setup_limit, shutdown, [&bi] {
            bi->send.reset();
            bi->recv.stop();
        });
        detail::WatchdogGuard guard(dog);
        const std::string request = service_request(label);
        auto wrote = co_await bi->send.write_all(asio::buffer(request));
        if (!wrote) {
            log::debug(target, "Service request not sent: {}", loggable(wrote.error(), api_key));
            co_return make_error("Failed to send service request");
        }
        auto line = co_await quic::read_line(bi->recv);
        dog->disarm();
        if (dog->fired() != detail::Watchdog::Fired::No) {
            co_return make_error(stopped_or_timed_out(*dog, "service reply", options.setup_limit));
        }
        if (!line) co_return Error{line.error()};
        if (line->find("\"connected\"") == std::string::npos) co_return make_error("Tunnel handshake failed: " + *line);
    }
    const std::string from = format_tcp(peer);
    log::debug(target, "Tunnel established: {} -> {} (service: {})", from, quic_url, label);

    // At the stop both directions end: the socket's wait is cancelled and the stream stopped, so
    // the client still sees an orderly end of data.
    auto dog = detail::Watchdog::arm(ex, std::chrono::milliseconds(0), shutdown, [&stream, &bi] {
        error_code ignored;
        stream.cancel(ignored);
        bi->recv.stop();
    });
    detail::WatchdogGuard guard(dog);
    using namespace asio::experimental::awaitable_operators;
    auto up = copy_tcp_to_quic(stream, bi->send);
    auto down = copy_quic_to_tcp(bi->recv, stream);
    auto both = std::move(up) && std::move(down);
    auto outcomes = co_await std::move(both);
    log::debug(target, "Tunnel closed: {} (tcp->quic: {}, quic->tcp: {})", from,
               loggable(std::get<0>(outcomes).debug(), api_key), loggable(std::get<1>(outcomes).debug(), api_key));
    co_return Ok{};
}

}  // namespace

rt::awaitable<Status> handle_tunnel_session(tcp::socket stream, tcp::endpoint peer, std::string quic_url,
                                            std::string api_key, std::string label, std::shared_ptr<TunnelSlot> slot,
                                            rt::ShutdownReceiver shutdown, TunnelOptions options) {
    Status done = co_await serve_tunnel_session(stream, peer, std::move(quic_url), std::move(api_key), std::move(label),
                                                std::move(slot), std::move(shutdown), std::move(options));
    co_return done;
}

// ---------------------------------------------------------------------------------------------
// Accept loop

namespace {

rt::awaitable<void> session_task(tcp::socket stream, tcp::endpoint peer, std::string quic_url, std::string api_key,
                                 std::string label, std::shared_ptr<TunnelSlot> slot, rt::ShutdownReceiver shutdown,
                                 TunnelOptions options, std::shared_ptr<TunnelGate> gate) {
    struct Counted {
        explicit Counted(std::shared_ptr<TunnelGate> g) : gate(std::move(g)) { gate->session_started(); }
        ~Counted() { gate->session_ended(); }
        std::shared_ptr<TunnelGate> gate;
    } counted(std::move(gate));
    const std::string from = format_tcp(peer);
    Status done = co_await serve_tunnel_session(stream, peer, quic_url, api_key, std::move(label), std::move(slot),
                                                std::move(shutdown), std::move(options));
    if (!done) {
        log::warn(target, "Tunnel session from {} ended: {}", from, loggable(done.error(), api_key));
        // Heard before the broker client sees its connection close, below. The text names the
        // tunnel even where the QUIC layer's own does not (a certificate refused, for one).
        std::string why = api_key.empty() ? done.error() : text::redact(done.error(), api_key);
        if (!why.starts_with("Tunnel")) why = "Tunnel connection failed: " + why;
        counted.gate->session_failed(std::move(why));
    }
    error_code ignored;
    stream.close(ignored);
}

rt::awaitable<void> close_shared_connection(TunnelSlot& slot) {
    auto lock = co_await slot.mutex.lock();
    auto conn = std::move(slot.connection);
    slot.connection.reset();
    if (conn) co_await conn->close(quic::shutdown_code, quic::shutdown_reason);
}

}  // namespace

rt::awaitable<void> run_tunnel_listener(tcp::acceptor listener, std::string quic_url, std::string api_key,
                                        std::string label, rt::ShutdownReceiver shutdown,
                                        std::shared_ptr<TunnelSlot> slot, std::shared_ptr<TunnelGate> gate,
                                        TunnelOptions options) {
    auto ex = co_await asio::this_coro::executor;
    auto gate_rx = gate->watch();
    bool accepting = gate->state() == TunnelGate::State::Open;
    bool stop = shutdown.borrow();
    bool torn_down = gate->state() == TunnelGate::State::TornDown;
    auto close_listener = [&] {
        error_code ignored;
        listener.close(ignored);
    };
    if (!accepting) close_listener();

    while (!stop && !torn_down) {
        std::optional<tcp::socket> accepted;
        if (accepting) {
            // The listener's readiness, then the connection itself, taken close-on-exec.
            auto got =
                co_await rt::select(shutdown.async_changed(asio::deferred), gate_rx.async_changed(asio::deferred),
                                    listener.async_wait(tcp::acceptor::wait_read, asio::deferred));
            if (got.ok<0>() && rt::stop_requested(shutdown)) stop = true;
            if (got.ok<1>()) torn_down = gate->state() == TunnelGate::State::TornDown;
            error_code accept_error = got.ok<2>() ? error_code{} : got.error<2>();
            if (got.ok<2>()) {
                tcp::socket peer(ex);
                rt::accept_socket(listener, peer, accept_error);
                if (!accept_error) accepted.emplace(std::move(peer));
                else if (accept_error == asio::error::would_block) accept_error.clear();  // gone in between
            }
            if (accept_error && accept_error != asio::error::operation_aborted) {
                log::warn(target, "Tunnel accept error: {}", accept_error.message());
                accepting = false;
                close_listener();
            }
        } else {
            auto got =
                co_await rt::select(shutdown.async_changed(asio::deferred), gate_rx.async_changed(asio::deferred));
            if (got.ok<0>() && rt::stop_requested(shutdown)) stop = true;
            if (got.ok<1>()) torn_down = gate->state() == TunnelGate::State::TornDown;
        }
        if (accepting && gate->state() != TunnelGate::State::Open) {
            log::debug(target, "Tunnel listener closed: the broker connection is made");
            accepting = false;
            close_listener();
        }
        if (accepted) {
            error_code ec;
            const auto peer = accepted->remote_endpoint(ec);
            if (ec || stop || torn_down || !gate->admits(peer.port())) {
                if (!ec)
                    log::warn(target, "Tunnel refused a connection from {}: not our broker client", format_tcp(peer));
                accepted->close(ec);
            } else {
                log::debug(target, "Tunnel accepted TCP from {}", format_tcp(peer));
                rt::spawn(
                    ex,
                    session_task(std::move(*accepted), peer, quic_url, api_key, label, slot, shutdown, options, gate),
                    "tunnel session");
            }
        }
    }
    close_listener();
    if (torn_down && !stop) log::info(target, "Tunnel torn down");
    else log::info(target, "Tunnel accept loop shutting down");
    co_await close_shared_connection(*slot);
}

Result<Tunnel> start_tunnel(rt::Executor ex, std::string quic_url, std::string api_key, std::string label,
                            rt::ShutdownReceiver shutdown, TunnelOptions options) {
    tcp::acceptor listener(ex);
    error_code ec;
    rt::open_socket(listener, tcp::v4(), ec);
    if (!ec) listener.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return make_error("Failed to bind tunnel listener");
    const auto local = listener.local_endpoint(ec);
    if (ec) return make_error(ec.message());
    log::info(target, "Tunnel listener bound on {}", format_tcp(local));
    auto slot = std::make_shared<TunnelSlot>(ex);
    auto gate = std::make_shared<TunnelGate>(ex);
    rt::spawn(ex,
              run_tunnel_listener(std::move(listener), std::move(quic_url), std::move(api_key), std::move(label),
                                  std::move(shutdown), slot, gate, std::move(options)),
              "tunnel accept loop");
    return Tunnel{local, gate};
}

}  // namespace kestrin::tunnel_client
