/*
 * Runs a loopback TCP server that speaks in length-prefixed frames of NUL-terminated fields.
 * GatewayPeer::start binds a free local port and spawns an accept loop, and each connection then
 * goes through handshake. Depending on the options, handshake closes at once, goes silent, refuses
 * the client id, or sends the opening frames and passes a GatewaySession to accept() through a
 * channel. Each session runs a reader coroutine that records every frame and forwards it to
 * next_request, and at most one writer coroutine that drains what push queued. The coroutines hold
 * shared_ptr copies, which keep the peer and the sessions alive while they run.
 */
#include "ibkr/gateway_peer.hpp"
#include "kestrin/runtime/channel.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kestrin::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// Completions yield (error_code, value) instead of throwing, so each failure is checked where it
// happens.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Reads a 4-byte big-endian length (00 00 01 02 gives 258), then exactly that many body bytes. Any
// read error gives nullopt.
rt::awaitable<std::optional<std::string>> read_body(tcp::socket& socket) {
    std::array<unsigned char, 4> prefix{};
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(prefix), tuple_awaitable);
    (void)n;
    if (ec) co_return std::nullopt;
    const std::uint32_t length = std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 |
                                 std::uint32_t{prefix[2]} << 8 | std::uint32_t{prefix[3]};
    // Lengths above 1<<24 (16777216 bytes) are refused before the body is allocated.
    if (length > (1u << 24)) co_return std::nullopt;
    std::string body(length, '\0');
    auto [ec2, n2] = co_await asio::async_read(socket, asio::buffer(body), tuple_awaitable);
    (void)n2;
    if (ec2) co_return std::nullopt;
    co_return body;
}

// Splits on NUL. A final NUL adds no empty field, because the loop stops at the end of the body:
// "a\0b\0" gives {"a","b"}, "a\0\0" gives {"a",""}, and an empty body gives no fields. A tail with
// no NUL is kept as the last field.
Fields split(const std::string& body) {
    Fields out;
    std::size_t start = 0;
    while (start < body.size()) {
        const auto nul = body.find('\0', start);
        if (nul == std::string::npos) {
            out.push_back(body.substr(start));
            break;
        }
        out.push_back(body.substr(start, nul - start));
        start = nul + 1;
    }
    return out;
}
}  // namespace

// The reverse of split: {"9","1","1"} gives a 6-byte body with the prefix 00 00 00 06.
std::string tws_frame(const Fields& fields) {
    std::string body;
    for (const auto& f : fields) {
        body += f;
        body.push_back('\0');
    }
    std::string out;
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift & 0xff));
    return out + body;
}

// ---- session ----

GatewaySession::GatewaySession(tcp::socket socket, std::int32_t client_id, rt::Executor ex)
    : socket_(std::move(socket)), client_id_(client_id) {
    // Requests pass through a channel of capacity 100000 on the given executor.
    auto [tx, rx] = rt::channel<Fields>(std::move(ex), 100000);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
}

// self_ must already point to this session, which handshake sets first; the coroutine's shared_ptr
// keeps the session alive while it reads.
void GatewaySession::start() { asio::co_spawn(socket_.get_executor(), record(self_.lock()), asio::detached); }

rt::awaitable<void> GatewaySession::record(std::shared_ptr<GatewaySession> self) {
    for (;;) {
        auto body = co_await read_body(self->socket_);
        if (!body) break;
        auto fields = split(*body);
        // requests_ takes the frame before the send, and try_send's outcome is ignored, so
        // requests() holds the frame even if the channel did not take it.
        self->requests_.push_back(fields);
        (void)self->tx_.try_send(std::move(fields));
    }
    // A failed read, whether a close or an error, sets closed_ and drops the sender; next_request
    // reads from the other end of that channel.
    self->closed_ = true;
    self->tx_.reset();
}

rt::awaitable<Result<Fields>> GatewaySession::next_request() {
    auto f = co_await rx_.recv();
    if (!f) co_return make_error("the client closed the connection");
    co_return std::move(*f);
}

void GatewaySession::push(const Fields& fields) { push_raw(tws_frame(fields)); }

void GatewaySession::push_raw(std::string bytes) {
    outgoing_.push_back(std::move(bytes));
    // A running writer will reach this entry, so only the first push starts one, and bytes go out
    // in call order.
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(socket_.get_executor(), write(self_.lock()), asio::detached);
}

rt::awaitable<void> GatewaySession::write(std::shared_ptr<GatewaySession> self) {
    // Loops until the queue is empty, so bytes pushed while a write is pending go out from this
    // same coroutine.
    while (!self->outgoing_.empty()) {
        std::string bytes = std::move(self->outgoing_.front());
        self->outgoing_.pop_front();
        auto [ec, n] = co_await asio::async_write(self->socket_, asio::buffer(bytes), tuple_awaitable);
        (void)n;
        // After a write error the rest of the queue is dropped. writing_ is then cleared, so a
        // later push starts a new writer.
        if (ec) {
            self->outgoing_.clear();
            break;
        }
    }
    self->writing_ = false;
}

