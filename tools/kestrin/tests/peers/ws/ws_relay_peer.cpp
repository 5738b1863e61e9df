// The WebSocket relay peer's server side (Beast). Everything of one peer, acceptor and
// sessions alike, runs on one strand: a test peer needs no parallelism, and one strand makes
// every method safe to call from any coroutine.
#include "ws_relay_peer.hpp"

#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "kestrin/log.hpp"
#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/select.hpp"
#include "kestrin/runtime/watch.hpp"

namespace kestrin::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
// Makes an awaited operation give its error_code as a tuple instead of throwing, so each step can
// check the code.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kTarget = "ws_relay_peer";

// Holds the logic shared by plain and TLS sessions. Incoming data frames go into a message
// channel, pongs into their own channel, and the end into a watch. Each public method hops onto
// the strand with co_spawn and runs a _here coroutine there, so the state below is touched on the
// strand. The derived class supplies the Beast calls through the start_ methods.
class SessionBase : public WsPeerSession, public std::enable_shared_from_this<SessionBase> {
public:
    explicit SessionBase(const rt::Executor& strand) : strand_(strand) {
        // Both channels hold up to 1024 items. on_read and on_control fill them with try_send,
        // whose result is ignored, so the read never waits on a consumer.
        auto [mtx, mrx] = rt::channel<PeerMessage>(strand, 1024);
        msg_tx_ = std::move(mtx);
        msg_rx_ = std::move(mrx);
        auto [ptx, prx] = rt::channel<std::string>(strand, 1024);
        pong_tx_ = std::move(ptx);
        pong_rx_ = std::move(prx);
        // The watch starts at false and mark_ended sends true; end_here waits for that change.
        auto [etx, erx] = rt::watch<bool>(strand, false);
        end_tx_ = std::move(etx);
        end_rx_ = std::move(erx);
    }

    // Opening handshake as the server; false when the connection is not a usable session.
    virtual rt::awaitable<bool> accept(WsRelayPeer::State& state) = 0;

    const std::string& target() const override { return target_; }
    bool ended() const override { return ended_; }
    std::optional<unsigned> close_code() const override { return close_code_; }

    // The caller may run on any executor. Spawning onto the strand and awaiting the result moves
    // the work there and back, and shared_from_this keeps the session alive until the coroutine
    // ends.
    rt::awaitable<std::optional<PeerMessage>> next(PeerDuration limit) override {
        co_return co_await asio::co_spawn(strand_, next_here(shared_from_this(), limit), asio::use_awaitable);
    }
    rt::awaitable<std::optional<std::string>> next_pong(PeerDuration limit) override {
        co_return co_await asio::co_spawn(strand_, pong_here(shared_from_this(), limit), asio::use_awaitable);
    }
    // Switches from one read per request to continuous reading. Beast then answers pings and
    // notices the client's close even when nobody asks for messages.
    void keep_reading() override {
        asio::dispatch(strand_, [self = shared_from_this()] {
            self->keep_reading_ = true;
            self->ensure_read();
        });
    }
    rt::awaitable<bool> wait_end(PeerDuration limit) override {
        co_return co_await asio::co_spawn(strand_, end_here(shared_from_this(), limit), asio::use_awaitable);
    }
    rt::awaitable<bool> send_text(std::string text) override {
        co_return co_await asio::co_spawn(strand_, write_here(shared_from_this(), true, std::move(text)),
                                          asio::use_awaitable);
    }
    rt::awaitable<bool> send_binary(std::vector<std::byte> bytes) override {
        // The bytes are copied into a string because the write path takes its data as a string.
        std::string data(reinterpret_cast<const char*>(bytes.data()), bytes.size());  // NOLINT
        co_return co_await asio::co_spawn(strand_, write_here(shared_from_this(), false, std::move(data)),
                                          asio::use_awaitable);
    }
    rt::awaitable<bool> ping(std::string payload) override {
        co_return co_await asio::co_spawn(strand_, ping_here(shared_from_this(), std::move(payload)),
                                          asio::use_awaitable);
    }
    rt::awaitable<void> close(PeerDuration limit) override {
        co_await asio::co_spawn(strand_, close_here(shared_from_this(), limit), asio::use_awaitable);
    }
    // Closes the TCP socket without sending a close frame.
    void drop() override {
        asio::dispatch(strand_, [self = shared_from_this()] { self->close_socket(); });
    }