void GatewaySession::close() {
    // Errors from shutdown and close are ignored, so closing twice or after the client has left
    // does not throw.
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

// ---- peer ----

GatewayPeer::GatewayPeer(rt::Executor ex, GatewayOptions options)
    : ex_(ex), options_(std::move(options)), acceptor_(ex) {
    // Sessions that finished the handshake wait in a channel of 64 until accept() takes them.
    auto [tx, rx] = rt::channel<std::shared_ptr<GatewaySession>>(ex, 64);
    sessions_tx_ = std::move(tx);
    sessions_rx_ = std::move(rx);
}

Result<std::shared_ptr<GatewayPeer>> GatewayPeer::start(rt::Executor ex, GatewayOptions options) {
    // Uses new because the constructor is private. The peer has to live in a shared_ptr, since
    // accept_loop holds a copy.
    auto peer = std::shared_ptr<GatewayPeer>(new GatewayPeer(ex, std::move(options)));
    boost::system::error_code ec;
    peer->acceptor_.open(tcp::v4(), ec);
    // Port 0 lets the system pick a free port, which is read back into port_ after listen.
    if (!ec) peer->acceptor_.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
    if (!ec) peer->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    // Once ec is set the later steps are skipped, and the first failing step's message is
    // returned.
    if (ec) return make_error(ec.message());
    peer->port_ = peer->acceptor_.local_endpoint().port();
    asio::co_spawn(ex, accept_loop(peer), asio::detached);
    return peer;
}

rt::awaitable<Result<std::shared_ptr<GatewaySession>>> GatewayPeer::accept() {
    auto s = co_await sessions_rx_.recv();
    if (!s) co_return make_error("gateway stopped");
    co_return std::move(*s);
}

void GatewayPeer::stop() {
    boost::system::error_code ignored;
    // Closing the acceptor makes the pending accept fail, which ends accept_loop. Held silent
    // sockets are closed too; sessions already handed out are not.
    acceptor_.close(ignored);
    for (auto& s : held_) s.close(ignored);
    held_.clear();
}

rt::awaitable<void> GatewayPeer::accept_loop(std::shared_ptr<GatewayPeer> self) {
    for (;;) {
        auto [ec, socket] = co_await self->acceptor_.async_accept(tuple_awaitable);
        if (ec) break;
        // Every accepted connection counts in connections_, whatever the handshake does
        // afterwards.
        ++self->connections_;
        // Each handshake runs as its own coroutine, so a slow client does not hold up later
        // accepts.
        asio::co_spawn(self->ex_, handshake(self, std::move(socket)), asio::detached);
    }
}

rt::awaitable<void> GatewayPeer::handshake(std::shared_ptr<GatewayPeer> self, tcp::socket socket) {
    const auto& o = self->options_;
    boost::system::error_code ignored;
    // close_at_once closes before anything is read from the client.
    if (o.close_at_once) {
        socket.close(ignored);
        co_return;
    }
    std::array<char, 4> api{};
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(api), tuple_awaitable);
    (void)n;
    // The client must open with the four bytes "API" and a NUL; anything else drops the
    // connection.
    if (ec || std::string_view(api.data(), 3) != "API" || api[3] != '\0') co_return;
    // The contents of this frame are not checked.
    auto range = co_await read_body(socket);
    if (!range) co_return;
    if (o.silent) {
        // A silent connection is moved into held_, so it stays open with no reply until stop().
        self->held_.push_back(std::move(socket));
        co_return;
    }
    // The version frame carries options.server_version and a fixed time text.
    const std::string version = tws_frame({std::to_string(o.server_version), "20231114 17:12:58 EST"});
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(version), tuple_awaitable);
    (void)wn;
    if (wec) co_return;
    auto start = co_await read_body(socket);
    if (!start) co_return;
    const auto fields = split(*start);
    // Only a frame with at least three fields that starts with "71" goes on; field 2 is the client
    // id.
    if (fields.size() < 3 || fields[0] != "71") co_return;
    const auto client_id = static_cast<std::int32_t>(std::stol(fields[2]));
    // The id is recorded before the refusal check, so refused ids also appear in client_ids().
    self->client_ids_.push_back(client_id);
    // A refused id never gets a session. Send326ThenClose writes its error frame, InUseTextOnly
    // writes its frame and waits, and CloseOnly writes nothing; all three then shut down and
    // close.
    if (auto it = o.ids_in_use.find(client_id); it != o.ids_in_use.end()) {
        if (it->second == Refusal::Send326ThenClose) {
            const std::string refusal =
                tws_frame({"4", "2", "-1", "326",
                           "Unable to connect as the client id is already in use. Retry with a unique client id.", ""});
            auto [rec, rn] = co_await asio::async_write(socket, asio::buffer(refusal), tuple_awaitable);
            (void)rec;
            (void)rn;
        } else if (it->second == Refusal::InUseTextOnly) {
            const std::string refusal = tws_frame({"4", "2", "-1", "502", "client id 1100 is already in use", ""});
            auto [rec, rn] = co_await asio::async_write(socket, asio::buffer(refusal), tuple_awaitable);
            (void)rn;
            if (!rec) {
                // read_body returns when the client closes or sends one more frame, whichever
                // comes first; either way the socket is then closed.
                auto rest = co_await read_body(socket);  // until the client closes
                (void)rest;
            }
        }
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
    }
    // The three opening frames go out in one write, in this order, before the session exists, so
    // they come before anything pushed later.
    const std::string opening = tws_frame({"15", "1", "DU1234567"}) + tws_frame({"9", "1", "1"}) +
                                tws_frame({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""});
    auto [oec, on] = co_await asio::async_write(socket, asio::buffer(opening), tuple_awaitable);
    (void)on;
    if (oec) co_return;
    auto session = std::make_shared<GatewaySession>(std::move(socket), client_id, self->ex_);
    // self_ must be set before start(), which locks it.
    session->self_ = session;
    session->start();
    (void)self->sessions_tx_.try_send(session);
}

}  // namespace kestrin::testing