    // Closes the lowest layer of the stream; the dispatched callers run this on the strand.
    virtual void close_socket() = 0;

protected:
    virtual void start_read() = 0;
    virtual void start_write(bool text, std::string data, std::function<void(error_code)> done) = 0;
    virtual void start_ping(std::string payload, std::function<void(error_code)> done) = 0;
    virtual void start_close(std::function<void(error_code)> done) = 0;

    // On the strand.
    void ensure_read() {
        // Keeps at most one async_read outstanding, and starts none after the end.
        if (read_pending_ || ended_) return;
        read_pending_ = true;
        start_read();
    }

    // A read completed (on the strand).
    void on_read(error_code ec, bool text, std::string payload) {
        // Cleared first, so the ensure_read below can start the next read.
        read_pending_ = false;
        if (ended_) return;  // closed by the test while this completion was on its way
        // Any read error ends the session, including a close frame from the client.
        if (ec) {
            mark_ended();
            return;
        }
        (void)msg_tx_.try_send(PeerMessage{text, std::move(payload)});
        // Without keep_reading, the next read starts only when next(), next_pong() or wait_end()
        // asks for one.
        if (keep_reading_) ensure_read();
    }

    // Keeps only pongs here. Close frames get their code in the callback set in accept.
    void on_control(websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) (void)pong_tx_.try_send(std::string(payload));
    }

    // A second call does nothing, so close_here and a failed read may both reach it.
    void mark_ended() {
        if (ended_) return;
        ended_ = true;
        msg_tx_.reset();  // next() drains what came, then reports the end
        end_tx_.send(true);
    }

    std::string target_;
    std::optional<unsigned> close_code_;

private:
    static rt::awaitable<std::optional<PeerMessage>> next_here(std::shared_ptr<SessionBase> self, PeerDuration limit) {
        // Messages already queued come out first, even after the end.
        if (auto ready = self->msg_rx_.try_recv()) co_return ready;
        if (self->ended_) co_return std::nullopt;
        self->ensure_read();
        asio::steady_timer timer(self->strand_, limit);
        // Waits for a message or the time limit, whichever comes first. A receive that yields no
        // message gives nullopt as well.
        auto got = co_await rt::select(self->msg_rx_.async_recv(asio::deferred), timer.async_wait(asio::deferred));
        if (auto& msg = got.value<0>(); got.ok<0>() && msg) co_return std::move(*msg);
        co_return std::nullopt;
    }

    // Pong frames are only seen while a read is pending, so this starts one.
    static rt::awaitable<std::optional<std::string>> pong_here(std::shared_ptr<SessionBase> self, PeerDuration limit) {
        self->ensure_read();
        asio::steady_timer timer(self->strand_, limit);
        auto got = co_await rt::select(self->pong_rx_.async_recv(asio::deferred), timer.async_wait(asio::deferred));
        if (auto& pong = got.value<0>(); got.ok<0>() && pong) co_return std::move(*pong);
        co_return std::nullopt;
    }

    static rt::awaitable<bool> end_here(std::shared_ptr<SessionBase> self, PeerDuration limit) {
        // The client's close is only noticed by reading, so waiting for the end turns on
        // continuous reading.
        self->keep_reading_ = true;
        self->ensure_read();
        if (self->ended_) co_return true;
        asio::steady_timer timer(self->strand_, limit);
        auto watch = self->end_rx_;
        co_await rt::select(watch.async_changed(asio::deferred), timer.async_wait(asio::deferred));
        // True when the session ended within the limit, false after the timeout.
        co_return self->ended_;
    }

    static rt::awaitable<bool> write_here(std::shared_ptr<SessionBase> self, bool text, std::string data) {
        // A one-slot channel lets the coroutine await the completion handler's error code; the
        // handler holds a copy of the sender.
        auto [tx, rx] = rt::channel<error_code>(self->strand_, 1);
        self->start_write(text, std::move(data), [tx](error_code ec) mutable { (void)tx.try_send(ec); });
        auto got = co_await rx.recv();
        // False when the write failed or no code came back.
        co_return got && !*got;
    }

    static rt::awaitable<bool> ping_here(std::shared_ptr<SessionBase> self, std::string payload) {
        auto [tx, rx] = rt::channel<error_code>(self->strand_, 1);
        self->start_ping(std::move(payload), [tx](error_code ec) mutable { (void)tx.try_send(ec); });
        auto got = co_await rx.recv();
        co_return got && !*got;
    }

    // Sends a close frame and waits up to limit for it to complete. The socket is closed and the
    // session marked ended either way, so a client that never answers the close cannot keep it
    // open.
    static rt::awaitable<void> close_here(std::shared_ptr<SessionBase> self, PeerDuration limit) {
        auto [tx, rx] = rt::channel<error_code>(self->strand_, 1);
        self->start_close([tx](error_code ec) mutable { (void)tx.try_send(ec); });
        asio::steady_timer timer(self->strand_, limit);
        co_await rt::select(rx.async_recv(asio::deferred), timer.async_wait(asio::deferred));
        self->close_socket();
        self->mark_ended();
    }

    rt::Executor strand_;
    bool read_pending_ = false;
    bool ended_ = false;
    bool keep_reading_ = false;
    rt::Sender<PeerMessage> msg_tx_;
    rt::Receiver<PeerMessage> msg_rx_;
    rt::Sender<std::string> pong_tx_;
    rt::Receiver<std::string> pong_rx_;
    rt::WatchSender<bool> end_tx_;
    rt::WatchReceiver<bool> end_rx_;
};

}  // namespace

// Shared through a shared_ptr by the peer object and every coroutine it starts, so those
// coroutines keep it alive after the peer object is gone.
struct WsRelayPeer::State {
    // strand is declared before acceptor, so it is set before the acceptor is built on it, and
    // accept completions run on the same strand as the sessions.
    explicit State(rt::Executor e) : strand(asio::make_strand(e)), acceptor(strand) {}

    rt::Executor strand;
    WsPeerOptions options;
    std::shared_ptr<ssl::context> tls;
    tcp::acceptor acceptor;
    std::string error;
    std::uint16_t port = 0;
    Handler handler;
    rt::Sender<std::shared_ptr<WsPeerSession>> sessions_tx;
    rt::Receiver<std::shared_ptr<WsPeerSession>> sessions_rx;

    // Touched on the strand only.
    std::vector<std::weak_ptr<SessionBase>> live;
    // Connections kept open without any reply while options.silent is set; only stop() closes
    // them.
    std::vector<std::shared_ptr<tcp::socket>> silent;
    bool stopped = false;

    mutable std::mutex mutex;  // the counters, read from any thread
    std::size_t accepted = 0;
    std::size_t rejected_count = 0;
    // Holds the request target of every handshake read, rejected ones included.
    std::vector<std::string> targets;
};

namespace {

// Binds SessionBase to one Beast stream type, plain TCP or TLS over TCP. kTls picks the
// constructor and adds the TLS handshake.
template <typename Ws>
class SessionImpl final : public SessionBase {
public:
    static constexpr bool kTls = !std::is_same_v<Ws, websocket::stream<tcp::socket>>;

    SessionImpl(tcp::socket socket, const rt::Executor& strand) requires(!kTls)
        : SessionBase(strand), ws_(std::move(socket)) {}
    SessionImpl(tcp::socket socket, const rt::Executor& strand, ssl::context& tls) requires(kTls)
        : SessionBase(strand), ws_(std::move(socket), tls) {}

    rt::awaitable<bool> accept(WsRelayPeer::State& state) override {
        if constexpr (kTls) {
            // The TLS handshake comes before the HTTP upgrade request can be read.
            auto [hec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::server, tuple_awaitable);
            if (hec) {
                log::debug(kTarget, "TLS handshake failed: {}", hec.message());
                co_return false;
            }
        }
        beast::flat_buffer buffer;
        http::request<http::empty_body> request;
        // Reads the upgrade request by hand rather than through async_accept alone, so the target
        // can be recorded and the upgrade refused with a plain HTTP status.
        auto [rec, n] = co_await http::async_read(ws_.next_layer(), buffer, request, tuple_awaitable);
        (void)n;
        if (rec) co_return false;
        target_ = std::string(request.target());
        {
            std::lock_guard lock(state.mutex);
            state.targets.push_back(target_);
        }
        // A fixed reject_status takes precedence over accept_target; a target the predicate
        // refuses gets 401.
        unsigned refuse = state.options.reject_status;
        if (refuse == 0 && state.options.accept_target && !state.options.accept_target(target_)) refuse = 401;
        if (refuse != 0) {
            http::response<http::string_body> response{static_cast<http::status>(refuse), request.version()};
            response.set(http::field::content_type, "text/plain");
            response.body() = "rejected by the test peer\n";
            response.prepare_payload();
            // The write result is ignored because the socket is closed right after either way.
            auto [wec, written] = co_await http::async_write(ws_.next_layer(), response, tuple_awaitable);
            (void)wec;
            (void)written;
            {
                std::lock_guard lock(state.mutex);
                ++state.rejected_count;
            }
            close_socket();
            co_return false;
        }
        // Beast calls this for control frames received during reads; a close frame's code is kept
        // for close_code().
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::close) close_code_ = static_cast<unsigned>(ws_.reason().code);
            on_control(kind, payload);
        });
        // Completes the upgrade with the request that was already read.
        auto [aec] = co_await ws_.async_accept(request, tuple_awaitable);
        co_return !aec;
    }

    void close_socket() override {
        error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    }

protected:
    void start_read() override {
        // self keeps the session alive until the handler runs, so this still points to it.
        ws_.async_read(buffer_, [self = shared_from_this(), this](error_code ec, std::size_t) {
            // On a clean close, the code comes from the client's close frame.
            if (ec == websocket::error::closed) close_code_ = static_cast<unsigned>(ws_.reason().code);
            // The buffer is emptied after each frame so that the next read starts fresh.
            std::string payload = beast::buffers_to_string(buffer_.data());
            buffer_.consume(buffer_.size());
            // got_text reports whether the frame just read was text or binary.
            on_read(ec, ws_.got_text(), std::move(payload));
        });
    }

    void start_write(bool text, std::string data, std::function<void(error_code)> done) override {
        ws_.text(text);
        // The string lives in a shared_ptr captured by the handler, so the buffer outlives the
        // asynchronous write.
        auto owned = std::make_shared<std::string>(std::move(data));
        ws_.async_write(asio::buffer(*owned), [self = shared_from_this(), owned, done = std::move(done)](
                                                  error_code ec, std::size_t) { done(ec); });
    }

    void start_ping(std::string payload, std::function<void(error_code)> done) override {
        // A ping payload cannot exceed the 125 bytes of a control frame, so longer payloads are
        // cut.
        websocket::ping_data data(payload.substr(0, websocket::ping_data::static_capacity));
        ws_.async_ping(data, [self = shared_from_this(), done = std::move(done)](error_code ec) { done(ec); });
    }

    void start_close(std::function<void(error_code)> done) override {
        ws_.async_close(websocket::close_code::normal,
                        [self = shared_from_this(), done = std::move(done)](error_code ec) { done(ec); });
    }

private:
    Ws ws_;
    beast::flat_buffer buffer_;
};

// Completion handler for spawned tasks; a task that ended normally passes a null pointer, and an
// exception's text is logged at debug level.
void log_failure(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log::debug(kTarget, "peer task ended: {}", ex.what());
    }
}

using PlainSession = SessionImpl<websocket::stream<tcp::socket>>;
using TlsSession = SessionImpl<websocket::stream<ssl::stream<tcp::socket>>>;

// Runs one accepted connection. It counts the connection, parks it when silent, and otherwise
// makes the session and does the handshake. It then hands the session to the handler coroutine, or
// to the channel read by next_session.
rt::awaitable<void> serve(std::shared_ptr<WsRelayPeer::State> state, tcp::socket socket) {
    {
        std::lock_guard lock(state->mutex);
        ++state->accepted;
    }
    if (state->options.silent) {
        state->silent.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        co_return;
    }
    std::shared_ptr<SessionBase> session;
    if (state->tls) {
        session = std::make_shared<TlsSession>(std::move(socket), state->strand, *state->tls);
    } else {
        session = std::make_shared<PlainSession>(std::move(socket), state->strand);
    }
    // Prunes expired entries on each accept so that live does not grow without end.
    std::erase_if(state->live, [](const auto& weak) { return weak.expired(); });
    state->live.push_back(session);
    const bool accepted = co_await session->accept(*state);
    // A handshake that completes after stop() is not handed on.
    if (!accepted || state->stopped) {
        session->close_socket();
        co_return;
    }
    if (state->handler) {
        // The handler runs as its own coroutine on the strand, and its exceptions go to
        // log_failure.
        asio::co_spawn(state->strand, state->handler(session), log_failure);
    } else {
        (void)state->sessions_tx.try_send(session);
    }
}

rt::awaitable<void> accept_loop(std::shared_ptr<WsRelayPeer::State> state) {
    while (!state->stopped) {
        // Each connection is served in its own coroutine, so a slow handshake does not hold up the
        // next accept.
        auto [ec, socket] = co_await state->acceptor.async_accept(tuple_awaitable);
        if (ec) {
            // Closing the acceptor in stop() aborts the pending accept and ends the loop; other
            // accept errors are retried.
            if (state->stopped || ec == asio::error::operation_aborted) co_return;
            continue;
        }
        asio::co_spawn(state->strand, serve(state, std::move(socket)), log_failure);
    }
}

}  // namespace

// Loads the certificate when TLS is set, binds the listener and starts accepting. A failure at any
// step leaves its message in error and starts no accept loop, which ok() reports.
WsRelayPeer::WsRelayPeer(rt::Executor ex, WsPeerOptions options, Handler handler)
    : state_(std::make_shared<State>(ex)) {
    auto& st = *state_;
    st.options = std::move(options);
    st.handler = std::move(handler);
    auto [tx, rx] = rt::channel<std::shared_ptr<WsPeerSession>>(st.strand, 64);
    st.sessions_tx = std::move(tx);
    st.sessions_rx = std::move(rx);

    if (st.options.tls) {
        st.tls = std::make_shared<ssl::context>(ssl::context::tls_server);
        error_code ec;
        st.tls->use_certificate_chain_file(st.options.tls->cert_file, ec);
        if (!ec) st.tls->use_private_key_file(st.options.tls->key_file, ssl::context::pem, ec);
        if (ec) {
            st.error = "cannot load the server certificate: " + ec.message();
            return;
        }
    }

    error_code ec;
    // Port 0 lets the system pick a free port; local_endpoint() below gives the one it chose.
    const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), st.options.port);
    st.acceptor.open(where.protocol(), ec);
    // reuse_address lets a test bind again to a port that was just closed.
    if (!ec) st.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) st.acceptor.bind(where, ec);
    if (!ec) st.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        st.error = "cannot listen on 127.0.0.1:" + std::to_string(st.options.port) + ": " + ec.message();
        return;
    }
    st.port = st.acceptor.local_endpoint().port();
    asio::co_spawn(st.strand, accept_loop(state_), log_failure);
}

// Stopping in the destructor closes the listener and the sessions. Coroutines that hold the state
// may still finish afterwards.
WsRelayPeer::~WsRelayPeer() { stop(); }

bool WsRelayPeer::ok() const { return state_->error.empty(); }
const std::string& WsRelayPeer::error() const { return state_->error; }
std::uint16_t WsRelayPeer::port() const { return state_->port; }

std::string WsRelayPeer::url(std::string_view path, std::string_view host) const {
    return fmt::format("{}://{}:{}{}", state_->options.tls ? "wss" : "ws", host, state_->port, path);
}

// Waits for the next session queued by serve(). Only a peer without a handler queues sessions
// there. Gives nullptr after the time limit.
rt::awaitable<std::shared_ptr<WsPeerSession>> WsRelayPeer::next_session(PeerDuration limit) {
    asio::steady_timer timer(state_->strand, limit);
    auto got = co_await rt::select(state_->sessions_rx.async_recv(asio::deferred), timer.async_wait(asio::deferred));
    if (auto& session = got.value<0>(); got.ok<0>() && session) co_return std::move(*session);
    co_return nullptr;
}

std::size_t WsRelayPeer::tcp_accepted() const {
    std::lock_guard lock(state_->mutex);
    return state_->accepted;
}

std::size_t WsRelayPeer::rejected() const {
    std::lock_guard lock(state_->mutex);
    return state_->rejected_count;
}

std::vector<std::string> WsRelayPeer::targets() const {
    std::lock_guard lock(state_->mutex);
    return state_->targets;
}

// Runs on the strand and takes effect once. It closes the acceptor, every live session and every
// silent socket.
void WsRelayPeer::stop() {
    asio::dispatch(state_->strand, [st = state_] {
        if (st->stopped) return;
        st->stopped = true;
        error_code ignored;
        st->acceptor.close(ignored);
        for (auto& weak : st->live) {
            if (auto s = weak.lock()) s->close_socket();
        }
        st->live.clear();
        for (auto& socket : st->silent) socket->close(ignored);
        st->silent.clear();
    });
}

}  // namespace kestrin::testing
